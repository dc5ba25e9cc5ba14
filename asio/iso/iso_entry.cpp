// The library's entry points: the COM class factory, registration, and the trace provider.
#include "asio/common/com_entry.h"
#include "asio/iso/iso_driver.h"

namespace {

AsioComEntry entry({
    .clsid = &CLSID_OrvaneAsioIso,
    .create = CZolAsioDriver::CreateInstance,
    .name = u"ORVANE ASIO Device (Isoch)",
    .moduleName = u"orvane_asio_iso.dll",
    // {6A2C1E5D-3B47-4F0A-9D21-8E4B7C0F5A13}: the "ORVANE_ASIO_ISO" provider.
    .traceControlGuid = {0x6A2C1E5D, 0x3B47, 0x4F0A, {0x9D, 0x21, 0x8E, 0x4B, 0x7C, 0x0F, 0x5A, 0x13}},
});

}  // namespace

extern "C" BOOL DllMain(HINSTANCE, DWORD reason, LPVOID) { return entry.dllMain(reason); }
extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
  return entry.getClassObject(clsid, iid, object);
}
extern "C" HRESULT DllCanUnloadNow() { return AsioComEntry::canUnloadNow(); }
extern "C" HRESULT DllRegisterServer() { return entry.registerServer(); }
extern "C" HRESULT DllUnregisterServer() { return entry.unregisterServer(); }
