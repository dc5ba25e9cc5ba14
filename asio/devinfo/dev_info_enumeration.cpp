// Enumeration of the device list through the device-installation interface.
#include <cstdlib>
#include <vector>

#include "asio/devinfo/dev_info_list.h"
#include "include/device_io_control.h"
#include "include/wave_subdevice.h"
#include "platform/ks/ksmedia.h"

namespace {

// One fixed size serves both as the calloc size and as the buffer size given to
// SetupDiGetDeviceInterfaceDetailW; a longer interface path makes that call fail, and the
// interface is skipped.
constexpr DWORD kDetailBytes = 528;
constexpr DWORD kInstanceIdChars = 261;

// A text property of the device, size asked first.
bool ReadTextProperty(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property, std::u16string* text) {
  // The first call only asks for the size, so ERROR_INSUFFICIENT_BUFFER is the expected failure
  // here; any other error ends the read.
  DWORD type = 0, bytes = 0;
  if (!SetupDiGetDeviceRegistryPropertyW(set, device, property, &type, nullptr, 0, &bytes) &&
      GetLastError() != ERROR_INSUFFICIENT_BUFFER)
    return false;
  // A value shorter than one character leaves nothing to read.
  if (bytes < sizeof(WCHAR)) return false;
  // One zero character beyond the reported size keeps the text terminated even when the stored
  // value is not.
  std::vector<WCHAR> buffer(bytes / sizeof(WCHAR) + 1, 0);
  if (!SetupDiGetDeviceRegistryPropertyW(set, device, property, &type, reinterpret_cast<BYTE*>(buffer.data()),
                                         bytes, nullptr))
    return false;
  text->assign(buffer.data());
  return true;
}

}  // namespace

std::u16string privateChannelPath(const WCHAR* interfacePath) {
  std::u16string upper;
  // At most kDevInfoPathChars characters are folded to upper case before the reference string is
  // searched for.
  for (size_t i = 0; interfacePath[i] && i < kDevInfoPathChars; ++i)
    upper.push_back(platform::win32::FoldUpper(interfacePath[i]));
  const std::u16string marker = std::u16string(u"\\") + kWaveSubdeviceReference;
  // The first occurrence cuts the path: everything from that backslash on is replaced by the
  // channel file name.
  size_t at = upper.find(marker);
  if (at == std::u16string::npos) return {};
  return upper.substr(0, at) + kPrivateChannelFileName;
}

std::unique_ptr<CDevInfo> CDevInfoList::createDeviceForService(HDEVINFO set, SP_DEVINFO_DATA* device) const {
  std::u16string service;
  if (!ReadTextProperty(set, device, SPDRP_SERVICE, &service)) return nullptr;
  bool accepted = false;
  // Acceptance compares exactly against the names added through addServiceName, so an empty list
  // accepts nothing.
  for (const auto& name : serviceNames) accepted = accepted || name == service;
  if (!accepted) return nullptr;
  // An accepted service that matches neither known name still yields null.
  if (platform::win32::EqualNoCase(service, kBulkServiceName)) return std::make_unique<CDevInfoVandrel>();
  if (platform::win32::EqualNoCase(service, kIsoServiceName)) return std::make_unique<CDevInfo>();
  return nullptr;
}

BOOL CDevInfoList::enumerateDevices() {
  devices.clear();
  HDEVINFO set = SetupDiGetClassDevsW(&KSCATEGORY_AUDIO, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return FALSE;
  BOOL result = TRUE;
  SP_DEVICE_INTERFACE_DATA interfaceData{sizeof interfaceData, {}, 0, 0};
  // The loop ends when the enumeration call fails, which happens past the last interface.
  for (DWORD index = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_AUDIO, index, &interfaceData); ++index) {
    auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(std::calloc(1, kDetailBytes));
    if (detail == nullptr) {
      result = FALSE;
      break;
    }
    // cbSize carries the size of the structure's fixed part, not of the buffer; the buffer size is
    // passed separately as kDetailBytes.
    detail->cbSize = 8;
    SP_DEVINFO_DATA deviceData{sizeof deviceData, {}, 0, 0};
    std::unique_ptr<CDevInfo> created;
    std::u16string channel, description;
    WCHAR instanceId[kInstanceIdChars] = {};
    // Evaluation short-circuits: each step runs only when every step before it succeeded, so
    // created holds an object only once the service matched.
    const bool ok =
        SetupDiGetDeviceInterfaceDetailW(set, &interfaceData, detail, kDetailBytes, nullptr, &deviceData) &&
        (created = createDeviceForService(set, &deviceData)) != nullptr &&
        !(channel = privateChannelPath(detail->DevicePath)).empty() &&
        ReadTextProperty(set, &deviceData, SPDRP_DEVICEDESC, &description) &&
        SetupDiGetDeviceInstanceIdW(set, &deviceData, instanceId, kInstanceIdChars, nullptr);
    // The buffer is freed before the skip, so no path through the loop keeps it.
    std::free(detail);
    if (!ok) continue;
    // Both queries must answer; a channel of the other protocol, or none, leaves the device out.
    if (created->initialize(channel.c_str(), description.c_str(), instanceId)) devices.push_back(std::move(created));
  }
  // A calloc failure arrives here through the break, with the devices found so far kept and FALSE
  // returned.
  SetupDiDestroyDeviceInfoList(set);
  return result;
}
