// The per-user settings store: defaults on first use, typed reads that refuse wrong types and sizes and
// leave an empty value behind, round trips, and the machine-wide transfer mode whose key user mode never
// creates.
#include "asio/common/settings_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "include/settings_keys.h"
#include "platform/km/registry_tree.h"
#include "platform/km/verifier_gtest.h"

namespace {

class SettingsStore : public ::testing::Test {
 protected:
  // The registry tree is reset before and after every test, so each test starts with no settings
  // key and leaves none behind.
  void SetUp() override { platform::registry::ResetTree(); }
  void TearDown() override { platform::registry::ResetTree(); }

  static bool SettingsKeyExists() {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kUserSettingsKey, 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
  }
  // Store writes a raw value with any type and size, bypassing the store's type checks. A failed
  // ASSERT here ends only this helper, not the calling test.
  static void Store(const char16_t* name, DWORD type, const void* data, DWORD bytes) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kUserSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                              nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(k, name, 0, type, static_cast<const BYTE*>(data), bytes), ERROR_SUCCESS);
    RegCloseKey(k);
  }
  // Stored returns the raw bytes of a value and reports its type through `type`. It returns an
  // empty vector when the key or value is missing, and trims the 2048-byte buffer to the size
  // actually stored.
  static std::vector<BYTE> Stored(const char16_t* name, DWORD* type) {
    HKEY k = nullptr;
    std::vector<BYTE> data(2048);
    DWORD bytes = static_cast<DWORD>(data.size());
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kUserSettingsKey, 0, KEY_READ, &k) != ERROR_SUCCESS) return {};
    LONG e = RegQueryValueExW(k, name, nullptr, type, data.data(), &bytes);
    RegCloseKey(k);
    if (e != ERROR_SUCCESS) return {};
    data.resize(bytes);
    return data;
  }

  CmnRegUtil store;
};

TEST_F(SettingsStore, FirstReadWritesTheDefaults) {
  // The first typed read creates the key and writes every default. The defaults include a
  // transfer-mode DWORD of 0 in the user key, and a selected id stored as 256 zero bytes (128
  // UTF-16 units).
  EXPECT_EQ(store.getSamplingRate(), 44100u);
  EXPECT_EQ(store.getBufferSizeIndex(), 7u);
  DWORD type = 0;
  auto mode = Stored(kTransferModeValue, &type);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(mode, (std::vector<BYTE>{0, 0, 0, 0}));
  auto selected = Stored(kSelectedValue, &type);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(selected, std::vector<BYTE>(256, 0));
  // The empty default fits the record, so it reads back as the empty text.
  WCHAR id[kSelectedIdBufferChars];
  // The buffer is filled with 'x' first so the expectation below proves a terminator was actually
  // written.
  std::fill(std::begin(id), std::end(id), u'x');
  EXPECT_EQ(store.getSelected(id, kSelectedIdBufferChars), 0);
  EXPECT_EQ(id[0], 0);
  // Defaults are written once: a changed value survives the next read.
  ASSERT_EQ(store.setSamplingRate(96000), 0);
  // createDefaults returns 0 and does not overwrite existing values, so the 96000 written just
  // before it survives.
  EXPECT_EQ(store.createDefaults(), 0);
  EXPECT_EQ(store.getSamplingRate(), 96000u);
}

TEST_F(SettingsStore, ArgumentsAreCheckedBeforeTheRegistry) {
  DWORD value = 0xAAAAAAAA;
  WORD small = 0xBBBB;
  struct Case {
    int id;
    void* buffer;
    DWORD length;
    int result;
  } cases[] = {{-1, &value, 4, -1}, {1, nullptr, 4, -1}, {1, &value, 0, -1}, {2, &small, 2, -1}};
  for (const auto& c : cases) EXPECT_EQ(store.getValue(c.id, c.buffer, c.length), c.result) << c.id;
  EXPECT_FALSE(SettingsKeyExists()) << "refused reads do not touch the registry";
  // An id outside the table reads nothing.
  EXPECT_EQ(store.getValue(9, &value, 4), 0);
  EXPECT_EQ(value, 0xAAAAAAAAu);
  EXPECT_EQ(store.setValue(9, &value, 4), 0);
  DWORD type = 0;
  EXPECT_TRUE(Stored(u"", &type).empty());
}

// Each case pairs a raw registry value (name, type and bytes) with the store id that reads it. In
// these cases id 1 is the buffer-size index, 2 the sampling rate and 3 the selected id.
struct WrongValueCase {
  const char16_t* name;
  DWORD type;
  std::vector<BYTE> data;
  int id;
};
// PrintTo lets gtest show each parameter by name, type and byte count in failure messages.
void PrintTo(const WrongValueCase& c, std::ostream* os) {
  *os << platform::win32::Narrow(c.name) << " type " << c.type << " " << c.data.size() << " bytes";
}

class WrongValueTest : public SettingsStore, public ::testing::WithParamInterface<WrongValueCase> {};

TEST_P(WrongValueTest, IsRefusedAndLeavesAnEmptyValue) {
  const auto& c = GetParam();
  Store(c.name, c.type, c.data.data(), static_cast<DWORD>(c.data.size()));
  // The buffer holds kSelectedIdBufferChars * 2 bytes of 0x5A, enough for the largest record.
  // Every byte up to the record's size is expected to be zeroed after the refusal.
  std::vector<BYTE> buffer(kSelectedIdBufferChars * 2, 0x5A);
  // -4 is the result for a stored value that exists but has the wrong type or size.
  EXPECT_EQ(store.getValue(c.id, buffer.data(), static_cast<DWORD>(buffer.size())), -4);
  const UserSettingRecord* r = CmnRegUtil::findRecord(c.id);
  for (DWORD i = 0; i < r->size; ++i) ASSERT_EQ(buffer[i], 0) << "byte " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Values, WrongValueTest,
    ::testing::Values(WrongValueCase{u"sampling_rate", REG_SZ, {'4', 0, '8', 0, 0, 0}, 2},
                      WrongValueCase{u"sampling_rate", REG_DWORD, {0x80, 0xBB}, 2},
                      WrongValueCase{u"sampling_rate", REG_DWORD, {0x80, 0xBB, 0, 0, 0, 0, 0, 0}, 2},
                      WrongValueCase{u"buffer_size_index", REG_BINARY, {7, 0, 0, 0}, 1},
                      WrongValueCase{u"selected", REG_DWORD, {1, 0, 0, 0}, 3},
                      WrongValueCase{u"selected", REG_SZ, std::vector<BYTE>(kSelectedIdMaxChars * 2 + 2, 'a'),
                                     3}));

TEST_F(SettingsStore, NumberReadersGiveZeroForUnreadableValues) {
  // The 12 bytes cover the 5 characters of "44100" plus a terminator, all stored as REG_SZ. The
  // number getter reports such an unreadable value as 0 rather than an error code.
  Store(u"sampling_rate", REG_SZ, u"44100", 12);
  EXPECT_EQ(store.getSamplingRate(), 0u);
}

TEST_F(SettingsStore, ValuesRoundTrip) {
  // Typed writes never create the key, so a read is needed first to create it along with the
  // defaults.
  store.getSamplingRate();  // creates the key
  // The test rates run from 32000 up to 2822400, the latter being 64 × 44100.
  for (DWORD rate : {32000u, 2822400u, 768000u}) {
    ASSERT_EQ(store.setSamplingRate(rate), 0);
    EXPECT_EQ(store.getSamplingRate(), rate);
  }
  for (DWORD index : {0u, 31u}) {
    ASSERT_EQ(store.setBufferSizeIndex(index), 0);
    EXPECT_EQ(store.getBufferSizeIndex(), index);
  }
  struct Case {
    std::u16string id;
    int result;
  } cases[] = {{u"USB\\VID_1234&PID_5678\\SN0001", 0},
               {std::u16string(kSelectedIdMaxChars, u'I'), 0},
               {std::u16string(kSelectedIdMaxChars + 1, u'J'), -1},
               {u"", -1}};
  std::u16string last;
  for (const auto& c : cases) {
    EXPECT_EQ(store.setSelected(c.id.c_str()), c.result) << c.id.size();
    if (c.result == 0) last = c.id;
    WCHAR read[kSelectedIdBufferChars];
    std::fill(std::begin(read), std::end(read), u'x');
    ASSERT_EQ(store.getSelected(read, kSelectedIdBufferChars), 0);
    EXPECT_EQ(std::u16string(read), last) << "a refused write keeps the stored value";
  }
  DWORD type = 0;
  // The final stored id is the kSelectedIdMaxChars-unit string, and it is expected to occupy
  // exactly twice that many bytes.
  EXPECT_EQ(Stored(kSelectedValue, &type).size(), last.size() * 2) << "written without its terminator";
}

TEST_F(SettingsStore, TextsAreTerminatedInsideTheCallersBuffer) {
  // Stored without a terminator, filling the record: the read still ends inside the buffer.
  std::u16string full(kSelectedIdMaxChars, u'Z');
  Store(u"selected", REG_SZ, full.data(), static_cast<DWORD>(full.size() * 2));
  // The buffer has 8 extra 'x' units past the size passed to the store, so any write past the
  // stated length shows up.
  std::vector<WCHAR> read(kSelectedIdBufferChars + 8, u'x');
  ASSERT_EQ(store.getSelected(read.data(), kSelectedIdBufferChars), 0);
  EXPECT_EQ(std::u16string(read.data()), full);
  EXPECT_EQ(read[kSelectedIdBufferChars], u'x') << "nothing written past the buffer";
  // A buffer smaller than the record is refused and emptied.
  EXPECT_EQ(store.getSelected(read.data(), 128), -1);
  EXPECT_EQ(read[0], 0);
}

TEST_F(SettingsStore, WritesDoNotCreateTheKey) {
  // -2 is returned when the settings key is absent. The write does not create the key.
  EXPECT_EQ(store.setSamplingRate(48000), -2);
  EXPECT_FALSE(SettingsKeyExists());
}

// A subclass overriding setValue sees every typed write.
class CountingStore : public CmnRegUtil {
 public:
  // This override counts every id that reaches the virtual setter before passing the call on to
  // the base class.
  int setValue(int id, const void* data, DWORD length) override {
    ids.push_back(id);
    return CmnRegUtil::setValue(id, data, length);
  }
  std::vector<int> ids;
};

TEST_F(SettingsStore, TypedWritersGoThroughTheOverridableSetter) {
  CountingStore counting;
  counting.getSamplingRate();
  counting.setBufferSizeIndex(3);
  counting.setSamplingRate(48000);
  counting.setSelected(u"dev");
  // Exactly three ids are recorded, in call order. So the earlier default-writing read made no
  // calls through the overridden setter, and each typed setter made one.
  EXPECT_EQ(counting.ids, (std::vector<int>{1, 2, 3}));
}

TEST_F(SettingsStore, TransferModeKeyIsNeverCreated) {
  // The transfer mode lives under HKEY_LOCAL_MACHINE. Writing it without the key is silently
  // ignored, and reading it then gives 0.
  writeTransferMode(3);
  HKEY k = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kTransferModeKey, 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(readTransferMode(), 0u);

  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kTransferModeKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                            nullptr),
            ERROR_SUCCESS);
  writeTransferMode(3);
  EXPECT_EQ(readTransferMode(), 3u);
  // The 4 bytes hold "4" plus its terminator as REG_SZ. Reading a string-typed value yields 0
  // rather than the digit.
  RegSetValueExW(k, kTransferModeValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(u"4"), 4);
  EXPECT_EQ(readTransferMode(), 0u) << "a value of the wrong type reads as 0";
  RegCloseKey(k);
}

}  // namespace
