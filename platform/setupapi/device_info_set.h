// Device information sets as both sides of the layer keep them: the devices (of an interface snapshot, or
// opened for installation), their interfaces, and for a device being installed its driver nodes.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/setupapi/installation_records.h"
#include "platform/win32/last_error.h"

namespace platform::setupapi::detail {

struct DriverNode {
  InstallationRecord record;
  DWORD driverType;
  SP_DRVINSTALL_PARAMS params;
};

struct Device {
  std::u16string instanceId;
  GUID classGuid;
  std::vector<std::u16string> hardwareIds;
  std::vector<std::u16string> compatibleIds;
  std::vector<DriverNode> compatibleDrivers;
  bool compatibleListBuilt = false;
  size_t selected = 0;  // 1-based; 0: none
};

struct Interface {
  GUID classGuid;
  std::u16string path;  // "\\?\usb#...#{class}\reference"
  size_t device;
};

struct DeviceInfoSet {
  std::vector<Device> devices;
  std::vector<Interface> interfaces;
  GUID classGuid{};
  bool hasClass = false;
  std::vector<DriverNode> classDrivers;
  bool classListBuilt = false;
};

// Live sets, so that a stale or foreign handle is refused rather than followed.
struct Sets {
  std::mutex lock;
  std::set<DeviceInfoSet*> live;
};
Sets& AllSets();

inline BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

inline BOOL Succeed() {
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// Runs `fn` on the set behind `handle` under the lock of live sets; ERROR_INVALID_HANDLE when there is none.
template <class Fn>
BOOL WithSet(HDEVINFO handle, Fn&& fn) {
  auto& sets = AllSets();
  std::lock_guard guard(sets.lock);
  auto* set = static_cast<DeviceInfoSet*>(handle);
  if (handle == INVALID_HANDLE_VALUE || !sets.live.count(set)) return Fail(ERROR_INVALID_HANDLE);
  return fn(*set);
}

// Adds a new set to the live ones and hands out its handle.
HDEVINFO Publish(DeviceInfoSet* set);

inline Device* DeviceOf(DeviceInfoSet& set, const SP_DEVINFO_DATA* info) {
  if (!info || info->cbSize != sizeof(SP_DEVINFO_DATA) || info->DevInst == 0 ||
      info->DevInst > set.devices.size())
    return nullptr;
  return &set.devices[info->DevInst - 1];
}

}  // namespace platform::setupapi::detail
