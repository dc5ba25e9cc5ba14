#include "tests/asio/bulk/driver_access.h"

#include "include/settings_keys.h"
#include "platform/com/com_types.h"
#include "platform/km/dispatcher.h"
#include "platform/win32/process.h"
#include "platform/win32/windows.h"

namespace bulk_asio_test {

namespace {

// {EE03B23B-570C-4A07-9153-B59DE081A87A}
constexpr GUID kClsid = {0xEE03B23B, 0x570C, 0x4A07, {0x91, 0x53, 0xB5, 0x9D, 0xE0, 0x81, 0xA8, 0x7A}};

}  // namespace

IASIO* CreateDriver() {
  // Loaded once for the test program, as a host keeps it while it holds objects.
  static HMODULE module = LoadLibraryW(platform::win32::Widen(ORVANE_ASIO_BLK_PATH).c_str());
  if (module == nullptr) return nullptr;
  using GetClassObject = HRESULT (*)(REFCLSID, REFIID, void**);
  auto get = reinterpret_cast<GetClassObject>(GetProcAddress(module, "DllGetClassObject"));
  if (get == nullptr) return nullptr;
  IClassFactory* factory = nullptr;
  if (get(kClsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)) != S_OK) return nullptr;
  void* object = nullptr;
  const HRESULT hr = factory->CreateInstance(nullptr, kClsid, &object);
  factory->Release();
  return hr == S_OK ? static_cast<IASIO*>(object) : nullptr;
}

std::u16string StoredSelection() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kUserSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
  WCHAR text[300] = {};
  DWORD bytes = sizeof text - sizeof(WCHAR);
  const LONG e = RegQueryValueExW(key, kSelectedValue, nullptr, nullptr, reinterpret_cast<BYTE*>(text), &bytes);
  RegCloseKey(key);
  return e == ERROR_SUCCESS ? std::u16string(text) : std::u16string();
}

bool DriverThreadsWait() {
  for (const auto& thread : platform::win32::Process::Current().Threads()) {
    // A thread not yet known to the kernel has not begun: it is not waiting for time, however long a
    // loaded machine takes to run it.
    auto* kernel = static_cast<PKTHREAD>(thread->KernelThread());
    if (kernel == nullptr || !platform::km::ThreadWaiting(kernel)) return false;
  }
  return true;
}

}  // namespace bulk_asio_test
