// The unified driver's self-registration: exactly its class and ASIO entries, what a second registration
// keeps and replaces, unregistration, the message box of a failure, and failing writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "platform/win32/message_box.h"
#include "tests/asio/common/registry_dump.h"
#include "tests/unified_asio/host_fixture.h"
#include "unified_asio/filter_registration.h"

namespace {

namespace reg = platform::registry;
using unified_test::Export;
using unified_test::SetDword;
using unified_test::SetText;

// Keys in the tree's native form, as DumpKey and KeyExists expect. The class key sits under
// Software\Classes\CLSID, and the entry key under SOFTWARE\ASIO.
const std::u16string kClassKey = u"\\Registry\\Machine\\Software\\Classes\\CLSID\\{ADCFAAC9-9AE4-427A-B487-CF2D984CE680}";
const std::u16string kAsioKey = u"\\Registry\\Machine\\SOFTWARE\\ASIO";
const std::u16string kEntryKey = kAsioKey + u"\\ORVANE ASIO Device";

using registry_dump::Dump;
using registry_dump::DumpKey;
using registry_dump::KeyExists;
using registry_dump::Sz;

class FilterRegistration : public ::testing::Test {
 protected:
  void SetUp() override {
    reg::ResetTree();
    platform::win32::CreateBaseKeys();
    platform::win32::ClearMessageBoxes();
    module = LoadLibraryW(platform::win32::Widen(ORVANE_UNIFIED_ASIO).c_str());
    ASSERT_NE(module, nullptr);
    registerServer = reinterpret_cast<Export>(GetProcAddress(module, "DllRegisterServer"));
    unregisterServer = reinterpret_cast<Export>(GetProcAddress(module, "DllUnregisterServer"));
    WCHAR path[MAX_PATH];
    GetModuleFileNameW(module, path, MAX_PATH);
    modulePath = platform::win32::ToLower(path);
  }
  void TearDown() override {
    platform::win32::SetRegistryWriteFault({});
    FreeLibrary(module);
    reg::ResetTree();
  }
  // The expected dump of the class key, written as "subkey|value". The InprocServer32 default
  // value is compared with the lower-cased module path computed in SetUp.
  Dump Entries() const {
    return Dump{{u"|", Sz(u"ORVANE ASIO Device")},
                {u"\\InprocServer32", {}},
                {u"\\InprocServer32|", Sz(modulePath)},
                {u"\\InprocServer32|ThreadingModel", Sz(u"Apartment")}};
  }
  static Dump AsioEntry() {
    return Dump{{u"|CLSID", Sz(u"{ADCFAAC9-9AE4-427A-B487-CF2D984CE680}")}, {u"|Description", Sz(u"ORVANE ASIO Device")}};
  }
  HMODULE module = nullptr;
  Export registerServer = nullptr;
  Export unregisterServer = nullptr;
  std::u16string modulePath;
};

// Unregistration removes both keys and keeps the shared ASIO key. A second unregister of what is
// already gone still returns S_OK.
TEST_F(FilterRegistration, WritesExactlyTheClassAndAsioEntries) {
  ASSERT_EQ(registerServer(), S_OK);
  EXPECT_EQ(DumpKey(kClassKey), Entries());
  EXPECT_EQ(DumpKey(kEntryKey), AsioEntry());
  EXPECT_TRUE(platform::win32::MessageBoxesShown().empty());

  ASSERT_EQ(unregisterServer(), S_OK);
  EXPECT_FALSE(KeyExists(kClassKey));
  EXPECT_FALSE(KeyExists(kEntryKey));
  EXPECT_TRUE(KeyExists(kAsioKey)) << "other drivers' key stays";
  EXPECT_EQ(unregisterServer(), S_OK);
}

// A marker added inside the class tree survives re-registration from the same path. The ASIO
// entry, by contrast, is rewritten exactly, losing its extra subkey and stale value. Other
// drivers' entries stay.
TEST_F(FilterRegistration, AgainFromTheSamePathKeepsTheClassAndRewritesTheAsioEntry) {
  ASSERT_EQ(registerServer(), S_OK);
  SetDword(HKEY_CLASSES_ROOT, u"CLSID\\{ADCFAAC9-9AE4-427A-B487-CF2D984CE680}\\InprocServer32", u"marker", 1);
  SetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ASIO\\ORVANE ASIO Device\\extra", u"x", 1);
  SetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ASIO\\ORVANE ASIO Device", u"stale", 1);
  SetText(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ASIO\\Other Driver", u"CLSID", u"{x}");

  ASSERT_EQ(registerServer(), S_OK);
  EXPECT_EQ(DumpKey(kClassKey).count(u"\\InprocServer32|marker"), 1u) << "class entries untouched";
  EXPECT_EQ(DumpKey(kEntryKey), AsioEntry());
  EXPECT_TRUE(KeyExists(kAsioKey + u"\\Other Driver"));
}

TEST_F(FilterRegistration, FromAnotherPathReplacesTheClassTree) {
  const std::u16string server = u"CLSID\\{ADCFAAC9-9AE4-427A-B487-CF2D984CE680}\\InprocServer32";
  // One stale server path names another file, and the other is a 400-character string, longer than
  // MAX_PATH. Both must be replaced, and the Stale\Deeper subtree removed.
  for (const auto& stale : {std::u16string(u"c:\\old\\orvane_unified_asio.dll"), std::u16string(400, u'p')}) {
    SetText(HKEY_CLASSES_ROOT, server, nullptr, stale);
    SetDword(HKEY_CLASSES_ROOT, server + u"\\Stale\\Deeper", u"x", 1);
    ASSERT_EQ(registerServer(), S_OK);
    EXPECT_EQ(DumpKey(kClassKey), Entries()) << stale.size();
  }
}

TEST_F(FilterRegistration, UnregisterWithoutTheAsioKeyRemovesTheClassOnly) {
  ASSERT_EQ(registerServer(), S_OK);
  HKEY software = nullptr;
  RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_ALL_ACCESS, &software);
  RegDeleteTreeW(software, u"ASIO");
  RegCloseKey(software);
  ASSERT_FALSE(KeyExists(kAsioKey));
  EXPECT_EQ(unregisterServer(), S_OK);
  EXPECT_FALSE(KeyExists(kClassKey));
  EXPECT_FALSE(KeyExists(kAsioKey));
  EXPECT_TRUE(platform::win32::MessageBoxesShown().empty());
}

TEST_F(FilterRegistration, ALibraryUnderAnotherNameSaysSoInAMessageBox) {
  // The same library under another file name, alone in a process.
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("orvane-renamed-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::filesystem::path renamed = folder / "orvane_asio_renamed.so";
  std::filesystem::copy_file(ORVANE_UNIFIED_ASIO, renamed, std::filesystem::copy_options::overwrite_existing);
  HRESULT registered = S_OK, unregistered = S_OK;
  platform::win32::Process::Create({})->Call([&] {
    HMODULE m = LoadLibraryW(platform::win32::Widen(renamed.string()).c_str());
    ASSERT_NE(m, nullptr);
    registered = reinterpret_cast<Export>(GetProcAddress(m, "DllRegisterServer"))();
    unregistered = reinterpret_cast<Export>(GetProcAddress(m, "DllUnregisterServer"))();
    FreeLibrary(m);
  });
  // Removed before the checks, so the folder goes whatever they find.
  std::filesystem::remove_all(folder);
  // Both calls return -1. The message boxes carry the code -101, and nothing is written to the
  // registry.
  EXPECT_EQ(registered, static_cast<HRESULT>(-1));
  EXPECT_EQ(unregistered, static_cast<HRESULT>(-1));
  auto shown = platform::win32::MessageBoxesShown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].text, u"Register Server failed ! (-101)");
  EXPECT_EQ(shown[0].caption, u"ASIO Filter Driver");
  EXPECT_EQ(shown[0].owner, nullptr);
  EXPECT_EQ(shown[0].type, MB_OK);
  EXPECT_EQ(shown[1].text, u"Unregister Server failed ! (-101)");
  EXPECT_FALSE(KeyExists(kClassKey));
  EXPECT_FALSE(KeyExists(kEntryKey));
}

// Each write of the registration failing in turn: the call fails, says so, and leaves nothing behind.
using registry_dump::FaultCase;
class FilterRegistrationFault : public FilterRegistration, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FilterRegistrationFault, FailsAndLeavesNothingHalfRegistered) {
  const auto& c = GetParam();
  // Arms a fault for one write. It is cleared right after the call, so the checks and later
  // registry work run without it.
  registry_dump::FailWrite(c);
  EXPECT_EQ(registerServer(), static_cast<HRESULT>(-1));
  platform::win32::SetRegistryWriteFault({});
  auto shown = platform::win32::MessageBoxesShown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, u"Register Server failed ! (-105)");
  EXPECT_FALSE(KeyExists(kClassKey));
  EXPECT_FALSE(KeyExists(kEntryKey));
}

// The rows name each key and value that registration writes, from the class key down to the ASIO
// entry's Description. Every single failure must end with neither key present.
INSTANTIATE_TEST_SUITE_P(
    Writes, FilterRegistrationFault,
    ::testing::Values(FaultCase{true, u"{ADCFAAC9-9AE4-427A-B487-CF2D984CE680}", u""},
                      FaultCase{true, u"\\InprocServer32", u""},
                      FaultCase{false, u"{ADCFAAC9-9AE4-427A-B487-CF2D984CE680}", u""},
                      FaultCase{false, u"\\InprocServer32", u""},
                      FaultCase{false, u"\\InprocServer32", u"ThreadingModel"}, FaultCase{true, u"\\ASIO", u""},
                      FaultCase{true, u"\\ORVANE ASIO Device", u""},
                      FaultCase{false, u"\\ORVANE ASIO Device", u"CLSID"},
                      FaultCase{false, u"\\ORVANE ASIO Device", u"Description"}));

// removeRegKeyTree deletes the subtrees under Top before Top itself, and returns 0. It returns -1
// when Top or its parent is missing. The sibling Beside is untouched.
TEST(RemoveRegKeyTree, DeletesChildrenFirstAndSaysWhetherAnythingWent) {
  reg::ResetTree();
  platform::win32::CreateBaseKeys();
  SetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\T\\Top\\A\\Deep", u"v", 1);
  SetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\T\\Top\\B", u"v", 1);
  SetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\T\\Beside", u"v", 1);
  EXPECT_EQ(removeRegKeyTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\T", "Top"), 0);
  EXPECT_FALSE(KeyExists(u"\\Registry\\Machine\\SOFTWARE\\T\\Top"));
  EXPECT_TRUE(KeyExists(u"\\Registry\\Machine\\SOFTWARE\\T\\Beside"));
  EXPECT_EQ(removeRegKeyTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\T", "Top"), -1) << "nothing left to delete";
  EXPECT_EQ(removeRegKeyTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\Missing", "Top"), -1);
  reg::ResetTree();
}

}  // namespace
