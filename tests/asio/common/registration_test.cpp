// Registration of a driver library through its DllRegisterServer / DllUnregisterServer exports: exactly
// the class and driver entries, activation by CLSID through COM, and no half registration when a write
// fails.
#include "asio/common/registration.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <ostream>
#include <string>

#include "platform/asio/asio.h"
#include "platform/com/com_runtime.h"
#include "platform/km/registry_tree.h"
#include "platform/km/verifier_gtest.h"
#include "tests/asio/common/fake_driver_ids.h"
#include "tests/asio/common/registry_dump.h"

namespace {

namespace reg = platform::registry;

// Kernel-form path of the class entry that the library writes through HKEY_CLASSES_ROOT; DumpKey
// and KeyExists read the registry tree directly, so the tests name keys by this path.
const std::u16string kClassKey =
    u"\\Registry\\Machine\\Software\\Classes\\CLSID\\" + std::u16string(kFakeClsidText);
// Kernel-form path of the driver entry, one key per driver description under the maker's key,
// which test 310 expects to outlive unregistration.
const std::u16string kDriverKey =
    u"\\Registry\\Machine\\SOFTWARE\\ORVANE\\" + std::u16string(kFakeDescription);

using registry_dump::Dump;
using registry_dump::DumpKey;
using registry_dump::KeyExists;
using registry_dump::Sz;

using Export = HRESULT (*)();

// Each test starts from an empty tree with only the base keys, and with the driver library loaded
// into the test process so its exports write into that tree.
class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    reg::ResetTree();
    platform::win32::CreateBaseKeys();
    module = LoadLibraryW(platform::win32::Widen(ORVANE_TEST_ASIO).c_str());
    ASSERT_NE(module, nullptr);
    registerServer = reinterpret_cast<Export>(GetProcAddress(module, "DllRegisterServer"));
    unregisterServer = reinterpret_cast<Export>(GetProcAddress(module, "DllUnregisterServer"));
    WCHAR path[MAX_PATH];
    GetModuleFileNameW(module, path, MAX_PATH);
    // Expectations compare the registered server path and COM's loaded-server list against this
    // lower-cased form character for character.
    modulePath = platform::win32::ToLower(path);
  }
  void TearDown() override {
    // Clears any write fault a RegistrationFault case left, so it cannot fail writes of a later
    // test or of unloading.
    platform::win32::SetRegistryWriteFault({});
    FreeLibrary(module);
    reg::ResetTree();
  }
  HMODULE module = nullptr;
  Export registerServer = nullptr;
  Export unregisterServer = nullptr;
  std::u16string modulePath;
};

// A Dump key ending in "|" plus a name is a value and one without "|" is a subkey with empty data,
// so an exact map means no other value or subkey exists; "\\InprocServer32|" is that key's default
// value.
TEST_F(Registration, WritesExactlyTheClassAndDriverEntries) {
  ASSERT_EQ(registerServer(), S_OK);
  EXPECT_EQ(DumpKey(kClassKey), (Dump{{u"|", Sz(kFakeDescription)},
                                      {u"\\InprocServer32", {}},
                                      {u"\\InprocServer32|", Sz(modulePath)},
                                      {u"\\InprocServer32|ThreadingModel", Sz(u"Apartment")}}));
  EXPECT_EQ(DumpKey(kDriverKey),
            (Dump{{u"|CLSID", Sz(kFakeClsidText)}, {u"|Description", Sz(kFakeDescription)}}));

  // Unregistering removes both entries but keeps the parent maker key, which other drivers may
  // share.
  ASSERT_EQ(unregisterServer(), S_OK);
  EXPECT_FALSE(KeyExists(kClassKey));
  EXPECT_FALSE(KeyExists(kDriverKey));
  EXPECT_TRUE(KeyExists(u"\\Registry\\Machine\\SOFTWARE\\ORVANE")) << "the maker's key stays";
  // Unregistering again changes nothing and succeeds.
  EXPECT_EQ(unregisterServer(), S_OK);
}

// COM work runs on a thread of a separate process made by Process::Create, with COM initialized
// there; the CLSID itself is passed as the interface id, as ASIO hosts do.
TEST_F(Registration, CoCreateInstanceFindsTheRegisteredClass) {
  ASSERT_EQ(registerServer(), S_OK);
  auto host = platform::win32::Process::Create({});
  HRESULT created = E_FAIL;
  ASIOBool initialized = ASIOFalse;
  std::vector<std::u16string> servers;
  host->Call([&] {
    CoInitialize(nullptr);
    IASIO* driver = nullptr;
    created = CoCreateInstance(CLSID_FakeAsio, nullptr, CLSCTX_INPROC_SERVER, CLSID_FakeAsio,
                               reinterpret_cast<void**>(&driver));
    if (driver) {
      initialized = driver->init(nullptr);
      driver->Release();
    }
    // Must list exactly the module path: COM loaded the in-process server from the registered
    // path, and nothing else.
    servers = platform::com::LoadedServers();
    CoUninitialize();
  });
  EXPECT_EQ(created, S_OK);
  EXPECT_EQ(initialized, ASIOTrue);
  EXPECT_EQ(servers, std::vector<std::u16string>{modulePath});

  // Unregistered, the class is gone for COM.
  ASSERT_EQ(unregisterServer(), S_OK);
  // After unregistration the same request must fail with REGDB_E_CLASSNOTREG.
  host->Call([&] {
    CoInitialize(nullptr);
    IUnknown* object = nullptr;
    created = CoCreateInstance(CLSID_FakeAsio, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&object));
    CoUninitialize();
  });
  EXPECT_EQ(created, REGDB_E_CLASSNOTREG);
}

TEST_F(Registration, ActivationNeedsComOnTheThread) {
  ASSERT_EQ(registerServer(), S_OK);
  // Starts at S_OK so only a real CO_E_NOTINITIALIZED answer passes; that thread never calls
  // CoInitialize.
  HRESULT created = S_OK;
  platform::win32::Process::Create({})->Call([&] {
    IUnknown* object = nullptr;
    created = CoCreateInstance(CLSID_FakeAsio, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&object));
  });
  EXPECT_EQ(created, CO_E_NOTINITIALIZED);
}

// Adds a value to the class entry and a subkey to the driver entry; registering again must keep
// the first and drop the second, so the driver key dumps exactly as after one registration.
TEST_F(Registration, SecondRegistrationKeepsClassEntriesAndRebuildsTheDriverKey) {
  ASSERT_EQ(registerServer(), S_OK);
  HKEY k = nullptr;
  DWORD one = 1;
  RegOpenKeyExW(HKEY_CLASSES_ROOT,
                (u"CLSID\\" + std::u16string(kFakeClsidText) + u"\\InprocServer32").c_str(), 0,
                KEY_ALL_ACCESS, &k);
  // Four bytes, the size of the DWORD.
  RegSetValueExW(k, u"marker", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4);
  RegCloseKey(k);
  RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                  (u"SOFTWARE\\ORVANE\\" + std::u16string(kFakeDescription) + u"\\extra").c_str(), 0, nullptr,
                  0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
  RegCloseKey(k);

  ASSERT_EQ(registerServer(), S_OK);
  EXPECT_EQ(DumpKey(kClassKey).count(u"\\InprocServer32|marker"), 1u) << "class entries untouched";
  EXPECT_EQ(DumpKey(kDriverKey),
            (Dump{{u"|CLSID", Sz(kFakeClsidText)}, {u"|Description", Sz(kFakeDescription)}}));
}

// Each pass plants a stale default path and a nested Stale\Deeper subkey under InprocServer32;
// registering must delete that whole subtree, nested keys included, and write the current path.
// The second pass runs on the tree the first left, with a long stale value.
TEST_F(Registration, AMovedModuleReplacesTheWholeClassTree) {
  const std::u16string server = u"CLSID\\" + std::u16string(kFakeClsidText) + u"\\InprocServer32";
  for (const auto& stale : {std::u16string(u"c:\\old\\orvane_test_asio.dll"), std::u16string(359, u'p')}) {
    HKEY k = nullptr;
    RegCreateKeyExW(HKEY_CLASSES_ROOT, server.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
    // Byte count includes the terminator: a 3-character string gives (3 + 1) * 2 = 8 bytes.
    RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(stale.c_str()),
                   static_cast<DWORD>((stale.size() + 1) * 2));
    RegCloseKey(k);
    RegCreateKeyExW(HKEY_CLASSES_ROOT, (server + u"\\Stale\\Deeper").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                    nullptr, &k, nullptr);
    RegCloseKey(k);

    ASSERT_EQ(registerServer(), S_OK);
    Dump classes = DumpKey(kClassKey);
    // The stale string's size in the message tells which pass failed.
    EXPECT_EQ(classes.count(u"\\InprocServer32\\Stale"), 0u) << stale.size();
    EXPECT_EQ(classes[u"\\InprocServer32|"], Sz(modulePath));
  }
}

// Called directly with a module this process has not loaded, both calls return kRegModuleNotLoaded
// before writing anything: not even the maker's key gets created.
TEST_F(Registration, ChecksBeforeAnyWrite) {
  EXPECT_EQ(registerDriver(CLSID_FakeAsio, u"not_loaded.dll", u"X", u"X", u"Apartment"), kRegModuleNotLoaded);
  EXPECT_EQ(unregisterDriver(CLSID_FakeAsio, u"not_loaded.dll", u"X"), kRegModuleNotLoaded);
  EXPECT_FALSE(KeyExists(u"\\Registry\\Machine\\SOFTWARE\\ORVANE"));
}

// Each write of a registration failing in turn: the call fails and nothing of it stays behind.
using registry_dump::FaultCase;

class RegistrationFault : public Registration, public ::testing::WithParamInterface<FaultCase> {};

// FailWrite makes the one matching write answer ERROR_ACCESS_DENIED; registration must return -1
// and remove every key it had already made.
TEST_P(RegistrationFault, FailsAndLeavesNothingHalfRegistered) {
  const auto& c = GetParam();
  registry_dump::FailWrite(c);
  EXPECT_EQ(registerServer(), static_cast<HRESULT>(-1));
  platform::win32::SetRegistryWriteFault({});
  EXPECT_FALSE(KeyExists(kClassKey));
  EXPECT_FALSE(KeyExists(kDriverKey));
}

// Nine cases, one per write: `true` is a key creation, `false` a value write, and an empty value
// name the key's default value.
INSTANTIATE_TEST_SUITE_P(
    Writes, RegistrationFault,
    ::testing::Values(FaultCase{true, kFakeClsidText, u""}, FaultCase{true, u"\\InprocServer32", u""},
                      FaultCase{false, kFakeClsidText, u""}, FaultCase{false, u"\\InprocServer32", u""},
                      FaultCase{false, u"\\InprocServer32", u"ThreadingModel"},
                      FaultCase{true, u"\\ORVANE", u""}, FaultCase{true, kFakeDescription, u""},
                      FaultCase{false, kFakeDescription, u"CLSID"},
                      FaultCase{false, kFakeDescription, u"Description"}));

}  // namespace
