// The per-user settings table: each record names one value under kUserSettingsKey with its type, the
// largest data it may hold and the default written when the key is first created.
#pragma once

#include <cstdint>

// Value types, Windows' numbering.
inline constexpr std::uint32_t kSettingTypeSz = 1;     // REG_SZ
inline constexpr std::uint32_t kSettingTypeDword = 4;  // REG_DWORD

// Longest device instance ID kept as "selected", and the buffer that holds it with a terminator.
inline constexpr std::uint32_t kSelectedIdMaxChars = 260;
inline constexpr std::uint32_t kSelectedIdBufferChars = kSelectedIdMaxChars + 1;

enum UserSettingId : std::uint32_t {
  kSettingDefault = 0,
  kSettingBufferSizeIndex = 1,
  kSettingSamplingRate = 2,
  kSettingSelected = 3,
  // Id 4 is the last record of each ASIO driver's own table: "xfermode" in the isochronous driver's (the
  // panel's transfer mode), "bit_depth" in the bulk driver's. Both tables live under the one settings key,
  // but the values have different names, so neither driver reads or overwrites the other's record 4.
  kSettingTransferMode = 4,
  kSettingBitDepth = 4,
};

struct UserSettingRecord {
  std::uint32_t id;
  char16_t name[128];
  std::uint32_t type;
  // Bytes a reader's buffer must offer. A text record keeps its last character for the terminator every
  // read adds, so it stores at most size - 2 bytes.
  std::uint32_t size;
  std::uint32_t flag;
};

// Searched by id in table order.
inline constexpr UserSettingRecord UserSettingsTable[] = {
    {kSettingDefault, u"", kSettingTypeSz, 128, 1},
    {kSettingBufferSizeIndex, u"buffer_size_index", kSettingTypeDword, 4, 0},
    {kSettingSamplingRate, u"sampling_rate", kSettingTypeDword, 4, 0},
    {kSettingSelected, u"selected", kSettingTypeSz, kSelectedIdBufferChars * 2, 0},
    {kSettingTransferMode, u"xfermode", kSettingTypeDword, 4, 0},
};

// Defaults written when kUserSettingsKey is created: "selected" as an empty text of 256 zero bytes, then
// the numbers in this order.
inline constexpr std::uint32_t kSelectedDefaultBytes = 256;
struct UserSettingDefault {
  std::uint32_t id;
  std::uint32_t value;
};
inline constexpr UserSettingDefault kUserSettingNumberDefaults[] = {
    {kSettingBufferSizeIndex, 7},
    {kSettingSamplingRate, 44100},
    {kSettingTransferMode, 0},
};

// The bulk ASIO driver's table: record 4 is "bit_depth" (kept for the panel; the driver's samples are
// always 32 bits wide), the rest as above.
inline constexpr UserSettingRecord BulkUserSettingsTable[] = {
    {kSettingDefault, u"", kSettingTypeSz, 128, 1},
    {kSettingBufferSizeIndex, u"buffer_size_index", kSettingTypeDword, 4, 0},
    {kSettingSamplingRate, u"sampling_rate", kSettingTypeDword, 4, 0},
    {kSettingSelected, u"selected", kSettingTypeSz, kSelectedIdBufferChars * 2, 0},
    {kSettingBitDepth, u"bit_depth", kSettingTypeDword, 4, 1},
};
inline constexpr UserSettingDefault kBulkUserSettingNumberDefaults[] = {
    {kSettingBufferSizeIndex, 7},
    {kSettingSamplingRate, 44100},
    {kSettingBitDepth, 16},
};

// A table with its first-use defaults: what a settings store works from.
struct UserSettingsLayout {
  const UserSettingRecord* records;
  std::uint32_t recordCount;
  const UserSettingDefault* numberDefaults;
  std::uint32_t defaultCount;
};
template <std::uint32_t kRecords, std::uint32_t kDefaults>
constexpr UserSettingsLayout LayoutOf(const UserSettingRecord (&records)[kRecords],
                                      const UserSettingDefault (&defaults)[kDefaults]) {
  return {records, kRecords, defaults, kDefaults};
}
inline constexpr UserSettingsLayout kUserSettingsLayout =
    LayoutOf(UserSettingsTable, kUserSettingNumberDefaults);
inline constexpr UserSettingsLayout kBulkUserSettingsLayout =
    LayoutOf(BulkUserSettingsTable, kBulkUserSettingNumberDefaults);

// Each table's first-use defaults name records of that table, each id once, in table order.
constexpr bool DefaultsMatchRecords(const UserSettingsLayout& layout) {
  std::uint32_t next = 0;
  for (std::uint32_t d = 0; d < layout.defaultCount; ++d) {
    while (next < layout.recordCount && layout.records[next].id != layout.numberDefaults[d].id) ++next;
    if (next == layout.recordCount || layout.records[next].type != kSettingTypeDword) return false;
    ++next;
  }
  return true;
}
static_assert(DefaultsMatchRecords(kUserSettingsLayout));
static_assert(DefaultsMatchRecords(kBulkUserSettingsLayout));
