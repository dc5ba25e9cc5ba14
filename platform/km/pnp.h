// The PnP manager: driver services, device arrival and removal, driver load and unload.
//
// A service is installed with its image (the deliverable's shared library, or for white-box tests a
// DriverEntry linked into the test program) and the hardware ids it serves. When a bus driver reports a
// device, the PnP manager records it under "...\Enum\<instance id>", loads the service's driver once
// (DriverEntry with the registry path "\Registry\Machine\System\CurrentControlSet\Services\<name>"), calls
// AddDevice and sends IRP_MN_START_DEVICE to the top of the new stack. Removal sends
// IRP_MN_SURPRISE_REMOVAL and IRP_MN_REMOVE_DEVICE the same way; after its last device goes, the driver is
// unloaded (DriverUnload, then the verifier's checks: pool, IRPs, trace registration) and its library closed.
// PnP requests travel down the stack; the bus driver's PDO completes them.
//
// All calls are made at PASSIVE_LEVEL and are serialised, as PnP on Windows is.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/km/io.h"

namespace platform::km::pnp {

inline constexpr std::u16string_view kEnumPath = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum";
inline constexpr std::u16string_view kClassPath =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class";
// Hardware id -> service, one key per id (the id's own backslashes make subkeys) with a "Service" value.
inline constexpr std::u16string_view kDriverDatabasePath =
    u"\\Registry\\Machine\\System\\DriverDatabase\\DeviceIds";
// Device setup class of audio devices; the software keys live below it.
inline constexpr std::u16string_view kMediaClassGuid = u"{4d36e96c-e325-11ce-bfc1-08002be10318}";

// What a driver is loaded from: a shared library exporting DriverEntry, or (tests) an entry point linked
// into the running program with an address inside its module (for pool and IRP accounting; the entry point
// itself is used when none is given).
struct DriverImage {
  std::string libraryPath;
  PDRIVER_INITIALIZE entry = nullptr;
  const void* moduleAddress = nullptr;
};

// Writes the service key (Type 1, Start 3, ErrorControl 1, ImagePath) and maps each hardware id to it.
// An installed service may be installed again (its image and ids are replaced).
NTSTATUS InstallService(std::u16string_view name, const DriverImage& image,
                        const std::vector<std::u16string>& hardwareIds);
// Removes the service key and its mappings; refused (STATUS_DEVICE_BUSY) while its driver is loaded.
NTSTATUS UninstallService(std::u16string_view name);

// A bus driver reports a new PDO with its hardware ids (most specific first) and compatible ids. The
// driver database is searched for the hardware ids in order, then for the compatible ids in order; the
// first mapped id names the service. Returns the start status, STATUS_NOT_FOUND when no service serves any
// of the ids (the device stays without a driver until removed), or the failure of the load or AddDevice.
NTSTATUS DeviceArrived(PDEVICE_OBJECT pdo, const std::vector<std::u16string>& hardwareIds,
                       std::u16string_view instanceId, const std::vector<std::u16string>& compatibleIds = {});
// Windows' device installation. When one is set, it runs at a device's first arrival (no "Service" under
// the device's Enum key yet, or ConfigFlags marking it for reinstallation) before the driver is looked for,
// and records the chosen driver's "Service" under that key; the recorded service is then the device's. A
// device it records nothing for is served by the driver database's mapping as before.
using DeviceInstaller = std::function<void(std::u16string_view instanceId)>;
inline constexpr ULONG CONFIGFLAG_REINSTALL = 0x00000020;
void SetDeviceInstaller(DeviceInstaller installer);  // an empty one removes it; Reset removes it too

// The device is gone from the bus: IRP_MN_SURPRISE_REMOVAL (only for a started device).
NTSTATUS DeviceSurpriseRemoved(PDEVICE_OBJECT pdo);
// The last step: IRP_MN_REMOVE_DEVICE down the stack (the bus driver's PDO handles its own part), the
// device's interfaces disabled, and the driver unloaded when this was its last device. An orderly removal
// (no surprise removal before) sends IRP_MN_QUERY_REMOVE_DEVICE first; a refusal keeps the device.
// A surprise-removed device with files still open gets its IRP_MN_REMOVE_DEVICE on the close of the last
// one: STATUS_PENDING, and `afterRemoval` (the bus driver's own part, such as deleting its PDO) runs then.
NTSTATUS DeviceRemoved(PDEVICE_OBJECT pdo, std::function<void()> afterRemoval = {});

// An orderly removal a user asks for (an eject): IRP_MN_QUERY_REMOVE_DEVICE down the stack, then, when the
// stack accepted and no other party vetoes, the removal of DeviceRemoved. A refusal by the stack returns
// its status; a veto returns STATUS_DEVICE_BUSY. Either way the stack gets IRP_MN_CANCEL_REMOVE_DEVICE and
// the device stays started.
NTSTATUS QueryRemoveDevice(PDEVICE_OBJECT pdo);
// Another party (an application holding the device open) vetoes every query-remove of the device from now
// on, or no more; the stack is asked first all the same, as Windows asks drivers before late vetoers.
void SetRemovalVeto(PDEVICE_OBJECT pdo, bool veto);

enum class DeviceState { Added, Started, StartFailed, SurpriseRemoved, Removed };

struct DeviceInfo {
  PDEVICE_OBJECT pdo;
  std::u16string instanceId;
  std::vector<std::u16string> hardwareIds;
  std::vector<std::u16string> compatibleIds;
  std::u16string service;  // empty: no driver
  DeviceState state;
  NTSTATUS startStatus;
};
std::vector<DeviceInfo> Devices();
// The device record a PDO (or any device of its stack) belongs to; false when unknown.
bool FindDevice(PDEVICE_OBJECT device, DeviceInfo* info);

struct DriverInfo {
  std::u16string service;
  PDRIVER_OBJECT driverObject;
  NTSTATUS entryStatus;
  size_t devices;
};
std::vector<DriverInfo> LoadedDrivers();
bool IsDriverLoaded(std::u16string_view service);

// What the last unload of a service found (the verifier stops are raised as well).
struct UnloadReport {
  std::u16string service;
  size_t leakedPoolBlocks = 0;
  size_t leakedIrps = 0;
  size_t leakedTraceRegistrations = 0;
  size_t timersLeftSet = 0;
  size_t systemThreadsLeftRunning = 0;  // the driver's module then stays mapped
  size_t timerResolutionRequestsLeft = 0;
  size_t leakedHandles = 0;
  bool unloadRoutineCalled = false;
};
UnloadReport LastUnload();

// For tests: drops every device record and service mapping (drivers must be unloaded already).
void Reset();

}  // namespace platform::km::pnp
