// The bulk ASIO driver's settings: its own defaults on first use (with "bit_depth" in record 4), an
// instance ID as long as the panel stores reads back whole, the comparison stays inside its buffer, and
// the event set is all or nothing.
#include "asio/bulk/blk_settings.h"

#include <gtest/gtest.h>

#include <string>

#include "include/named_objects.h"
#include "include/settings_keys.h"
#include "platform/km/registry_tree.h"
#include "platform/km/verifier_gtest.h"

namespace {

// Each test starts and ends with an empty registry tree, so the defaults one test writes on first
// use never reach the next one; `store` is a fresh CBlkRegUtil for every test.
class BulkSettings : public ::testing::Test {
 protected:
  void SetUp() override { platform::registry::ResetTree(); }
  void TearDown() override { platform::registry::ResetTree(); }
  CBlkRegUtil store;
};

// The user settings key does not exist yet, so the first getValue must write the bulk defaults and
// return 0 with them: index 7 for the buffer size, 44100 Hz and 16 bits.
TEST_F(BulkSettings, FirstUseWritesTheBulkDefaults) {
  const struct {
    int id;
    DWORD value;
  } cases[] = {{kSettingBufferSizeIndex, 7}, {kSettingSamplingRate, 44100}, {kSettingBitDepth, 16}};
  for (const auto& c : cases) {
    DWORD value = 0;
    EXPECT_EQ(store.getValue(c.id, &value, sizeof value), 0) << c.id;
    EXPECT_EQ(value, c.value) << c.id;
  }
  // Querying with no data buffer asks only for the size, so a failure here means the defaults left
  // no transfer mode value in the key.
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kUserSettingsKey, 0, KEY_READ, &k), ERROR_SUCCESS);
  DWORD bytes = 0;
  EXPECT_NE(RegQueryValueExW(k, kTransferModeValue, nullptr, nullptr, nullptr, &bytes), ERROR_SUCCESS)
      << "the bulk table has no transfer mode";
  RegCloseKey(k);
}

TEST_F(BulkSettings, LongestInstanceIdReadsBackWhole) {
  ASSERT_TRUE(store.createDefaults());
  std::u16string id(kSelectedIdMaxChars, u'X');
  id[0] = u'U';
  ASSERT_EQ(store.setValue(kSettingSelected, id.c_str(), static_cast<DWORD>(id.size() * 2)), 0);
  // Zero-filled, so std::u16string(back) below finds a terminator inside the array even if
  // getValue writes only the characters.
  WCHAR back[kSelectedIdBufferChars] = {};
  ASSERT_EQ(store.getValue(kSettingSelected, back, sizeof back), 0);
  EXPECT_EQ(std::u16string(back), id);
  EXPECT_EQ(store.compareValue(kSettingSelected, id.c_str(), static_cast<DWORD>(id.size() * 2)), 0);
}

// compareValue answers 0 for an equal stored value, 1 for a different one, and -1 when the id is
// unknown or the stored value cannot be read.
TEST_F(BulkSettings, CompareValueCases) {
  const DWORD rate = 48000;
  ASSERT_TRUE(store.createDefaults());
  ASSERT_EQ(store.setValue(kSettingSamplingRate, &rate, sizeof rate), 0);
  const DWORD other = 44100;
  std::string huge(4096, 'x');
  EXPECT_EQ(store.compareValue(kSettingSamplingRate, &rate, sizeof rate), 0);
  EXPECT_EQ(store.compareValue(kSettingSamplingRate, &other, sizeof other), 1);
  // Longer than the record: different, and nothing is read past the buffer.
  EXPECT_EQ(store.compareValue(kSettingSelected, huge.data(), static_cast<DWORD>(huge.size())), 1);
  EXPECT_EQ(store.compareValue(99, &rate, sizeof rate), -1);
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kUserSettingsKey, 0, KEY_WRITE, &k), ERROR_SUCCESS);
  // Four bytes are the one character "x" and its terminator, stored as REG_SZ, so the DWORD
  // setting now has the wrong type.
  RegSetValueExW(k, u"sampling_rate", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"x"), 4);
  RegCloseKey(k);
  EXPECT_EQ(store.compareValue(kSettingSamplingRate, &rate, sizeof rate), -1) << "wrong type: unreadable";
  // A sampling rate that cannot be read comes back as 0, not as the 48000 stored before.
  EXPECT_EQ(store.getSamplingRate(), 0u);
}

// Before create() the set has no handles and cannot signal; after close() none of its named events
// can be opened any more.
TEST(BulkEvents, CreatedTogetherWithTheirNamesAndClosedTogether) {
  BlkEventSet set;
  HANDLE l, c, q;
  EXPECT_FALSE(set.getSettingsHandles(&l, &c, &q));
  EXPECT_FALSE(set.setStreaming(true));
  ASSERT_TRUE(set.create());
  ASSERT_TRUE(set.getSettingsHandles(&l, &c, &q));
  EXPECT_TRUE(set.setStreaming(true));
  // Opening by name, as another process would, shows the streaming event exists under that name
  // and follows setStreaming.
  HANDLE streaming = OpenEventW(SYNCHRONIZE, FALSE, kBulkStreamingEventName);
  ASSERT_NE(streaming, nullptr);
  EXPECT_EQ(WaitForSingleObject(streaming, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(set.setStreaming(false));
  EXPECT_EQ(WaitForSingleObject(streaming, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  CloseHandle(streaming);
  HANDLE changed = OpenEventW(EVENT_MODIFY_STATE, FALSE, kBulkSettingsChangedEventName);
  ASSERT_NE(changed, nullptr);
  CloseHandle(changed);
  set.close();
  EXPECT_FALSE(set.getSettingsHandles(&l, &c, &q));
  EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, kBulkSettingsListenerEventName), nullptr);
}

}  // namespace
