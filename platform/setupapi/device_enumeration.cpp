// Device information sets: a snapshot of the registered device interfaces of a class and the devices they
// belong to, taken when the set is made. Properties are read from the device's PnP record when asked.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/km/device_interface.h"
#include "platform/km/pnp.h"
#include "platform/km/registry_tree.h"
#include "platform/setupapi/device_info_set.h"
#include "platform/setupapi/setupapi.h"
#include "platform/win32/last_error.h"
#include "platform/win32/nt_errors.h"
#include "platform/win32/strings.h"

namespace {

namespace reg = platform::registry;
namespace pnp = platform::km::pnp;

using namespace platform::setupapi::detail;

// Paths as SetupAPI hands them out: "\\?\" and the device part in lower case; the reference string as
// registered.
std::u16string DevicePath(const platform::km::io::DeviceInterface& i) {
  std::u16string link = i.symbolicLink;
  if (link.rfind(u"\\??\\", 0) == 0) link = u"\\\\?\\" + link.substr(4);
  size_t refStart = i.referenceString.empty() ? link.size() : link.size() - i.referenceString.size() - 1;
  return platform::win32::ToLower(link.substr(0, refStart)) + link.substr(refStart);
}

void FillDeviceInfo(const DeviceInfoSet& set, size_t index, SP_DEVINFO_DATA* out) {
  out->ClassGuid = set.devices[index].classGuid;
  // DevInst is the index plus one, so 0 never names a device; DeviceOf subtracts the one again.
  out->DevInst = static_cast<DWORD>(index + 1);
  out->Reserved = 0;
}

// The value name in the device's PnP record behind each property this layer answers.
const std::pair<DWORD, const char16_t*> kPropertyValues[] = {
    {SPDRP_DEVICEDESC, u"DeviceDesc"},
    {SPDRP_HARDWAREID, u"HardwareID"},
    {SPDRP_SERVICE, u"Service"},
    {SPDRP_DRIVER, u"Driver"},
    {SPDRP_MFG, u"Mfg"},
    {SPDRP_FRIENDLYNAME, u"FriendlyName"},
};

// Copies `bytes` into the caller's buffer when it fits; ERROR_INSUFFICIENT_BUFFER with the size otherwise.
BOOL CopyOut(const void* data, DWORD bytes, void* buffer, DWORD bufferSize, PDWORD requiredSize) {
  // The required size is reported even when the copy fails, and a null buffer fails like a small
  // one, so a first call can ask for the size.
  if (requiredSize) *requiredSize = bytes;
  if (!buffer || bufferSize < bytes) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(buffer, data, bytes);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace

namespace platform::setupapi::detail {

Sets& AllSets() {
  // Allocated once and never destroyed, so the registry of sets stays usable however late a handle
  // is closed.
  static auto* sets = new Sets();
  return *sets;
}

HDEVINFO Publish(DeviceInfoSet* set) {
  auto& sets = AllSets();
  std::lock_guard guard(sets.lock);
  // The handle is the set's own address; WithSet and SetupDiDestroyDeviceInfoList accept only
  // addresses found in live.
  sets.live.insert(set);
  SetLastError(ERROR_SUCCESS);
  return set;
}

}  // namespace platform::setupapi::detail

HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, PCWSTR enumerator, HWND parent, DWORD flags) {
  (void)enumerator;
  (void)parent;
  // Only interface sets are built here; a class is needed unless every class is asked for.
  if (!(flags & DIGCF_DEVICEINTERFACE) || (!classGuid && !(flags & DIGCF_ALLCLASSES))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // DIGCF_PRESENT narrows the interface list. It also keeps only interfaces whose device has a PnP
  // record in the Started state.
  const bool presentOnly = (flags & DIGCF_PRESENT) != 0;
  auto set = std::make_unique<DeviceInfoSet>();
  auto list =
      platform::km::io::DeviceInterfaces((flags & DIGCF_ALLCLASSES) ? nullptr : classGuid, presentOnly);
  for (const auto& i : list) {
    pnp::DeviceInfo info;
    bool known = pnp::FindDevice(i.pdo, &info);
    if (presentOnly && (!known || info.state != pnp::DeviceState::Started)) continue;
    // The PnP record's instance ID is preferred; an interface whose device has no record falls
    // back to the ID stored with the interface.
    std::u16string id = known ? info.instanceId : i.instanceId;
    auto it = std::find_if(set->devices.begin(), set->devices.end(),
                           [&](const Device& d) { return d.instanceId == id; });
    // Interfaces of one device share one entry. The index is taken before any push_back, so when
    // nothing matched it equals the old size, which is the index the new entry gets.
    size_t device = static_cast<size_t>(it - set->devices.begin());
    // A new device takes the class GUID of the first of its interfaces seen.
    if (it == set->devices.end()) set->devices.push_back({id, i.classGuid, {}, {}, {}, false, 0});
    set->interfaces.push_back({i.classGuid, DevicePath(i), device});
  }
  // Ownership passes to the live sets; SetupDiDestroyDeviceInfoList deletes the set.
  return Publish(set.release());
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO handle) {
  auto& sets = AllSets();
  std::lock_guard guard(sets.lock);
  auto* set = static_cast<DeviceInfoSet*>(handle);
  // Erasing from live is what invalidates the handle, so a second destroy gets
  // ERROR_INVALID_HANDLE. The lock is held across delete, so no WithSet call can be using the set.
  if (handle == INVALID_HANDLE_VALUE || !sets.live.erase(set)) return Fail(ERROR_INVALID_HANDLE);
  delete set;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO handle, DWORD memberIndex, PSP_DEVINFO_DATA deviceInfo) {
  return WithSet(handle, [&](DeviceInfoSet& set) {
    if (!deviceInfo || deviceInfo->cbSize != sizeof(SP_DEVINFO_DATA)) return Fail(ERROR_INVALID_USER_BUFFER);
    // Callers count memberIndex up from 0 until they get ERROR_NO_MORE_ITEMS.
    if (memberIndex >= set.devices.size()) return Fail(ERROR_NO_MORE_ITEMS);
    FillDeviceInfo(set, memberIndex, deviceInfo);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  });
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO handle, PSP_DEVINFO_DATA deviceInfo, const GUID* classGuid,
                                 DWORD memberIndex, PSP_DEVICE_INTERFACE_DATA interfaceData) {
  return WithSet(handle, [&](DeviceInfoSet& set) {
    if (!classGuid) return Fail(ERROR_INVALID_PARAMETER);
    if (!interfaceData || interfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
      return Fail(ERROR_INVALID_USER_BUFFER);
    const Device* only = nullptr;
    // The device filter is optional, but a given one must name a device of this set.
    if (deviceInfo && !(only = DeviceOf(set, deviceInfo))) return Fail(ERROR_INVALID_PARAMETER);
    DWORD seen = 0;
    for (size_t k = 0; k < set.interfaces.size(); ++k) {
      const Interface& i = set.interfaces[k];
      if (!(i.classGuid == *classGuid) || (only && &set.devices[i.device] != only)) continue;
      // memberIndex counts only matching interfaces. With interfaces of classes [X, Y, X] and
      // class X asked for, index 1 skips Y and returns the third interface, with Reserved 3.
      if (seen++ != memberIndex) continue;
      interfaceData->InterfaceClassGuid = i.classGuid;
      interfaceData->Flags = SPINT_ACTIVE;
      // Reserved keeps the interface's position in the set plus one;
      // SetupDiGetDeviceInterfaceDetailW uses it to find the path.
      interfaceData->Reserved = k + 1;
      SetLastError(ERROR_SUCCESS);
      return TRUE;
    }
    return Fail(ERROR_NO_MORE_ITEMS);
  });
}

BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO handle, PSP_DEVICE_INTERFACE_DATA interfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD detailSize,
                                      PDWORD requiredSize, PSP_DEVINFO_DATA deviceInfo) {
  return WithSet(handle, [&](DeviceInfoSet& set) {
    // Reserved must come from SetupDiEnumDeviceInterfaces on this same set.
    if (!interfaceData || interfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) ||
        interfaceData->Reserved == 0 || interfaceData->Reserved > set.interfaces.size())
      return Fail(ERROR_INVALID_PARAMETER);
    if (deviceInfo && deviceInfo->cbSize != sizeof(SP_DEVINFO_DATA)) return Fail(ERROR_INVALID_USER_BUFFER);
    // Without a buffer only the size is asked; a buffer's header must carry the fixed part's size.
    if (detail && detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
      return Fail(ERROR_INVALID_USER_BUFFER);
    if (!detail && detailSize != 0) return Fail(ERROR_INVALID_USER_BUFFER);
    const Interface& i = set.interfaces[interfaceData->Reserved - 1];
    // The size is the fixed header up to DevicePath plus the path and its terminator in WCHARs, so
    // a 10-character path needs the offset plus 22 bytes.
    const DWORD needed = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                                            (i.path.size() + 1) * sizeof(WCHAR));
    if (requiredSize) *requiredSize = needed;
    // The device is filled in even when the call then fails for buffer size.
    if (deviceInfo) FillDeviceInfo(set, i.device, deviceInfo);
    // A size query, made without a buffer, ends here with ERROR_INSUFFICIENT_BUFFER after the size
    // has been reported.
    if (!detail || detailSize < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(detail->DevicePath, i.path.c_str(), (i.path.size() + 1) * sizeof(WCHAR));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  });
}

BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO handle, PSP_DEVINFO_DATA deviceInfo, DWORD property,
                                       PDWORD propertyRegDataType, PBYTE buffer, DWORD bufferSize,
                                       PDWORD requiredSize) {
  return WithSet(handle, [&](DeviceInfoSet& set) {
    // DeviceOf also refuses a null deviceInfo, so a device is required here.
    const Device* device = DeviceOf(set, deviceInfo);
    if (!device) return Fail(ERROR_INVALID_PARAMETER);
    auto name = std::find_if(std::begin(kPropertyValues), std::end(kPropertyValues),
                             [&](const auto& p) { return p.first == property; });
    // Only the properties listed in kPropertyValues are answered.
    if (name == std::end(kPropertyValues)) return Fail(ERROR_INVALID_REG_PROPERTY);
    reg::Key key;
    // The device's record is the key named by its instance ID under pnp::kEnumPath; when that key
    // can't be opened the device counts as gone.
    if (!NT_SUCCESS(
            reg::Tree().OpenKey(nullptr, std::u16string(pnp::kEnumPath) + u"\\" + device->instanceId, &key)))
      return Fail(ERROR_NO_SUCH_DEVINST);
    reg::Value value;
    if (!NT_SUCCESS(reg::Tree().QueryValue(key, name->second, &value))) return Fail(ERROR_INVALID_DATA);
    if (propertyRegDataType) *propertyRegDataType = value.type;
    // The value is copied, so terminating it leaves the registry's data untouched.
    std::vector<UCHAR> data = value.data;
    // Strings always come back terminated, whether or not the record stored the terminator.
    if ((value.type == REG_SZ || value.type == REG_EXPAND_SZ) &&
        (data.size() < 2 || data[data.size() - 1] != 0 || data[data.size() - 2] != 0)) {
      // An odd byte count is first cut to whole WCHARs. A 4-byte REG_SZ "ab" with no terminator
      // comes back as 6 bytes, a 5-byte one is cut to 4 and also ends at 6, and an empty value
      // becomes a lone 2-byte terminator.
      data.resize(data.size() & ~size_t{1});
      data.push_back(0);
      data.push_back(0);
    }
    return CopyOut(data.data(), static_cast<DWORD>(data.size()), buffer, bufferSize, requiredSize);
  });
}

BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO handle, PSP_DEVINFO_DATA deviceInfo, PWSTR deviceInstanceId,
                                 DWORD deviceInstanceIdSize, PDWORD requiredSize) {
  return WithSet(handle, [&](DeviceInfoSet& set) {
    const Device* device = DeviceOf(set, deviceInfo);
    if (!device) return Fail(ERROR_INVALID_PARAMETER);
    // The size is counted in characters, terminator included, not in bytes.
    const auto chars = static_cast<DWORD>(device->instanceId.size() + 1);
    if (requiredSize) *requiredSize = chars;
    if (!deviceInstanceId || deviceInstanceIdSize < chars) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(deviceInstanceId, device->instanceId.c_str(), chars * sizeof(WCHAR));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  });
}
