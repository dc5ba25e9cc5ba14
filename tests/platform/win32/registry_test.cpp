// The Win32 registry API over the machine's one tree: value reads with ERROR_MORE_DATA, the merged
// HKEY_CLASSES_ROOT, the 32-bit view, per-account HKEY_CURRENT_USER, rights of key handles, and change
// notifications across threads.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>

#include "platform/km/registry_tree.h"
#include "platform/km/verifier_gtest.h"
#include "platform/win32/windows.h"

namespace {

namespace reg = platform::registry;
using platform::win32::Process;

// Fixture that resets the shared registry tree before and after every test, so keys written by one
// test never reach the next. Tests reach that one tree both through the Win32 calls and directly
// through reg::Tree().
class Registry : public ::testing::Test {
 protected:
  void SetUp() override { reg::ResetTree(); }
  void TearDown() override { reg::ResetTree(); }

  // Creates or opens root\path with the rights asked for and returns the handle. A failed call is
  // recorded without ending the test, and k starts null.
  static HKEY Create(HKEY root, const char16_t* path, REGSAM sam = KEY_ALL_ACCESS) {
    HKEY k = nullptr;
    EXPECT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, sam, nullptr, &k, nullptr), ERROR_SUCCESS);
    return k;
  }
  // Looks a key up by its kernel path (\Registry\Machine\...) straight in the tree, past any Win32
  // redirection or merging, so a test can see where a Win32 call really put a key.
  static bool Exists(const char16_t* kernelPath) {
    reg::Key k;
    return NT_SUCCESS(reg::Tree().OpenKey(nullptr, kernelPath, &k));
  }
};

TEST_F(Registry, QueryReportsSizesAndMoreData) {
  HKEY k = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Test");
  const char16_t text[] = u"hello";  // 12 bytes with the terminator
  ASSERT_EQ(RegSetValueExW(k, u"v", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text),
            ERROR_SUCCESS);
  // Each case gives the bytes offered in the size argument, whether a buffer is passed, the
  // expected result and the size written back. Offering 11 bytes for the 12-byte value gives
  // ERROR_MORE_DATA and reports 12. A null buffer with 0 is a plain size query and succeeds. A
  // real buffer with 0 bytes is too small.
  struct Case {
    DWORD offered;
    bool withBuffer;
    LONG result;
    DWORD reported;
  } cases[] = {{0, false, ERROR_SUCCESS, 12},
               {11, true, ERROR_MORE_DATA, 12},
               {12, true, ERROR_SUCCESS, 12},
               {64, true, ERROR_SUCCESS, 12},
               {0, true, ERROR_MORE_DATA, 12}};
  for (const auto& c : cases) {
    BYTE buffer[64];
    // Filling the buffer with 0xAB lets the check below see whether any byte was written on
    // ERROR_MORE_DATA.
    std::memset(buffer, 0xAB, sizeof buffer);
    DWORD type = 0, bytes = c.offered;
    // The value was set as "v" and is read as "V", so every case also checks that value names
    // match without regard to case.
    EXPECT_EQ(RegQueryValueExW(k, u"V", nullptr, &type, c.withBuffer ? buffer : nullptr, &bytes), c.result);
    EXPECT_EQ(bytes, c.reported);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    if (c.result == ERROR_MORE_DATA) {
      EXPECT_EQ(buffer[0], 0xAB) << "nothing copied on ERROR_MORE_DATA";
    }
  }
  // A missing value reports ERROR_FILE_NOT_FOUND even when a buffer and size are given.
  DWORD bytes = 4;
  DWORD value = 0;
  EXPECT_EQ(RegQueryValueExW(k, u"missing", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &bytes),
            ERROR_FILE_NOT_FOUND);
  RegCloseKey(k);
}

// The key is written through HKEY_LOCAL_MACHINE and read back by kernel path in a different case.
// Both layers therefore see one tree, HKEY_LOCAL_MACHINE maps to \Registry\Machine, key and value
// names match without case, and a REG_DWORD is stored as 4 little-endian bytes.
TEST_F(Registry, KernelAndUserModeShareOneTree) {
  HKEY k = Create(HKEY_LOCAL_MACHINE, u"SYSTEM\\SOFTWARE\\ORVANE\\shared");
  DWORD v = 42;
  RegSetValueExW(k, u"xfermode", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4);
  RegCloseKey(k);
  reg::Key node;
  ASSERT_TRUE(NT_SUCCESS(
      reg::Tree().OpenKey(nullptr, u"\\Registry\\Machine\\System\\Software\\Orvane\\Shared", &node)));
  reg::Value value;
  ASSERT_TRUE(NT_SUCCESS(reg::Tree().QueryValue(node, u"XFERMODE", &value)));
  EXPECT_EQ(value.type, static_cast<ULONG>(REG_DWORD));
  EXPECT_EQ(value.data, (std::vector<UCHAR>{42, 0, 0, 0}));
}

// {A} exists only for the machine, {B} for both with a default value set by the user, and {C} only
// for the user. The merged view lists each name once, and opening {B} through it returns the
// user's value.
TEST_F(Registry, ClassesRootMergesUserOverMachine) {
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\CLSID\\{A}"));
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\CLSID\\{B}"));
  HKEY user = Create(HKEY_CURRENT_USER, u"Software\\Classes\\CLSID\\{B}");
  const char16_t mine[] = u"user";
  RegSetValueExW(user, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(mine), sizeof mine);
  RegCloseKey(user);
  RegCloseKey(Create(HKEY_CURRENT_USER, u"Software\\Classes\\CLSID\\{C}"));

  HKEY clsid = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID", 0, KEY_READ, &clsid), ERROR_SUCCESS);
  std::vector<std::u16string> names;
  WCHAR name[64];
  for (DWORD i = 0; RegEnumKeyW(clsid, i, name, 64) == ERROR_SUCCESS; ++i) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"{A}", u"{B}", u"{C}"}));
  WCHAR text[16] = {};
  DWORD bytes = sizeof text;
  HKEY b = nullptr;
  ASSERT_EQ(RegOpenKeyExW(clsid, u"{B}", 0, KEY_READ, &b), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExW(b, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(text), &bytes),
            ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(text), u"user");
  RegCloseKey(b);
  RegCloseKey(clsid);

  // A new key goes to the machine's classes.
  RegCloseKey(Create(HKEY_CLASSES_ROOT, u"CLSID\\{D}\\InprocServer32"));
  EXPECT_TRUE(Exists(u"\\Registry\\Machine\\Software\\Classes\\CLSID\\{D}\\InprocServer32"));
}

// KEY_WOW64_32KEY sends keys under SOFTWARE into WOW6432Node, and KEY_WOW64_64KEY leaves them in
// place. A key made in the 64-bit view is then not found through the 32-bit view.
TEST_F(Registry, ThirtyTwoBitViewIsRedirected) {
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ORVANE\\x", KEY_ALL_ACCESS | KEY_WOW64_64KEY));
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ORVANE\\y", KEY_ALL_ACCESS | KEY_WOW64_32KEY));
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, u"SYSTEM\\z", KEY_ALL_ACCESS | KEY_WOW64_32KEY));
  EXPECT_TRUE(Exists(u"\\Registry\\Machine\\SOFTWARE\\ORVANE\\x"));
  EXPECT_TRUE(Exists(u"\\Registry\\Machine\\SOFTWARE\\WOW6432Node\\ORVANE\\y"));
  EXPECT_FALSE(Exists(u"\\Registry\\Machine\\SOFTWARE\\ORVANE\\y"));
  EXPECT_TRUE(Exists(u"\\Registry\\Machine\\SYSTEM\\z")) << "only Software is redirected";
  HKEY k = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ORVANE\\x", 0, KEY_READ | KEY_WOW64_32KEY, &k),
            ERROR_FILE_NOT_FOUND);
}

// A process created under another account gets its own HKEY_CURRENT_USER, so a key made by the
// test's own process is not found there.
TEST_F(Registry, CurrentUserIsTheProcessAccount) {
  Process::Options o;
  o.account = platform::win32::MakeAccount(u"registry-other");
  auto other = Process::Create(o);
  RegCloseKey(Create(HKEY_CURRENT_USER, u"Software\\Mine"));
  LONG seen = 0;
  other->Call([&] {
    HKEY k = nullptr;
    seen = RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Mine", 0, KEY_READ, &k);
  });
  EXPECT_EQ(seen, ERROR_FILE_NOT_FOUND);
}

// A KEY_READ handle refuses both writing a value and creating a subkey. Closing the same handle a
// second time reports ERROR_INVALID_HANDLE.
TEST_F(Registry, HandlesKeepTheRightsAskedFor) {
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\R"));
  HKEY readOnly = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\R", 0, KEY_READ, &readOnly), ERROR_SUCCESS);
  DWORD v = 1;
  EXPECT_EQ(RegSetValueExW(readOnly, u"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4),
            ERROR_ACCESS_DENIED);
  HKEY sub = nullptr;
  EXPECT_EQ(RegCreateKeyExW(readOnly, u"sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr),
            ERROR_ACCESS_DENIED);
  RegCloseKey(readOnly);
  EXPECT_EQ(RegCloseKey(readOnly), ERROR_INVALID_HANDLE);
}

// A key with a child cannot be deleted until the child is gone. Deleting an already deleted key
// reports not found.
TEST_F(Registry, DeleteKeyRefusesKeysWithSubkeys) {
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\P\\C"));
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\P"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\P\\C"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\P"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\P"), ERROR_FILE_NOT_FOUND);
  // A subkey path that starts with a backslash is refused as ERROR_INVALID_PARAMETER, even with no
  // output handle.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"\\SOFTWARE", 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);
}

// Each case arms a one-shot request with its filter and subtree flag, makes the change on another
// thread, then polls the event without waiting. LAST_SET fires on a value write. NAME ignores a
// value write but fires on a new subkey. A subtree request sees a value written on a child.
TEST_F(Registry, NotificationsWorkAcrossThreads) {
  HKEY watched = Create(HKEY_CURRENT_USER, u"SOFTWARE\\ORVANE\\ORVANE Vandrel");
  // The event resets itself, so a successful zero-timeout poll consumes the signal and each case
  // starts with the event clear.
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  struct Case {
    DWORD filter;
    BOOL subtree;
    std::function<void()> change;
    bool fires;
  } cases[] = {
      {REG_NOTIFY_CHANGE_LAST_SET, FALSE,
       [] {
         HKEY k = Create(HKEY_CURRENT_USER, u"SOFTWARE\\ORVANE\\ORVANE Vandrel");
         DWORD v = 1;
         RegSetValueExW(k, u"sampling_rate", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4);
         RegCloseKey(k);
       },
       true},
      {REG_NOTIFY_CHANGE_NAME, FALSE,
       [] {
         HKEY k = Create(HKEY_CURRENT_USER, u"SOFTWARE\\ORVANE\\ORVANE Vandrel");
         DWORD v = 2;
         RegSetValueExW(k, u"sampling_rate", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4);
         RegCloseKey(k);
       },
       false},
      {REG_NOTIFY_CHANGE_NAME, FALSE,
       [] { RegCloseKey(Create(HKEY_CURRENT_USER, u"SOFTWARE\\ORVANE\\ORVANE Vandrel\\child")); }, true},
      {REG_NOTIFY_CHANGE_LAST_SET, TRUE,
       [] {
         HKEY k = Create(HKEY_CURRENT_USER, u"SOFTWARE\\ORVANE\\ORVANE Vandrel\\child");
         DWORD v = 3;
         RegSetValueExW(k, u"deep", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4);
         RegCloseKey(k);
       },
       true},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(RegNotifyChangeKeyValue(watched, c.subtree, c.filter, event, TRUE), ERROR_SUCCESS);
    // The thread is joined before the poll, so the change is complete and any notification is set
    // when the event is checked.
    std::thread([&] { c.change(); }).join();
    EXPECT_EQ(WaitForSingleObject(event, 0), c.fires ? WAIT_OBJECT_0 : WAIT_TIMEOUT) << c.filter;
    // One shot: a further change without a new request does not set it again.
    if (c.fires) {
      std::thread([&] { c.change(); }).join();
      EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    }
  }
  // Closing the watched key sets the event of a pending request.
  ASSERT_EQ(RegNotifyChangeKeyValue(watched, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE), ERROR_SUCCESS);
  RegCloseKey(watched);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  CloseHandle(event);
}

}  // namespace
