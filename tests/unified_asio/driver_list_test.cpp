// Which subkeys of the maker's software key become entries of the unified driver's list, under what name,
// and how long names show.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "platform/com/com_runtime.h"
#include "platform/km/registry_tree.h"
#include "tests/unified_asio/host_fixture.h"
#include "unified_asio/driver_list.h"

namespace {

using unified_test::SetDword;
using unified_test::SetText;

// Path of a file that exists, taken from the build, so the server value passes the file check; the
// "server file missing" row swaps in a path that does not exist.
const std::u16string kExisting = platform::win32::Widen(ORVANE_TEST_ASIO_VARIANTS);
// The bulk variant's CLSID in text form; an entry that parses it must hold
// kVariants[kVariantBulk].clsid.
const std::u16string kClsid = kVariants[kVariantBulk].clsidText;

// How Put writes a value: a terminated string, a string written without its terminator (SetText's
// false), the DWORD 7, or no value at all.
enum class Kind { Text, Unterminated, Dword, Absent };
struct Value {
  Kind kind;
  std::u16string text;
};
struct EntryCase {
  const char* what;
  Value clsid;                 // under the driver key
  // The class key is written under this text, so "unparsable clsid" can still register a class
  // under its own unparsable name.
  std::u16string classKey;     // HKCR CLSID\<this>; empty: none
  Value server;                // its InprocServer32 default
  Value description;
  bool listed;
  std::string name;
  // When false, a listed entry must carry GUID_NULL; the "unparsable clsid" row shows that an
  // entry can be listed without a parsed CLSID.
  bool clsidParsed;
};
void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.what; }

void Put(const std::u16string& path, const char16_t* name, const Value& v) {
  switch (v.kind) {
    case Kind::Text:
      SetText(HKEY_LOCAL_MACHINE, path, name, v.text);
      break;
    case Kind::Unterminated:
      SetText(HKEY_LOCAL_MACHINE, path, name, v.text, false);
      break;
    case Kind::Dword:
      SetDword(HKEY_LOCAL_MACHINE, path, name, 7);
      break;
    // Creates or opens the key and writes no value, so the driver key still exists when its clsid
    // value is absent.
    case Kind::Absent: {
      HKEY k = nullptr;
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
      RegCloseKey(k);
      break;
    }
  }
}

class DriverListEntries : public ::testing::TestWithParam<EntryCase> {
 protected:
  // Every row starts from an empty tree with the base keys and is cleared afterwards, so keys
  // never carry over between rows.
  void SetUp() override {
    platform::registry::ResetTree();
    platform::win32::CreateBaseKeys();
  }
  void TearDown() override { platform::registry::ResetTree(); }
};

const Value kGoodClsid{Kind::Text, kClsid};
const Value kGoodServer{Kind::Text, kExisting};
const Value kNoValue{Kind::Absent, u""};

TEST_P(DriverListEntries, QualifyAndAreNamed) {
  const EntryCase& c = GetParam();
  const std::u16string key = u"SOFTWARE\\ORVANE\\Driver Key";
  Put(key, u"clsid", c.clsid);
  // A null name writes the default value of InprocServer32, which is where the server path is
  // looked up.
  if (!c.classKey.empty()) Put(u"SOFTWARE\\Classes\\CLSID\\" + c.classKey + u"\\InprocServer32", nullptr, c.server);
  if (c.description.kind != Kind::Absent) Put(key, u"description", c.description);
  // A setup key beside it never qualifies.
  SetDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ORVANE\\Setup", u"Installed", 1);

  DriverList* list = buildDriverList();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->count, c.listed ? 1u : 0u);
  if (c.listed && list->first) {
    EXPECT_EQ(list->first->position, 0);
    EXPECT_EQ(std::string(list->first->name), c.name);
    EXPECT_EQ(IsEqualGUID(list->first->clsid, kVariants[kVariantBulk].clsid), c.clsidParsed);
    if (!c.clsidParsed) {
      EXPECT_TRUE(IsEqualGUID(list->first->clsid, GUID_NULL));
    }
    // Building the list loads no driver and selects none.
    EXPECT_EQ(list->first->driver, nullptr);
    EXPECT_EQ(list->current, -1);
  }
  destroyDriverList(list);
  // Destroying the list must undo any COM initialisation that building it did.
  EXPECT_EQ(platform::com::ThreadInitCount(), 0) << "COM undone with the list";
}

// A lower-case CLSID is still listed and parsed, so matching the class key ignores case.
const std::u16string kLower = platform::win32::ToLower(kClsid);
INSTANTIATE_TEST_SUITE_P(
    Keys, DriverListEntries,
    ::testing::Values(
        EntryCase{"registered", kGoodClsid, kClsid, kGoodServer, {Kind::Text, u"Shown Name"}, true, "Shown Name", true},
        EntryCase{"clsid in lower case", {Kind::Text, kLower}, kClsid, kGoodServer, kNoValue, true, "Driver Key", true},
        EntryCase{"no clsid value", kNoValue, kClsid, kGoodServer, kNoValue, false, "", false},
        EntryCase{"class not registered", kGoodClsid, u"", kGoodServer, kNoValue, false, "", false},
        EntryCase{"server file missing", kGoodClsid, kClsid, {Kind::Text, u"C:\\Missing\\gone.dll"}, kNoValue, false, "", false},
        EntryCase{"no server value", kGoodClsid, kClsid, kNoValue, kNoValue, false, "", false},
        EntryCase{"server not a string", kGoodClsid, kClsid, {Kind::Dword, u""}, kNoValue, false, "", false},
        EntryCase{"unparsable clsid", {Kind::Text, u"{not-a-clsid}"}, u"{not-a-clsid}", kGoodServer, kNoValue, true,
                  "Driver Key", false},
        EntryCase{"clsid not a string", {Kind::Dword, u""}, kClsid, kGoodServer, kNoValue, false, "", false},
        EntryCase{"clsid stored without terminator", {Kind::Unterminated, kClsid}, kClsid, kGoodServer, kNoValue, true,
                  "Driver Key", true},
        EntryCase{"clsid filling the buffer without terminator", {Kind::Unterminated, std::u16string(256, u'a')},
                  kClsid, kGoodServer, kNoValue, false, "", false},
        EntryCase{"server path filling the buffer without terminator", kGoodClsid, kClsid,
                  {Kind::Unterminated, std::u16string(512, u'p')}, kNoValue, false, "", false},
        EntryCase{"description not a string: the key name", kGoodClsid, kClsid, kGoodServer, {Kind::Dword, u""},
                  true, "Driver Key", true},
        EntryCase{"description without terminator", kGoodClsid, kClsid, kGoodServer, {Kind::Unterminated, u"Plain"},
                  true, "Plain", true},
        EntryCase{"long description cut to 127", kGoodClsid, kClsid, kGoodServer, {Kind::Text, std::u16string(200, u'd')},
                  true, std::string(127, 'd'), true},
        EntryCase{"description filling the buffer: the key name", kGoodClsid, kClsid, kGoodServer,
                  {Kind::Unterminated, std::u16string(256, u'e')}, true, "Driver Key", true}));

// Names of up to 31 characters show whole; from 32 on, 28 characters plus "..." are shown, which
// is also 31 characters.
TEST(DriverDisplayName, LongNamesShowTheirStartAndDots) {
  struct Case {
    size_t length;
    std::string shown;
  } cases[] = {{0, ""},
               {31, std::string(31, 'n')},
               {32, std::string(28, 'n') + "..."},
               {40, std::string(28, 'n') + "..."},
               {127, std::string(28, 'n') + "..."}};
  for (const auto& c : cases) {
    // entry{} zeroes the name, so filling only length bytes leaves a terminator after them.
    DriverListEntry entry{};
    std::memset(entry.name, 'n', c.length);
    char shown[kDriverDisplayChars];
    // Prefilling with 'x' makes a missing terminator or a stray byte appear in the compared
    // string.
    std::memset(shown, 'x', sizeof shown);
    driverDisplayName(entry, shown);
    EXPECT_EQ(std::string(shown), c.shown) << c.length;
  }
}

TEST(DriverListBuild, EntriesFollowEnumerationOrderAndAMissingKeyGivesNone) {
  platform::registry::ResetTree();
  platform::win32::CreateBaseKeys();
  // With no subkeys the list is empty and COM is never initialised.
  DriverList* empty = buildDriverList();
  EXPECT_EQ(empty->count, 0u);
  EXPECT_EQ(platform::com::ThreadInitCount(), 0) << "no COM without entries";
  destroyDriverList(empty);

  // The keys are created in the order B, A, C but listed as A, B, C with positions 0 to 2; the
  // value is spelled CLSID here and clsid above, and both spellings give listed entries.
  for (const char16_t* name : {u"B driver", u"A driver", u"C driver"}) {
    Put(std::u16string(u"SOFTWARE\\ORVANE\\") + name, u"CLSID", kGoodClsid);
  }
  Put(u"SOFTWARE\\Classes\\CLSID\\" + kClsid + u"\\InprocServer32", nullptr, kGoodServer);
  DriverList* list = buildDriverList();
  std::vector<std::pair<LONG, std::string>> entries;
  for (DriverListEntry* e = list->first; e; e = e->next) entries.emplace_back(e->position, e->name);
  EXPECT_EQ(entries, (std::vector<std::pair<LONG, std::string>>{{0, "A driver"}, {1, "B driver"}, {2, "C driver"}}));
  EXPECT_EQ(list->count, 3u);
  // One COM initialisation covers the whole list, not one per entry.
  EXPECT_EQ(platform::com::ThreadInitCount(), 1);
  destroyDriverList(list);
  EXPECT_EQ(platform::com::ThreadInitCount(), 0);
  // Cleared by hand because this test has no fixture.
  platform::registry::ResetTree();
}

}  // namespace
