// The installation side of device information sets: devices opened for installation, their candidate
// driver nodes from the driver store with ranks, node parameters, and the best node's selection.
#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/km/pnp.h"
#include "platform/km/registry_tree.h"
#include "platform/setupapi/device_info_set.h"
#include "platform/win32/ansi_strings.h"
#include "platform/win32/nt_errors.h"
#include "platform/win32/strings.h"

namespace {

namespace reg = platform::registry;
namespace pnp = platform::km::pnp;
using namespace platform::setupapi;
using namespace platform::setupapi::detail;

bool ParseGuid(std::u16string_view text, GUID* guid) {
  // Only the 38-character braced form is read: eight, four and four hex digits, then eight
  // two-digit bytes.
  if (text.size() != 38 || text.front() != u'{' || text.back() != u'}') return false;
  auto hex = [&](size_t at, size_t digits, unsigned long long* out) {
    *out = 0;
    for (size_t i = 0; i < digits; ++i) {
      const char16_t c = text[at + i];
      // Hex digits are accepted in either case; any other character fails the parse.
      const int v = c >= u'0' && c <= u'9'   ? c - u'0'
                    : c >= u'a' && c <= u'f' ? c - u'a' + 10
                    : c >= u'A' && c <= u'F' ? c - u'A' + 10
                                             : -1;
      if (v < 0) return false;
      *out = *out * 16 + static_cast<unsigned>(v);
    }
    return true;
  };
  unsigned long long a, b, c, d;
  // Data1 starts after the brace at 1, Data2 at 10 and Data3 at 15, each skipping one separator.
  if (!hex(1, 8, &a) || !hex(10, 4, &b) || !hex(15, 4, &c)) return false;
  guid->Data1 = static_cast<ULONG>(a);
  guid->Data2 = static_cast<USHORT>(b);
  guid->Data3 = static_cast<USHORT>(c);
  // Data4's first two bytes sit at 20 and 22. The other six start at 25, past the separator at 24,
  // and step by two.
  const size_t bytes[] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (size_t i = 0; i < 8; ++i) {
    if (!hex(bytes[i], 2, &d)) return false;
    guid->Data4[i] = static_cast<UCHAR>(d);
  }
  return true;
}

GUID ClassGuidOf(const InstallationRecord& record) {
  GUID guid{};
  ParseGuid(record.setupClass, &guid);
  return guid;
}

// The list a call names: the device's compatible list, or without a device the set's class list.
std::vector<DriverNode>* ListOf(DeviceInfoSet& set, const SP_DEVINFO_DATA* deviceInfo, DWORD driverType,
                                DWORD* error) {
  // Without a device only the set's class list can be named; compatible lists belong to devices.
  if (deviceInfo == nullptr) {
    if (driverType != SPDIT_CLASSDRIVER) {
      *error = ERROR_INVALID_PARAMETER;
      return nullptr;
    }
    return &set.classDrivers;
  }
  Device* device = DeviceOf(set, deviceInfo);
  // With a device given, a device not in the set, or any type other than compatible or class, is
  // refused.
  if (device == nullptr || (driverType != SPDIT_COMPATDRIVER && driverType != SPDIT_CLASSDRIVER)) {
    *error = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  // A device's class list is the set's.
  return driverType == SPDIT_COMPATDRIVER ? &device->compatibleDrivers : &set.classDrivers;
}

void CopyText(const std::u16string& text, WCHAR (&out)[LINE_LEN]) {
  // Longer text is cut to LINE_LEN − 1 characters, so the field is always terminated.
  const size_t chars = std::min<size_t>(text.size(), LINE_LEN - 1);
  std::memcpy(out, text.data(), chars * sizeof(WCHAR));
  out[chars] = 0;
}

void CopyText(const std::u16string& text, CHAR (&out)[LINE_LEN]) {
  // The ANSI form is cut by bytes after conversion, not by the source's characters.
  const std::string ansi = platform::win32::ToAnsi(text);
  const size_t chars = std::min<size_t>(ansi.size(), LINE_LEN - 1);
  std::memcpy(out, ansi.data(), chars);
  out[chars] = 0;
}

template <class Info>
void FillDriverInfo(const DriverNode& node, size_t index, Info* out) {
  out->DriverType = node.driverType;
  // Reserved keeps the node's position plus one; NodeOf uses it to find the node again.
  out->Reserved = index + 1;
  CopyText(node.record.description, out->Description);
  CopyText(node.record.manufacturer, out->MfgName);
  CopyText(node.record.provider, out->ProviderName);
  out->DriverDate = node.record.date;
  out->DriverVersion = node.record.version;
}

template <class Info>
BOOL EnumDriverInfo(HDEVINFO handle, PSP_DEVINFO_DATA deviceInfo, DWORD driverType, DWORD memberIndex,
                    Info* driverInfo) {
  return WithSet(handle, [&](DeviceInfoSet& set) {
    DWORD error = 0;
    std::vector<DriverNode>* list = ListOf(set, deviceInfo, driverType, &error);
    if (list == nullptr) return Fail(error);
    // Errors in choosing the list come before the buffer check. ERROR_NO_MORE_ITEMS ends the count
    // before any planned failure is looked at.
    if (driverInfo == nullptr || driverInfo->cbSize != sizeof(Info)) return Fail(ERROR_INVALID_USER_BUFFER);
    if (memberIndex >= list->size()) return Fail(ERROR_NO_MORE_ITEMS);
    // When PlannedFailure gives a nonzero error for this call and index, that error is returned
    // and nothing is filled.
    if (DWORD planned = PlannedFailure(InstallCall::EnumDriverInfo, memberIndex)) return Fail(planned);
    FillDriverInfo((*list)[memberIndex], memberIndex, driverInfo);
    return Succeed();
  });
}

void CopyPath(const char16_t* path, WCHAR (&out)[MAX_PATH]) {
  const std::u16string text(path);
  // Cut to MAX_PATH − 1 characters, so the result is always terminated.
  const size_t chars = std::min<size_t>(text.size(), MAX_PATH - 1);
  std::memcpy(out, text.data(), chars * sizeof(WCHAR));
  out[chars] = 0;
}

void CopyPath(const char16_t* path, CHAR (&out)[MAX_PATH]) {
  const std::string ansi = platform::win32::ToAnsi(path);
  const size_t chars = std::min<size_t>(ansi.size(), MAX_PATH - 1);
  std::memcpy(out, ansi.data(), chars);
  out[chars] = 0;
}

template <class Params>
BOOL GetDeviceInstallParams(HDEVINFO handle, PSP_DEVINFO_DATA deviceInfo, Params* params) {
  return WithSet(handle, [&](DeviceInfoSet& set) {
    // A device is optional here, but a given one must belong to the set.
    if (deviceInfo != nullptr && DeviceOf(set, deviceInfo) == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (params == nullptr || params->cbSize != sizeof(Params)) return Fail(ERROR_INVALID_USER_BUFFER);
    if (DWORD planned = PlannedFailure(InstallCall::GetDeviceInstallParams, kAnyNode)) return Fail(planned);
    const DWORD size = params->cbSize;
    // Everything but cbSize is zeroed, so DriverPath, set from kDriverStorePath, is the only field
    // filled.
    std::memset(params, 0, sizeof(Params));
    params->cbSize = size;
    CopyPath(kDriverStorePath, params->DriverPath);
    return Succeed();
  });
}

// The node a driver information record names (by the place the enumeration put in Reserved).
template <class Info>
DriverNode* NodeOf(DeviceInfoSet& set, const SP_DEVINFO_DATA* deviceInfo, const Info* driverInfo,
                   DWORD* index, DWORD* error) {
  if (driverInfo == nullptr || driverInfo->cbSize != sizeof(Info)) {
    *error = ERROR_INVALID_USER_BUFFER;
    return nullptr;
  }
  // The list is picked by the record's own DriverType, so a record enumerated from one list is
  // looked up in that same list.
  std::vector<DriverNode>* list = ListOf(set, deviceInfo, driverInfo->DriverType, error);
  if (list == nullptr) return nullptr;
  // Reserved 0 marks a record that no enumeration filled. A value beyond the list is refused too,
  // as happens after a rebuild that made the list shorter.
  if (driverInfo->Reserved == 0 || driverInfo->Reserved > list->size()) {
    *error = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  *index = static_cast<DWORD>(driverInfo->Reserved - 1);
  return &(*list)[*index];
}

template <class Info>
BOOL DriverInstallParams(HDEVINFO handle, PSP_DEVINFO_DATA deviceInfo, Info* driverInfo,
                         PSP_DRVINSTALL_PARAMS params, bool set) {
  return WithSet(handle, [&](DeviceInfoSet& infoSet) {
    DWORD error = 0;
    DWORD index = 0;
    DriverNode* node = NodeOf(infoSet, deviceInfo, driverInfo, &index, &error);
    if (node == nullptr) return Fail(error);
    if (params == nullptr || params->cbSize != sizeof(SP_DRVINSTALL_PARAMS))
      return Fail(ERROR_INVALID_USER_BUFFER);
    const InstallCall call = set ? InstallCall::SetDriverInstallParams : InstallCall::GetDriverInstallParams;
    if (DWORD planned = PlannedFailure(call, index)) return Fail(planned);
    // Set stores the caller's whole structure, and get returns the stored one, cbSize included.
    if (set)
      node->params = *params;
    else
      *params = node->params;
    return Succeed();
  });
}

}  // namespace

HDEVINFO SetupDiCreateDeviceInfoList(const GUID* classGuid, HWND parent) {
  (void)parent;
  auto set = std::make_unique<DeviceInfoSet>();
  // Without a class GUID the set has no class filter, and devices opened in it take the set's
  // value-initialized classGuid.
  if (classGuid != nullptr) {
    set->classGuid = *classGuid;
    set->hasClass = true;
  }
  return Publish(set.release());
}

BOOL SetupDiOpenDeviceInfoW(HDEVINFO handle, PCWSTR instanceId, HWND parent, DWORD openFlags,
                            PSP_DEVINFO_DATA deviceInfo) {
  (void)parent;
  (void)openFlags;
  return WithSet(handle, [&](DeviceInfoSet& set) {
    if (instanceId == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (deviceInfo != nullptr && deviceInfo->cbSize != sizeof(SP_DEVINFO_DATA))
      return Fail(ERROR_INVALID_USER_BUFFER);
    reg::Key key;
    const std::u16string id(instanceId);
    // The instance must have a record under pnp::kEnumPath. Its HardwareID and CompatibleIDs
    // values are read now, not at matching time.
    if (!NT_SUCCESS(reg::Tree().OpenKey(nullptr, std::u16string(pnp::kEnumPath) + u"\\" + id, &key)))
      return Fail(ERROR_NO_SUCH_DEVINST);
    Device device{id,
                  set.classGuid,
                  MultiStringValue(key, u"HardwareID"),
                  MultiStringValue(key, u"CompatibleIDs"),
                  {},
                  false,
                  0};
    // Opening an instance again adds another entry; nothing looks for an earlier one.
    set.devices.push_back(std::move(device));
    if (deviceInfo != nullptr) {
      deviceInfo->ClassGuid = set.classGuid;
      // The new size is the 1-based DevInst of the entry just added, as DeviceOf expects.
      deviceInfo->DevInst = static_cast<DWORD>(set.devices.size());
      deviceInfo->Reserved = 0;
    }
    return Succeed();
  });
}

BOOL SetupDiBuildDriverInfoList(HDEVINFO handle, PSP_DEVINFO_DATA deviceInfo, DWORD driverType) {
  // The store's records are read before the set lock is taken.
  const std::vector<InstallationRecord> records = InstallationRecords();
  return WithSet(handle, [&](DeviceInfoSet& set) {
    DWORD error = 0;
    std::vector<DriverNode>* list = ListOf(set, deviceInfo, driverType, &error);
    if (list == nullptr) return Fail(error);
    // A rebuild replaces the earlier nodes, while a device's selection keeps its old index.
    list->clear();
    // ListOf has already refused a compatible list without a valid device, so device is non-null
    // wherever it is used below.
    const Device* device = deviceInfo != nullptr ? DeviceOf(set, deviceInfo) : nullptr;
    for (const InstallationRecord& record : records) {
      DWORD rank = 0;
      // A set made with a class takes only records whose setup class parses to that GUID.
      if (set.hasClass && !(ClassGuidOf(record) == set.classGuid)) continue;
      if (driverType == SPDIT_COMPATDRIVER) {
        // A compatible node needs the record to match the device's hardware or compatible IDs, and
        // MatchRecord sets its rank.
        if (!MatchRecord(record, device->hardwareIds, device->compatibleIds, &rank)) continue;
      } else {
        // Every class node gets the rank of a hardware-to-hardware match at position 0, varied
        // only by whether the record is signed.
        rank = InitialRank(IdMatch::HardwareToHardware, 0, record.isSigned);
      }
      SP_DRVINSTALL_PARAMS params{};
      params.cbSize = sizeof params;
      params.Rank = rank;
      // Nodes keep the store's record order, which decides ties at selection.
      list->push_back({record, driverType, params});
    }
    return Succeed();
  });
}

BOOL SetupDiEnumDriverInfoW(HDEVINFO set, PSP_DEVINFO_DATA deviceInfo, DWORD driverType, DWORD memberIndex,
                            PSP_DRVINFO_DATA_W driverInfo) {
  // The W and A forms share one template; only the character type of the text fields differs,
  // through the CopyText overloads.
  return EnumDriverInfo(set, deviceInfo, driverType, memberIndex, driverInfo);
}

BOOL SetupDiEnumDriverInfoA(HDEVINFO set, PSP_DEVINFO_DATA deviceInfo, DWORD driverType, DWORD memberIndex,
                            PSP_DRVINFO_DATA_A driverInfo) {
  return EnumDriverInfo(set, deviceInfo, driverType, memberIndex, driverInfo);
}

BOOL SetupDiGetDeviceInstallParamsW(HDEVINFO set, PSP_DEVINFO_DATA deviceInfo,
                                    PSP_DEVINSTALL_PARAMS_W params) {
  return GetDeviceInstallParams(set, deviceInfo, params);
}

BOOL SetupDiGetDeviceInstallParamsA(HDEVINFO set, PSP_DEVINFO_DATA deviceInfo,
                                    PSP_DEVINSTALL_PARAMS_A params) {
  return GetDeviceInstallParams(set, deviceInfo, params);
}

BOOL SetupDiGetDriverInstallParamsW(HDEVINFO set, PSP_DEVINFO_DATA deviceInfo, PSP_DRVINFO_DATA_W driverInfo,
                                    PSP_DRVINSTALL_PARAMS params) {
  // Get and set share DriverInstallParams, and the last argument picks the direction.
  return DriverInstallParams(set, deviceInfo, driverInfo, params, false);
}

BOOL SetupDiGetDriverInstallParamsA(HDEVINFO set, PSP_DEVINFO_DATA deviceInfo, PSP_DRVINFO_DATA_A driverInfo,
                                    PSP_DRVINSTALL_PARAMS params) {
  return DriverInstallParams(set, deviceInfo, driverInfo, params, false);
}

BOOL SetupDiSetDriverInstallParamsW(HDEVINFO set, PSP_DEVINFO_DATA deviceInfo, PSP_DRVINFO_DATA_W driverInfo,
                                    PSP_DRVINSTALL_PARAMS params) {
  return DriverInstallParams(set, deviceInfo, driverInfo, params, true);
}

BOOL SetupDiSetDriverInstallParamsA(HDEVINFO set, PSP_DEVINFO_DATA deviceInfo, PSP_DRVINFO_DATA_A driverInfo,
                                    PSP_DRVINSTALL_PARAMS params) {
  return DriverInstallParams(set, deviceInfo, driverInfo, params, true);
}

BOOL SetupDiSelectBestCompatDrv(HDEVINFO handle, PSP_DEVINFO_DATA deviceInfo) {
  return WithSet(handle, [&](DeviceInfoSet& set) {
    Device* device = DeviceOf(set, deviceInfo);
    if (device == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    const auto& nodes = device->compatibleDrivers;
    // With no compatible list built, or no record matching, there is nothing to select.
    if (nodes.empty()) return Fail(ERROR_NO_COMPAT_DRIVERS);
    // The first of equal ranks stays: the store's order decides a tie.
    const auto best = std::min_element(
        nodes.begin(), nodes.end(),
        [](const DriverNode& a, const DriverNode& b) { return a.params.Rank < b.params.Rank; });
    // selected is 1-based: with ranks [3, 1, 1], min_element finds position 1, and selected
    // becomes 2.
    device->selected = static_cast<size_t>(best - nodes.begin()) + 1;
    return Succeed();
  });
}

BOOL SetupDiGetSelectedDriverW(HDEVINFO handle, PSP_DEVINFO_DATA deviceInfo, PSP_DRVINFO_DATA_W driverInfo) {
  return WithSet(handle, [&](DeviceInfoSet& set) {
    Device* device = DeviceOf(set, deviceInfo);
    if (device == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (driverInfo == nullptr || driverInfo->cbSize != sizeof(SP_DRVINFO_DATA_W))
      return Fail(ERROR_INVALID_USER_BUFFER);
    // A device with nothing selected, or with a selection beyond a rebuilt shorter list, gets
    // ERROR_NO_DRIVER_SELECTED.
    if (device->selected == 0 || device->selected > device->compatibleDrivers.size())
      return Fail(ERROR_NO_DRIVER_SELECTED);
    // The record is filled as enumeration would fill it, so its Reserved and DriverType work with
    // the driver-parameter calls.
    FillDriverInfo(device->compatibleDrivers[device->selected - 1], device->selected - 1, driverInfo);
    return Succeed();
  });
}
