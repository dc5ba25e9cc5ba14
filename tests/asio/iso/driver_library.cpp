/*
 * Reaches the driver as a host does: it loads the library by path, looks up DllGetClassObject,
 * asks for the class factory of kClsid, and has that factory create the object. The caller gets
 * the IASIO pointer, or null if any step fails.
 */
#include "tests/asio/iso/driver_library.h"

#include "platform/com/com_types.h"
#include "platform/win32/windows.h"

namespace testing_iso {

namespace {

// {F19E88C7-0921-43FB-AC0E-ED52444FD0A5}
constexpr GUID kClsid = {0xF19E88C7, 0x0921, 0x43FB, {0xAC, 0x0E, 0xED, 0x52, 0x44, 0x4F, 0xD0, 0xA5}};
using GetClassObject = HRESULT (*)(REFCLSID, REFIID, void**);

}  // namespace

IASIO* CreateLibraryDriver() {
  HMODULE module = LoadLibraryW(platform::win32::Widen(ORVANE_ASIO_ISO_PATH).c_str());
  auto get = module != nullptr ? reinterpret_cast<GetClassObject>(GetProcAddress(module, "DllGetClassObject"))
                               : nullptr;
  IClassFactory* factory = nullptr;
  if (get == nullptr || get(kClsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)) != S_OK) return nullptr;
  void* object = nullptr;
  const HRESULT hr = factory->CreateInstance(nullptr, kClsid, &object);
  // The factory reference is dropped whether or not creation succeeded.
  factory->Release();
  return hr == S_OK ? static_cast<IASIO*>(object) : nullptr;
}

}  // namespace testing_iso
