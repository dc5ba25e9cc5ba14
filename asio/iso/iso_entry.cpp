// The library's entry points: the COM class factory, registration, and the trace provider.
#include "asio/common/registration.h"
#include "asio/iso/iso_driver.h"
#include "platform/trace/etw.h"

namespace {

// {6A2C1E5D-3B47-4F0A-9D21-8E4B7C0F5A13}: the "ORVANE_ASIO_ISO" provider.
constexpr GUID kTraceControlGuid = {
    0x6A2C1E5D, 0x3B47, 0x4F0A, {0x9D, 0x21, 0x8E, 0x4B, 0x7C, 0x0F, 0x5A, 0x13}};
REGHANDLE traceHandle = 0;

const CFactoryTemplate kTemplates[] = {
    {u"ORVANE ASIO Device (Isoch)", &CLSID_OrvaneAsioIso, CZolAsioDriver::CreateInstance, nullptr}};

}  // namespace

extern "C" BOOL DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    EtwRegister(&kTraceControlGuid, nullptr, nullptr, &traceHandle);
    ComDllInitClasses(kTemplates, 1, TRUE);
  } else if (reason == DLL_PROCESS_DETACH) {
    ComDllInitClasses(kTemplates, 1, FALSE);
    EtwUnregister(traceHandle);
    traceHandle = 0;
  }
  return TRUE;
}

extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
  return ComDllGetClassObject(kTemplates, 1, clsid, iid, object);
}

extern "C" HRESULT DllCanUnloadNow() { return ComDllCanUnloadNow(); }

extern "C" HRESULT DllRegisterServer() {
  return registerDriver(CLSID_OrvaneAsioIso, u"orvane_asio_iso.dll", u"ORVANE ASIO Device (Isoch)",
                        u"ORVANE ASIO Device (Isoch)", u"Apartment") == kRegOk
             ? 0
             : static_cast<HRESULT>(0xFFFFFFFF);
}

extern "C" HRESULT DllUnregisterServer() {
  return unregisterDriver(CLSID_OrvaneAsioIso, u"orvane_asio_iso.dll", u"ORVANE ASIO Device (Isoch)") ==
                 kRegOk
             ? 0
             : static_cast<HRESULT>(0xFFFFFFFF);
}
