// The library's entry points: the COM class factory, registration, and the trace provider.
#include "asio/bulk/blk_driver.h"
#include "asio/common/com_entry.h"

namespace {

// The single class this library serves, given as data; every export below forwards to it, and its
// trace GUID names the provider that dllMain registers.
AsioComEntry entry({
    .clsid = &CLSID_OrvaneAsioBulk,
    .create = CZolAsioDriver::CreateInstance,
    .name = u"ORVANE ASIO Device (Bulk)",
    .moduleName = u"orvane_asio_blk.dll",
    // {445E0C1A-CC8C-4AE2-8F59-0748EB568C63}
    .traceControlGuid = {0x445E0C1A, 0xCC8C, 0x4AE2, {0x8F, 0x59, 0x07, 0x48, 0xEB, 0x56, 0x8C, 0x63}},
});

}  // namespace

extern "C" BOOL DllMain(HINSTANCE, DWORD reason, LPVOID) { return entry.dllMain(reason); }
extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
  return entry.getClassObject(clsid, iid, object);
}
// Static and argument-free, so it answers for the whole module rather than for this entry's class
// alone.
extern "C" HRESULT DllCanUnloadNow() { return AsioComEntry::canUnloadNow(); }
extern "C" HRESULT DllRegisterServer() { return entry.registerServer(); }
extern "C" HRESULT DllUnregisterServer() { return entry.unregisterServer(); }
