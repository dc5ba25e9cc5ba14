// The ANSI calls: registry names and strings through the ANSI code page over the wide tree, module names
// and paths, the code-page conversion itself, and message boxes that are recorded and answered.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/km/registry_tree.h"
#include "platform/km/verifier_gtest.h"
#include "platform/win32/ansi_modules.h"
#include "platform/win32/ansi_registry.h"
#include "platform/win32/ansi_strings.h"
#include "platform/win32/message_box.h"
#include "platform/win32/windows.h"

namespace {

namespace reg = platform::registry;

// Every test starts and ends with an empty registry tree, so keys made by one test never show up
// in another.
class AnsiRegistry : public ::testing::Test {
 protected:
  void SetUp() override { reg::ResetTree(); }
  void TearDown() override { reg::ResetTree(); }
};

TEST_F(AnsiRegistry, StringsWrittenNarrowReadWideAndBack) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Caf\xE9\\Deep", &k), ERROR_SUCCESS);
  // sizeof text is 8: seven characters plus the terminator, each a single byte in the ANSI code
  // page.
  const char text[] = "na\xEFve \x80";  // the euro sign is 0x80 in the ANSI code page
  ASSERT_EQ(RegSetValueExA(k, "Name", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text), ERROR_SUCCESS);
  RegCloseKey(k);

  // The wide side sees the characters, stored wide with the terminator.
  WCHAR wide[32] = {};
  DWORD bytes = sizeof wide, type = 0;
  // Both the value name "name" and the earlier "Name" resolve to the same value, so names compare
  // case-insensitively.
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Caf\u00E9\\Deep", u"name", RRF_RT_REG_SZ, &type, wide,
                         &bytes),
            ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(wide), u"na\u00EFve \u20AC");
  // The stored size is 8 wide characters, terminator included, at 2 bytes each: 16 bytes.
  EXPECT_EQ(bytes, 8u * 2);

  // The key path differs in case, including É against é, so key lookup folds case beyond ASCII as
  // well.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\CAF\xC9\\deep", 0, KEY_READ, &k), ERROR_SUCCESS);
  // The cases cover: a size query with no buffer, one byte short (ERROR_MORE_DATA), an exact fit,
  // and room to spare. Every case reports the 8 ANSI bytes, not the 16 stored wide bytes.
  struct Case {
    DWORD offered;
    bool withBuffer;
    LONG result;
  } cases[] = {{0, false, ERROR_SUCCESS}, {7, true, ERROR_MORE_DATA}, {8, true, ERROR_SUCCESS}, {64, true, ERROR_SUCCESS}};
  for (const auto& c : cases) {
    char buffer[64];
    std::memset(buffer, 'x', sizeof buffer);
    bytes = c.offered;
    EXPECT_EQ(RegQueryValueExA(k, "NAME", nullptr, &type, c.withBuffer ? reinterpret_cast<BYTE*>(buffer) : nullptr,
                               &bytes),
              c.result)
        << c.offered;
    EXPECT_EQ(bytes, 8u) << "ANSI bytes, terminator included";
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    if (c.result == ERROR_SUCCESS && c.withBuffer) {
      EXPECT_EQ(std::string(buffer, 8), std::string(text, 8));
    }
  }
  RegCloseKey(k);
}

TEST_F(AnsiRegistry, StringStoredWithoutTerminatorComesBackWithoutOne) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\T", &k), ERROR_SUCCESS);
  // A length of 4 leaves out the terminator.
  ASSERT_EQ(RegSetValueExA(k, "v", 0, REG_SZ, reinterpret_cast<const BYTE*>("abcd"), 4), ERROR_SUCCESS);
  char buffer[8];
  std::memset(buffer, 'x', sizeof buffer);
  DWORD bytes = sizeof buffer;
  ASSERT_EQ(RegQueryValueExA(k, "v", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &bytes), ERROR_SUCCESS);
  // No terminator is added on the way back: the length stays 4, and buffer[4] keeps its 'x'.
  EXPECT_EQ(bytes, 4u);
  EXPECT_EQ(buffer[4], 'x');
  // Binary data passes unchanged.
  const BYTE blob[] = {1, 0, 2, 0, 3};
  ASSERT_EQ(RegSetValueExA(k, "b", 0, REG_BINARY, blob, sizeof blob), ERROR_SUCCESS);
  BYTE back[8] = {};
  bytes = sizeof back;
  ASSERT_EQ(RegQueryValueExA(k, "b", nullptr, nullptr, back, &bytes), ERROR_SUCCESS);
  EXPECT_EQ(bytes, sizeof blob);
  EXPECT_EQ(std::memcmp(back, blob, sizeof blob), 0);
  RegCloseKey(k);
}

TEST_F(AnsiRegistry, EnumerateAndDeleteKeys) {
  HKEY parent = nullptr, child = nullptr;
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\P", &parent), ERROR_SUCCESS);
  ASSERT_EQ(RegCreateKeyA(parent, "alpha", &child), ERROR_SUCCESS);
  RegCloseKey(child);
  ASSERT_EQ(RegCreateKeyA(parent, "longer-name\\leaf", &child), ERROR_SUCCESS);
  RegCloseKey(child);

  // The chars value counts the terminator, so "alpha" needs 6 and 5 is too few. Index 1 is the
  // direct child "longer-name", not its leaf, and index 2 is past the two subkeys.
  struct Case {
    DWORD index;
    DWORD chars;
    LONG result;
    const char* name;
  } cases[] = {{0, 6, ERROR_SUCCESS, "alpha"},
               {0, 5, ERROR_MORE_DATA, nullptr},
               {1, 128, ERROR_SUCCESS, "longer-name"},
               {2, 128, ERROR_NO_MORE_ITEMS, nullptr}};
  for (const auto& c : cases) {
    char name[128] = {};
    EXPECT_EQ(RegEnumKeyA(parent, c.index, name, c.chars), c.result) << c.index << " " << c.chars;
    if (c.name) {
      EXPECT_STREQ(name, c.name);
    }
  }
  // A key with a subkey cannot be deleted. The leaf is removed first, through a two-part relative
  // path, and then the parent key can go.
  EXPECT_EQ(RegDeleteKeyA(parent, "longer-name"), ERROR_ACCESS_DENIED) << "still has a subkey";
  EXPECT_EQ(RegDeleteKeyA(parent, "longer-name\\leaf"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyA(parent, "longer-name"), ERROR_SUCCESS);
  HKEY gone = nullptr;
  EXPECT_EQ(RegOpenKeyA(parent, "longer-name", &gone), ERROR_FILE_NOT_FOUND);
  RegCloseKey(parent);
}

TEST(AnsiStrings, ConvertThroughTheCodePage) {
  struct Case {
    std::u16string wide;
    std::string ansi;
    bool usedDefault;
  } cases[] = {{u"plain", "plain", false},
               {u"\u00E9\u00FF\u00A0", "\xE9\xFF\xA0", false},
               {u"\u20AC\u2122\u0178", "\x80\x99\x9F", false},
               {u"\u4E2D\u0100", "??", true}};
  for (const auto& c : cases) {
    char out[16] = {};
    // Starting at -1 proves the call writes the flag in both directions.
    BOOL used = -1;
    // A length of -1 converts the terminator too and counts it in the result.
    int n = WideCharToMultiByte(CP_ACP, 0, c.wide.c_str(), -1, out, sizeof out, nullptr, &used);
    EXPECT_EQ(n, static_cast<int>(c.ansi.size()) + 1) << "terminator converted too";
    EXPECT_EQ(std::string(out), c.ansi);
    EXPECT_EQ(used != 0, c.usedDefault);
    // Only lossless cases are converted back, since '?' cannot restore the original characters.
    if (!c.usedDefault) {
      WCHAR back[16] = {};
      EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, c.ansi.c_str(), -1, back, 16), static_cast<int>(c.wide.size()) + 1);
      EXPECT_EQ(std::u16string(back), c.wide);
    }
  }
  // Size query, a buffer too small, and a code page the machine does not have.
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"abc", 3, nullptr, 0, nullptr, nullptr), 3);
  char small[2];
  SetLastError(0);
  // "abc" with its terminator needs 4 bytes, but only 2 are given.
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"abc", -1, small, sizeof small, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(WideCharToMultiByte(932, 0, u"abc", -1, small, sizeof small, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // Every case above relies on the ANSI code page being 1252.
  EXPECT_EQ(GetACP(), 1252u);
}

TEST(AnsiModules, NamesAndPathsOfLoadedLibraries) {
  HMODULE m = LoadLibraryW(platform::win32::Widen(ORVANE_TEST_MODULE).c_str());
  ASSERT_NE(m, nullptr);
  // The library was loaded by its wide path, yet it is found by its ANSI base name in upper case.
  EXPECT_EQ(GetModuleHandleA("ORVANE_TEST_MODULE.DLL"), m);
  EXPECT_EQ(GetModuleHandleA("not_loaded.dll"), nullptr);
  WCHAR wide[MAX_PATH];
  DWORD wideLength = GetModuleFileNameW(m, wide, MAX_PATH);
  ASSERT_GT(wideLength, 4u);
  char path[MAX_PATH];
  // With a single-byte code page, each wide character of the path becomes one byte, so the lengths
  // agree.
  EXPECT_EQ(GetModuleFileNameA(m, path, MAX_PATH), wideLength);
  EXPECT_EQ(platform::win32::FromAnsi(path), std::u16string(wide, wideLength));
  char cut[5];
  // With a 5-byte buffer, the result is the buffer size and ERROR_INSUFFICIENT_BUFFER is set. The
  // buffer holds 4 characters and a terminator, which std::string(cut) relies on to stop.
  EXPECT_EQ(GetModuleFileNameA(m, cut, sizeof cut), 5u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(std::string(cut), std::string(path, 4));
  FreeLibrary(m);
}

TEST(MessageBoxes, AreRecordedAndAnswered) {
  // Cleared first so that boxes from earlier tests are not counted.
  platform::win32::ClearMessageBoxes();
  EXPECT_EQ(MessageBoxA(nullptr, "Text \xE9", "Caption", MB_OK), IDOK);
  // Each box gets the affirmative answer for its button set: IDOK for MB_OK and IDYES for
  // MB_YESNO.
  EXPECT_EQ(MessageBoxW(nullptr, u"Sure?", u"Ask", MB_YESNO), IDYES);
  auto shown = platform::win32::MessageBoxesShown();
  ASSERT_EQ(shown.size(), 2u);
  // The ANSI text is recorded widened through the code page.
  EXPECT_EQ(shown[0].text, u"Text \u00E9");
  EXPECT_EQ(shown[0].caption, u"Caption");
  EXPECT_EQ(shown[0].type, MB_OK);
  EXPECT_EQ(shown[0].owner, nullptr);
  EXPECT_EQ(shown[1].caption, u"Ask");
  platform::win32::ClearMessageBoxes();
  EXPECT_TRUE(platform::win32::MessageBoxesShown().empty());
}

}  // namespace
