// The library's entry points: the COM class factory, registration, and the trace provider.
#include "asio/bulk/blk_driver.h"
#include "asio/common/registration.h"
#include "platform/trace/etw.h"

namespace {

// {445E0C1A-CC8C-4AE2-8F59-0748EB568C63}
constexpr GUID kTraceControlGuid = {0x445E0C1A, 0xCC8C, 0x4AE2, {0x8F, 0x59, 0x07, 0x48, 0xEB, 0x56, 0x8C, 0x63}};
REGHANDLE traceHandle = 0;

const CFactoryTemplate kTemplates[] = {
    {u"ORVANE ASIO Device (Bulk)", &CLSID_OrvaneAsioBulk, CZolAsioDriver::CreateInstance, nullptr}};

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
  return registerDriver(CLSID_OrvaneAsioBulk, u"orvane_asio_blk.dll", u"ORVANE ASIO Device (Bulk)",
                        u"ORVANE ASIO Device (Bulk)", u"Apartment") == kRegOk
             ? 0
             : static_cast<HRESULT>(0xFFFFFFFF);
}

extern "C" HRESULT DllUnregisterServer() {
  return unregisterDriver(CLSID_OrvaneAsioBulk, u"orvane_asio_blk.dll", u"ORVANE ASIO Device (Bulk)") == kRegOk
             ? 0
             : static_cast<HRESULT>(0xFFFFFFFF);
}
