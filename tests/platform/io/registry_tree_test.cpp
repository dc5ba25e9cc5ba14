/*
 * Tests RegistryTree, an in-memory model of the kernel registry. Keys are addressed by backslash
 * paths, either absolute from a null parent or relative to a Key. Lookup ignores case but keeps
 * the spelling a key was created with; values stay in creation order. Deleting a key makes old Key
 * references fail. Watches are one-shot and take a filter and a subtree flag, and the tree also
 * keeps change counters and last-write times taken from a clock the test can replace. The name
 * comparison helpers and the mapping between Win32 roots and kernel paths are tested too. The
 * fixture gives each TEST_F a fresh tree; looped cases use Reset to empty it in place.
 */
#include "platform/km/registry_tree.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/km/registry_roots.h"

using namespace platform::registry;

namespace {

class RegistryTreeTest : public ::testing::Test {
 protected:
  RegistryTree tree;

  // A failing create is reported with its path but does not stop the test.
  Key Create(std::u16string_view path) {
    Key k;
    EXPECT_EQ(tree.CreateKey(nullptr, path, &k), STATUS_SUCCESS) << std::string(path.begin(), path.end());
    return k;
  }
  // v is stored as its own four bytes in host order; tests read data[0] as the low byte.
  void SetDword(const Key& k, std::u16string_view name, ULONG v) {
    ASSERT_EQ(tree.SetValue(k, name, REG_DWORD, &v, sizeof v), STATUS_SUCCESS);
  }
  // Collects names until EnumerateKey fails, which happens at the first index past the last
  // subkey.
  std::vector<std::u16string> Subkeys(const Key& k) {
    std::vector<std::u16string> names;
    std::u16string n;
    for (ULONG i = 0; NT_SUCCESS(tree.EnumerateKey(k, i, &n)); ++i) names.push_back(n);
    return names;
  }
};

// Every path component matches regardless of case, and the leading separator is optional. An empty
// component (doubled or trailing separator) and a 256-character component are invalid rather than
// merely missing.
TEST_F(RegistryTreeTest, OpenFindsKeysWhateverTheCase) {
  Create(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\UsbAudio");
  struct Case {
    std::u16string path;
    NTSTATUS status;
  } cases[] = {
      {u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\UsbAudio", STATUS_SUCCESS},
      {u"\\REGISTRY\\machine\\SYSTEM\\currentcontrolset\\services\\USBAUDIO", STATUS_SUCCESS},
      {u"Registry\\Machine\\System", STATUS_SUCCESS},  // the leading separator is optional at the root
      {u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\UsbAudio\\Parameters",
       STATUS_OBJECT_NAME_NOT_FOUND},
      {u"\\Registry\\Machine\\Software\\Missing", STATUS_OBJECT_NAME_NOT_FOUND},
      {u"\\Registry\\\\Machine", STATUS_OBJECT_NAME_INVALID},
      {u"\\Registry\\Machine\\", STATUS_OBJECT_NAME_INVALID},
      {u"\\Registry\\" + std::u16string(256, u'x'), STATUS_OBJECT_NAME_INVALID},
  };
  for (const auto& c : cases) {
    Key k;
    EXPECT_EQ(tree.OpenKey(nullptr, c.path, &k), c.status) << std::string(c.path.begin(), c.path.end());
  }
}

// Creating an existing path in different case returns the same Key with created false, and PathOf
// keeps the first spelling. A relative create makes both A and B.
TEST_F(RegistryTreeTest, KeysKeepTheCaseTheyWereCreatedWith) {
  Key k = Create(u"\\Registry\\Machine\\Software\\Orvane");
  Key again;
  bool created = true;
  ASSERT_EQ(tree.CreateKey(nullptr, u"\\registry\\MACHINE\\software\\ORVANE", &again, &created),
            STATUS_SUCCESS);
  EXPECT_FALSE(created);
  EXPECT_EQ(again, k);
  EXPECT_EQ(tree.PathOf(again), u"\\Registry\\Machine\\Software\\Orvane");
  Key rel;
  ASSERT_EQ(tree.CreateKey(k, u"A\\B", &rel, &created), STATUS_SUCCESS);
  EXPECT_TRUE(created);
  EXPECT_EQ(tree.PathOf(rel), u"\\Registry\\Machine\\Software\\Orvane\\A\\B");
  // A relative path must not start with a separator.
  EXPECT_EQ(tree.OpenKey(k, u"\\A", &rel), STATUS_OBJECT_NAME_INVALID);
}

// Names sort by their upper-case form, so "Alpha" (ALPHA) comes before "ALPHA2", a longer name
// with the same start. Index 5 is one past the five children.
TEST_F(RegistryTreeTest, SubkeysEnumerateInNameOrderNotCreationOrder) {
  Key parent = Create(u"\\P");
  for (auto n : {u"zeta", u"Alpha", u"beta", u"ALPHA2", u"Gamma"}) Create(std::u16string(u"\\P\\") + n);
  EXPECT_EQ(Subkeys(parent), (std::vector<std::u16string>{u"Alpha", u"ALPHA2", u"beta", u"Gamma", u"zeta"}));
  std::u16string n;
  EXPECT_EQ(tree.EnumerateKey(parent, 5, &n), STATUS_NO_MORE_ENTRIES);
}

// Values keep insertion order, unlike subkeys, which are enumerated in name order.
TEST_F(RegistryTreeTest, ValuesAreCaseInsensitiveAndKeepCreationOrder) {
  Key k = Create(u"\\K");
  SetDword(k, u"Second", 2);
  SetDword(k, u"first", 1);
  SetDword(k, u"", 0);
  SetDword(k, u"SECOND", 22);  // overwrites in place, keeps the first spelling
  Value v;
  ASSERT_EQ(tree.QueryValue(k, u"second", &v), STATUS_SUCCESS);
  EXPECT_EQ(v.name, u"Second");
  ASSERT_EQ(v.data.size(), 4u);
  EXPECT_EQ(v.data[0], 22);
  std::vector<std::u16string> order;
  for (ULONG i = 0; NT_SUCCESS(tree.EnumerateValue(k, i, &v)); ++i) order.push_back(v.name);
  EXPECT_EQ(order, (std::vector<std::u16string>{u"Second", u"first", u""}));

  ASSERT_EQ(tree.DeleteValue(k, u"FIRST"), STATUS_SUCCESS);
  EXPECT_EQ(tree.DeleteValue(k, u"first"), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(tree.QueryValue(k, u"first", &v), STATUS_OBJECT_NAME_NOT_FOUND);

  // A value may change its type; zero-length data is a value too.
  ASSERT_EQ(tree.SetValue(k, u"Second", REG_BINARY, nullptr, 0), STATUS_SUCCESS);
  ASSERT_EQ(tree.QueryValue(k, u"Second", &v), STATUS_SUCCESS);
  EXPECT_EQ(v.type, REG_BINARY);
  EXPECT_TRUE(v.data.empty());

  // Two values remain: "Second" (REG_BINARY, 0 bytes) and "" (4 bytes). The longest name is
  // "Second" with 6 characters, and the largest data is the 4-byte DWORD, even though "Second" now
  // has no data.
  KeyInfo info;
  ASSERT_EQ(tree.QueryKey(k, &info), STATUS_SUCCESS);
  EXPECT_EQ(info.values, 2u);
  EXPECT_EQ(info.maxValueNameChars, 6u);
  EXPECT_EQ(info.maxValueDataBytes, 4u);
}

// DeleteKey refuses a key that has subkeys, and it refuses the root. DeleteTree removes B and C
// but leaves their parent A.
TEST_F(RegistryTreeTest, DeleteKeyRefusesSubkeysAndDeleteTreeTakesEverything) {
  Key a = Create(u"\\A");
  Key b = Create(u"\\A\\B");
  Key c = Create(u"\\A\\B\\C");
  SetDword(c, u"v", 1);
  EXPECT_EQ(tree.DeleteKey(a), STATUS_CANNOT_DELETE);
  EXPECT_EQ(tree.DeleteKey(tree.Root()), STATUS_CANNOT_DELETE);
  ASSERT_EQ(tree.DeleteTree(b), STATUS_SUCCESS);
  EXPECT_FALSE(tree.IsDeleted(a));
  EXPECT_TRUE(tree.IsDeleted(b));
  EXPECT_TRUE(tree.IsDeleted(c));
  // A reference to a deleted key fails every operation, as an open handle to one does.
  Value v;
  Key sub;
  ULONG one = 1;
  EXPECT_EQ(tree.QueryValue(c, u"v", &v), STATUS_KEY_DELETED);
  EXPECT_EQ(tree.SetValue(c, u"v", REG_DWORD, &one, 4), STATUS_KEY_DELETED);
  EXPECT_EQ(tree.CreateKey(c, u"D", &sub), STATUS_KEY_DELETED);
  EXPECT_EQ(tree.DeleteKey(c), STATUS_KEY_DELETED);
  EXPECT_EQ(tree.PathOf(c), u"");
  // Creating the path again gives a new, empty key; the old reference stays deleted.
  Key c2 = Create(u"\\A\\B\\C");
  // The recreated key is a different Key even though its path is the same.
  EXPECT_NE(c2, c);
  EXPECT_EQ(tree.QueryValue(c2, u"v", &v), STATUS_OBJECT_NAME_NOT_FOUND);
  ASSERT_EQ(tree.DeleteKey(c2), STATUS_SUCCESS);
  // B survives; C was removed by DeleteKey(c2), so B has no subkeys.
  EXPECT_EQ(Subkeys(Create(u"\\A\\B")), std::vector<std::u16string>{});
}

// REG_NOTIFY_CHANGE_LAST_SET matches value sets, and REG_NOTIFY_CHANGE_NAME matches subkeys being
// created or deleted. The subtree flag extends matching to descendants. Deleting the watched key
// fires whatever the filter is. Each action runs twice, so a count of exactly 1 shows the watch
// was gone after it fired.
TEST_F(RegistryTreeTest, WatchesFireOnceOnMatchingChanges) {
  enum Action { kSetOwnValue, kSetChildValue, kCreateChild, kCreateGrandchild, kDeleteChild, kDeleteWatched };
  struct Case {
    const char* what;
    bool subtree;
    ULONG filter;
    Action action;
    bool fires;
  } cases[] = {
      {"own value, last-set filter", false, REG_NOTIFY_CHANGE_LAST_SET, kSetOwnValue, true},
      {"own value, name filter only", false, REG_NOTIFY_CHANGE_NAME, kSetOwnValue, false},
      {"child value, not subtree", false, REG_NOTIFY_CHANGE_LAST_SET, kSetChildValue, false},
      {"child value, subtree", true, REG_NOTIFY_CHANGE_LAST_SET, kSetChildValue, true},
      {"new child, name filter", false, REG_NOTIFY_CHANGE_NAME, kCreateChild, true},
      {"new child, last-set only", false, REG_NOTIFY_CHANGE_LAST_SET, kCreateChild, false},
      {"new grandchild, not subtree", false, REG_NOTIFY_CHANGE_NAME, kCreateGrandchild, false},
      {"new grandchild, subtree", true, REG_NOTIFY_CHANGE_NAME, kCreateGrandchild, true},
      {"child deleted", false, REG_NOTIFY_CHANGE_NAME, kDeleteChild, true},
      {"watched key deleted, any filter", false, REG_NOTIFY_CHANGE_LAST_SET, kDeleteWatched, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Reset makes every case start with only \W and \W\Child, and it does not fire watches left
    // from the previous case.
    tree.Reset();
    Key w = Create(u"\\W");
    Key child = Create(u"\\W\\Child");
    int fired = 0;
    tree.Watch(w, c.subtree, c.filter, [&] { ++fired; });
    for (int round = 0; round < 2; ++round) {  // a watch is one-shot: the second change finds it gone
      Key k;
      switch (c.action) {
        case kSetOwnValue:
          SetDword(w, u"v", 1);
          break;
        case kSetChildValue:
          SetDword(child, u"v", 1);
          break;
        case kCreateChild:
          // Round 1 uses a new name; creating "New" again would find the existing key and change
          // nothing.
          tree.CreateKey(w, round ? u"New2" : u"New", &k);
          break;
        case kCreateGrandchild:
          tree.CreateKey(child, round ? u"G2" : u"G", &k);
          break;
        case kDeleteChild:
          tree.DeleteTree(child);
          // Child is recreated so that round 1 deletes an existing key again.
          child = Create(u"\\W\\Child");
          break;
        case kDeleteWatched:
          tree.DeleteTree(w);
          // w now refers to the new \W; the watch was on the old key, which is deleted.
          w = Create(u"\\W");
          child = Create(u"\\W\\Child");
          break;
      }
    }
    EXPECT_EQ(fired, c.fires ? 1 : 0);
  }
}

// The callback can query the tree and arm a new watch from inside itself. Each firing re-arms
// before the next SetDword, so three sets give three firings, and the value seen is the one just
// stored.
TEST_F(RegistryTreeTest, WatchCallbackMayUseTheTreeAndRearm) {
  Key w = Create(u"\\W");
  std::vector<ULONG> seen;
  std::function<void()> arm = [&] {
    tree.Watch(w, false, REG_NOTIFY_CHANGE_LAST_SET, [&] {
      Value v;
      // data[0] is the DWORD's low byte, which equals i for 1 to 3.
      if (NT_SUCCESS(tree.QueryValue(w, u"v", &v))) seen.push_back(v.data[0]);
      arm();  // as RegNotifyChangeKeyValue is called again by a watcher thread
    });
  };
  arm();
  for (ULONG i = 1; i <= 3; ++i) SetDword(w, u"v", i);
  EXPECT_EQ(seen, (std::vector<ULONG>{1, 2, 3}));
}

// CancelWatch returns true only while the watch is still armed, so the second cancel returns
// false. A watch placed on a key that is already deleted fires inside the Watch call, so fired is
// 1 with no further change.
TEST_F(RegistryTreeTest, CancelledWatchDoesNotFireAndDeletedKeyWatchFiresAtOnce) {
  Key w = Create(u"\\W");
  int fired = 0;
  WatchId id = tree.Watch(w, true, REG_NOTIFY_CHANGE_LAST_SET, [&] { ++fired; });
  EXPECT_TRUE(tree.CancelWatch(id));
  EXPECT_FALSE(tree.CancelWatch(id));
  SetDword(w, u"v", 1);
  EXPECT_EQ(fired, 0);
  tree.DeleteKey(w);
  tree.Watch(w, false, REG_NOTIFY_CHANGE_LAST_SET, [&] { ++fired; });
  EXPECT_EQ(fired, 1);
}

// The count with false covers changes to the key itself; the count with true also covers its
// descendants. Two values set on B add 2 to A's subtree count and nothing to its own count; one
// value on A adds 1 to its own count.
TEST_F(RegistryTreeTest, ChangeCountsSeparateOwnAndSubtreeChanges) {
  Key a = Create(u"\\A");
  Key b = Create(u"\\A\\B");
  auto ownA = tree.ChangeCount(a, false), subA = tree.ChangeCount(a, true);
  SetDword(b, u"x", 1);
  SetDword(b, u"y", 1);
  EXPECT_EQ(tree.ChangeCount(a, false), ownA);
  EXPECT_EQ(tree.ChangeCount(a, true), subA + 2);
  SetDword(a, u"x", 1);
  EXPECT_EQ(tree.ChangeCount(a, false), ownA + 1);
}

// The replaced clock makes times exact: the key is created at 1000, a value set at 2000 gives
// 2000, and creating a child at 3000 gives the parent 3000.
TEST_F(RegistryTreeTest, LastWriteTimeFollowsChangesOfTheKey) {
  LONGLONG now = 1000;
  tree.SetTimeSource([&] { return now; });
  Key k = Create(u"\\K");
  now = 2000;
  SetDword(k, u"v", 1);
  KeyInfo info;
  ASSERT_EQ(tree.QueryKey(k, &info), STATUS_SUCCESS);
  EXPECT_EQ(info.lastWriteTime, 2000);
  now = 3000;
  Key child = Create(u"\\K\\C");  // a new subkey changes its parent
  ASSERT_EQ(tree.QueryKey(k, &info), STATUS_SUCCESS);
  EXPECT_EQ(info.lastWriteTime, 3000);
}

// The watch covers both filters over the whole subtree, yet Reset deletes the key and empties the
// root without firing it.
TEST_F(RegistryTreeTest, ResetEmptiesTheTreeWithoutFiringWatches) {
  Key k = Create(u"\\Registry\\Machine\\Software");
  int fired = 0;
  tree.Watch(k, true, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET, [&] { ++fired; });
  tree.Reset();
  EXPECT_TRUE(tree.IsDeleted(k));
  EXPECT_EQ(fired, 0);
  EXPECT_EQ(Subkeys(tree.Root()), std::vector<std::u16string>{});
}

// A name of kMaxValueNameChars characters is accepted and one character more is refused. A null
// data pointer with a nonzero length is also refused, while null with length 0 succeeds, as shown
// earlier.
TEST_F(RegistryTreeTest, ValueNameLengthIsBounded) {
  Key k = Create(u"\\K");
  ULONG v = 1;
  EXPECT_EQ(tree.SetValue(k, std::u16string(kMaxValueNameChars, u'n'), REG_DWORD, &v, 4), STATUS_SUCCESS);
  EXPECT_EQ(tree.SetValue(k, std::u16string(kMaxValueNameChars + 1, u'n'), REG_DWORD, &v, 4),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(tree.SetValue(k, u"n", REG_DWORD, nullptr, 4), STATUS_INVALID_PARAMETER);
}

// Case folding covers accented Latin and Cyrillic letters as well as ASCII. Names of different
// lengths are never equal, and a name sorts before any longer name that starts with it.
TEST(RegistryNames, CaseFoldingCoversMoreThanAscii) {
  struct Case {
    std::u16string_view a, b;
    bool equal;
  } cases[] = {
      {u"Parameters", u"PARAMETERS", true},
      {u"\u00e9t\u00e9", u"\u00c9T\u00c9", true},
      {u"\u0434\u0430", u"\u0414\u0410", true},
      {u"a", u"b", false},
      {u"ab", u"a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(NamesEqual(c.a, c.b), c.equal);
  // Names are ordered by their upper-case form, so '_' (0x5F) sorts after every letter.
  EXPECT_GT(CompareNames(u"_x", u"a"), 0);
  EXPECT_LT(CompareNames(u"a", u"ab"), 0);
}

// Long and short root names are accepted in any case. HKCR maps under Machine\Software\Classes,
// and HKCU maps to UserKeyPath of the given user argument. An unknown root, or a known root with
// extra letters, is refused. A kernel path needs a known root component after \Registry.
TEST(RegistryRoots, Win32RootsMapOntoTheKernelTree) {
  struct Case {
    std::u16string_view win32;
    std::u16string kernel;
  } cases[] = {
      {u"HKEY_LOCAL_MACHINE\\Software\\X", u"\\Registry\\Machine\\Software\\X"},
      {u"hklm\\Software", u"\\Registry\\Machine\\Software"},
      {u"HKEY_USERS", u"\\Registry\\User"},
      {u"HKEY_CLASSES_ROOT\\CLSID", u"\\Registry\\Machine\\Software\\Classes\\CLSID"},
      {u"HKEY_CURRENT_USER\\Software", UserKeyPath(u"S-1-5-21-7") + u"\\Software"},
      {u"HKCU", UserKeyPath(u"S-1-5-21-7")},
  };
  for (const auto& c : cases) {
    std::u16string out;
    ASSERT_TRUE(KernelPathFromWin32(c.win32, &out, u"S-1-5-21-7"));
    EXPECT_EQ(out, c.kernel);
  }
  std::u16string out;
  EXPECT_FALSE(KernelPathFromWin32(u"HKEY_NOWHERE\\X", &out));
  EXPECT_FALSE(KernelPathFromWin32(u"HKEY_LOCAL_MACHINEX\\X", &out));
  ASSERT_TRUE(Win32PathFromKernel(u"\\Registry\\User\\S-1\\Software", &out));
  EXPECT_EQ(out, u"HKEY_USERS\\S-1\\Software");
  EXPECT_FALSE(Win32PathFromKernel(u"\\Registry\\MachineX\\A", &out));
  EXPECT_FALSE(Win32PathFromKernel(u"\\Registry", &out));
}

// 800 one-shot LAST_SET watches with subtree scope are armed before the threads start. i%26 picks
// the key and i/26 picks the value name (a to h), so each of the 200 sets per thread adds a
// distinct value and fires one watch. Creating keys doesn't fire them, because the filter has no
// NAME bit.
TEST(RegistryTreeConcurrency, ThreadsCreateSetAndWatchWithoutLosingChanges) {
  RegistryTree tree;
  Key shared;
  ASSERT_EQ(tree.CreateKey(nullptr, u"\\Shared", &shared), STATUS_SUCCESS);
  std::atomic<int> fired{0};
  constexpr int kThreads = 4, kPerThread = 200;
  for (int i = 0; i < kThreads * kPerThread; ++i)
    tree.Watch(shared, true, REG_NOTIFY_CHANGE_LAST_SET, [&] { fired++; });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        Key k;
        std::u16string name =
            u"T" + std::u16string(1, char16_t(u'0' + t)) + u"\\" + std::u16string(1, char16_t(u'A' + i % 26));
        ASSERT_EQ(tree.CreateKey(shared, name, &k), STATUS_SUCCESS);
        ULONG v = static_cast<ULONG>(i);
        ASSERT_EQ(tree.SetValue(k, u"v" + std::u16string(1, char16_t(u'a' + i / 26)), REG_DWORD, &v, 4),
                  STATUS_SUCCESS);
        Value out;
        ASSERT_EQ(tree.QueryValue(k, u"v" + std::u16string(1, char16_t(u'a' + i / 26)), &out),
                  STATUS_SUCCESS);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Every value set fired exactly one of the armed one-shot watches.
  EXPECT_EQ(fired.load(), kThreads * kPerThread);
  // Per thread, 200 value sets and 26 letter keys created under T<t> count only in the subtree:
  // 4*(200+26) = 904. Creating T<t> changes \Shared itself, so it counts in both totals and
  // cancels out.
  EXPECT_EQ(tree.ChangeCount(shared, true) - tree.ChangeCount(shared, false),
            static_cast<std::uint64_t>(kThreads * kPerThread + kThreads * 26));
}

}  // namespace
