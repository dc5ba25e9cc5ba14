// The machine's driver store: one installation record per driver a package offers (what a setup
// information file states about it), the ranks the device installer gives them, the co-installers the
// packages registered per setup class, and failure knobs for the installation calls.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/km/registry_tree.h"
#include "platform/setupapi/setupapi.h"

namespace platform::setupapi {

struct InstallationRecord {
  std::u16string setupClass = u"{4d36e96c-e325-11ce-bfc1-08002be10318}";  // Media
  std::u16string manufacturer;
  std::u16string description;
  std::u16string provider;
  FILETIME date{};
  ULONGLONG version = 0;  // four 16-bit parts, highest first
  // The ids the model line names: the first is its hardware id, the rest compatible ids, as in a setup
  // information file; either kind may match a device's hardware or compatible ids.
  std::vector<std::u16string> hardwareIds;
  std::vector<std::u16string> compatibleIds;
  std::u16string service;
  bool isSigned = false;
};

// Adds a record to the store (a package installed); records stay until ClearInstallationRecords.
void AddInstallationRecord(InstallationRecord record);
std::vector<InstallationRecord> InstallationRecords();
void ClearInstallationRecords();

// The strings of a REG_MULTI_SZ value (none when it is missing or of another type).
std::vector<std::u16string> MultiStringValue(const platform::registry::Key& key, std::u16string_view name);

// Registers a class co-installer ("library,entry") for `setupClass` in the registry
// (HKLM\System\CurrentControlSet\Control\CoDeviceInstallers), once.
NTSTATUS RegisterClassCoInstaller(std::u16string_view setupClass, std::u16string_view entry);
// Removes `entry` from the class co-installers (success when it was not there).
NTSTATUS UnregisterClassCoInstaller(std::u16string_view setupClass, std::u16string_view entry);
// The class co-installers in registration order.
std::vector<std::u16string> ClassCoInstallers(std::u16string_view setupClass);

// How a record's id met the device's: which list of the record, which list of the device.
enum class IdMatch { HardwareToHardware, CompatibleToHardware, HardwareToCompatible, CompatibleToCompatible };
// The rank a node starts with: the match's base, plus the place of the device's id in its list, plus the
// penalty of an unsigned driver. Lower is better.
DWORD InitialRank(IdMatch match, size_t devicePosition, bool isSigned);
// False when no id of the record meets one of the device's (the best match otherwise).
bool MatchRecord(const InstallationRecord& record, const std::vector<std::u16string>& deviceHardwareIds,
                 const std::vector<std::u16string>& deviceCompatibleIds, DWORD* rank);

// Failure knobs: the call fails with `error` for the node at `nodeIndex` (kAnyNode: every node; the
// device's install parameters have no node and answer to kAnyNode).
enum class InstallCall {
  EnumDriverInfo,
  GetDeviceInstallParams,
  GetDriverInstallParams,
  SetDriverInstallParams
};
inline constexpr DWORD kAnyNode = 0xFFFFFFFF;
void FailInstallCall(InstallCall call, DWORD nodeIndex, DWORD error);
void ClearInstallCallFailures();
// The error planned for the call, or 0.
DWORD PlannedFailure(InstallCall call, DWORD nodeIndex);

// The folder the device installer names as its driver path.
inline constexpr char16_t kDriverStorePath[] = u"C:\\Windows\\System32\\DriverStore\\FileRepository";

}  // namespace platform::setupapi
