// A simulated machine for the unified driver's tests: an empty registry with the base keys, the scripted
// test driver variants and the unified driver both registered, and a host process that creates the unified
// driver through COM as ASIO hosts do.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/com/com_runtime.h"
#include "platform/km/registry_tree.h"
#include "platform/win32/windows.h"
#include "tests/asio/common/variant_driver.h"
#include "unified_asio/filter_ids.h"

namespace unified_test {

using Export = HRESULT (*)();

inline std::u16string DriverKey(int v) { return u"SOFTWARE\\ORVANE\\" + std::u16string(kVariants[v].description); }

inline void SetDword(HKEY root, const std::u16string& path, const char16_t* name, DWORD value) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
  RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  RegCloseKey(k);
}

inline void SetText(HKEY root, const std::u16string& path, const char16_t* name, const std::u16string& text,
                    bool terminated = true) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
  RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>((text.size() + (terminated ? 1 : 0)) * sizeof(char16_t)));
  RegCloseKey(k);
}

class UnifiedMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::registry::ResetTree();
    platform::win32::CreateBaseKeys();
    variants_ = LoadLibraryW(platform::win32::Widen(ORVANE_TEST_ASIO_VARIANTS).c_str());
    ASSERT_NE(variants_, nullptr);
    ASSERT_EQ(reinterpret_cast<Export>(GetProcAddress(variants_, "DllRegisterServer"))(), S_OK);
    unified_ = LoadLibraryW(platform::win32::Widen(ORVANE_UNIFIED_ASIO).c_str());
    ASSERT_NE(unified_, nullptr);
    ASSERT_EQ(reinterpret_cast<Export>(GetProcAddress(unified_, "DllRegisterServer"))(), S_OK);
    host_ = platform::win32::Process::Create({});
  }
  void TearDown() override {
    host_.reset();
    FreeLibrary(unified_);
    FreeLibrary(variants_);
    platform::win32::SetRegistryWriteFault({});
    platform::registry::ResetTree();
  }

  void SetInit(int v, VariantInit init) { SetDword(HKEY_LOCAL_MACHINE, DriverKey(v), u"Init", static_cast<DWORD>(init)); }
  void Unregister(int v) {
    HKEY k = nullptr;
    RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ORVANE", 0, KEY_ALL_ACCESS, &k);
    RegDeleteTreeW(k, kVariants[v].description);
    RegCloseKey(k);
  }

  // Runs `fn` on a new thread of the host process with COM initialised as `coInit` says.
  void OnHost(const std::function<void()>& fn, DWORD coInit = COINIT_APARTMENTTHREADED) {
    host_->Call([&] {
      CoInitializeEx(nullptr, coInit);
      fn();
      CoUninitialize();
    });
  }
  // The unified driver as a host creates it (on a host thread).
  static IASIO* CreateFilter() {
    IASIO* filter = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_AsioFilter, nullptr, CLSCTX_INPROC_SERVER, CLSID_AsioFilter,
                               reinterpret_cast<void**>(&filter)),
              S_OK);
    return filter;
  }
  // The journal of the variants' copy in the calling (host) process; null before COM loaded it.
  static VariantControl* Control() {
    HMODULE m = GetModuleHandleW(kVariantModuleName);
    if (m == nullptr) return nullptr;
    auto fn = reinterpret_cast<VariantControlFunction>(GetProcAddress(m, "OrvaneVariantControl"));
    return fn ? fn() : nullptr;
  }

  HMODULE variants_ = nullptr;
  HMODULE unified_ = nullptr;
  std::shared_ptr<platform::win32::Process> host_;
};

}  // namespace unified_test
