// The library's exports: the entry point, the class factory for the one class, and self-registration,
// which reports a failure in a message box as installers expect of regsvr32-style servers.
#include <cstdio>

#include "platform/com/com_base.h"
#include "platform/win32/message_box.h"
#include "unified_asio/asio_filter.h"
#include "unified_asio/filter_ids.h"
#include "unified_asio/filter_registration.h"
#include "unified_asio/filter_trace.h"

namespace {

const CFactoryTemplate kTemplates[] = {{u"ORVANE ASIO Device", &CLSID_AsioFilter, AsioFilter::CreateInstance, nullptr}};

HRESULT Report(int code, const char* format) {
  if (code == kFilterRegOk) return S_OK;
  char text[128];
  std::snprintf(text, sizeof text, format, code);
  MessageBoxA(nullptr, text, "ASIO Filter Driver", MB_OK);
  return static_cast<HRESULT>(-1);
}

}  // namespace

extern "C" BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    unified_asio::RegisterTrace();
    DisableThreadLibraryCalls(instance);
  } else if (reason == DLL_PROCESS_DETACH) {
    unified_asio::UnregisterTrace();
  }
  return TRUE;
}

extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
  return ComDllGetClassObject(kTemplates, 1, clsid, iid, object);
}
extern "C" HRESULT DllCanUnloadNow() { return ComDllCanUnloadNow(); }
extern "C" HRESULT DllRegisterServer() {
  return Report(registerFilterDriver(CLSID_AsioFilter), "Register Server failed ! (%d)");
}
extern "C" HRESULT DllUnregisterServer() {
  return Report(unregisterFilterDriver(CLSID_AsioFilter), "Unregister Server failed ! (%d)");
}
