/*
 * Registers the bulk and unified driver libraries as their installers would, then creates the
 * unified driver's object through COM. Any failed registration or creation yields null.
 */
#include "tests/asio/bulk/filter_access.h"

#include "platform/com/com_runtime.h"
#include "platform/win32/registry.h"
#include "platform/win32/windows.h"
#include "unified_asio/filter_ids.h"

namespace bulk_asio_test {

namespace {

// Loads the library, runs its DllRegisterServer export and frees it; false if loading fails, the
// export is absent or it returns anything but S_OK.
bool Register(const char* path) {
  HMODULE module = LoadLibraryW(platform::win32::Widen(path).c_str());
  if (module == nullptr) return false;
  auto registerServer = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"));
  const bool registered = registerServer != nullptr && registerServer() == S_OK;
  FreeLibrary(module);
  return registered;
}

}  // namespace

IASIO* CreateThroughFilter() {
  // The keys a Windows installation has, which the installers write under.
  platform::win32::CreateBaseKeys();
  // The bulk driver registers first; its failure skips the unified one.
  if (!Register(ORVANE_ASIO_BLK_PATH) || !Register(ORVANE_UNIFIED_ASIO_PATH)) return nullptr;
  IASIO* filter = nullptr;
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (CoCreateInstance(CLSID_AsioFilter, nullptr, CLSCTX_INPROC_SERVER, CLSID_AsioFilter,
                       reinterpret_cast<void**>(&filter)) != S_OK)
    filter = nullptr;
  CoUninitialize();
  return filter;
}

}  // namespace bulk_asio_test
