// Whether a present audio device belongs to the service "orvane_audio_svc", which picks the setup key.
#include <vector>

#include "platform/ks/ksmedia.h"
#include "platform/setupapi/setupapi.h"
#include "setup/applet/applet.h"

namespace {

constexpr WCHAR kForeignService[] = u"orvane_audio_svc";
constexpr DWORD kDetailBytes = 528;

// The device's service name, or false when it cannot be read.
bool ReadService(HDEVINFO set, SP_DEVINFO_DATA* device, std::vector<WCHAR>* service) {
  DWORD bytes = 0;
  SetupDiGetDeviceRegistryPropertyW(set, device, SPDRP_SERVICE, nullptr, nullptr, 0, &bytes);
  if (GetLastError() != static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER) || bytes == 0) return false;
  // One zeroed character past the reported size, so the comparison ends inside the buffer whatever the
  // property held.
  service->assign(bytes / sizeof(WCHAR) + 2, 0);
  return SetupDiGetDeviceRegistryPropertyW(set, device, SPDRP_SERVICE, nullptr,
                                           reinterpret_cast<PBYTE>(service->data()), bytes, nullptr) != FALSE;
}

}  // namespace

BOOL isDeviceServicePresent() {
  HDEVINFO set =
      SetupDiGetClassDevsW(&KSCATEGORY_AUDIO, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return FALSE;
  BOOL present = FALSE;
  SP_DEVICE_INTERFACE_DATA interfaceData = {};
  interfaceData.cbSize = sizeof interfaceData;
  for (DWORD index = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_AUDIO, index, &interfaceData);
       ++index) {
    alignas(SP_DEVICE_INTERFACE_DETAIL_DATA_W) BYTE detailBuffer[kDetailBytes] = {};
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(detailBuffer);
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    SP_DEVINFO_DATA device = {};
    device.cbSize = sizeof device;
    if (!SetupDiGetDeviceInterfaceDetailW(set, &interfaceData, detail, kDetailBytes, nullptr, &device))
      continue;
    std::vector<WCHAR> service;
    if (!ReadService(set, &device, &service)) continue;
    // Every interface is visited; a match only sets the result.
    if (_wcsicmp(service.data(), kForeignService) == 0) present = TRUE;
  }
  SetupDiDestroyDeviceInfoList(set);
  return present;
}
