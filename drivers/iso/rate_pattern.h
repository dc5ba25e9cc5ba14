// Render pacing without feedback: for each rate the driver plays, how many sample frames go into each
// packet so that cycling through the pattern delivers the rate exactly. Full-speed patterns count 1 ms
// packets, high-speed ones 125 us microframes. Every entry is the floor or the ceiling of the rate per
// packet, and each pattern sums to rate x length / 1000 (or / 8000); the checks below hold the table to it.
#pragma once

#include <array>

#include "platform/km/nt_types.h"

namespace drivers::iso {

struct RatePattern {
  ULONG length;
  const USHORT* entries;
};

struct RatePatternRow {
  ULONG rate;
  RatePattern fullSpeed;
  RatePattern highSpeed;

  const RatePattern& ForSpeed(bool highSpeed) const { return highSpeed ? this->highSpeed : fullSpeed; }
};

namespace rate_pattern_data {

// A fractional rate spread over `N` packets: entry i carries ceil((i + 1) x total / N) - ceil(i x total / N)
// frames, so the larger entries come first and the two sizes alternate as evenly as they can.
template <ULONG Total, size_t N>
constexpr std::array<USHORT, N> Spread() {
  std::array<USHORT, N> entries{};
  ULONG before = 0;
  for (size_t i = 0; i < N; ++i) {
    const ULONG upTo = static_cast<ULONG>((static_cast<ULONGLONG>(Total) * (i + 1) + N - 1) / N);
    entries[i] = static_cast<USHORT>(upTo - before);
    before = upTo;
  }
  return entries;
}

inline constexpr USHORT k768000[] = {768};
inline constexpr USHORT k705600[] = {706, 705, 706, 705, 706};
inline constexpr USHORT k384000[] = {384};
inline constexpr USHORT k352800[] = {353, 353, 353, 353, 352};
inline constexpr USHORT k192000[] = {192};
inline constexpr USHORT k176400[] = {177, 176, 177, 176, 176};
inline constexpr USHORT k96000[] = {96};
inline constexpr USHORT k88200[] = {89, 88, 88, 88, 88};
inline constexpr USHORT k48000[] = {48};
inline constexpr auto k44100 = Spread<441, 10>();   // 45, then 44 nine times
inline constexpr USHORT k32000[] = {32};
inline constexpr auto k22050 = Spread<441, 20>();   // 23, then 22 nineteen times
inline constexpr USHORT k16000[] = {16};
inline constexpr auto k11025 = Spread<441, 40>();   // 12, then 11 thirty-nine times
inline constexpr USHORT k8000[] = {8};

inline constexpr USHORT kHs768000[] = {96};
inline constexpr USHORT kHs705600[] = {89, 88, 88, 88, 88};
inline constexpr USHORT kHs384000[] = {48};
inline constexpr auto kHs352800 = Spread<441, 10>();
inline constexpr USHORT kHs192000[] = {24};
inline constexpr auto kHs176400 = Spread<441, 20>();
inline constexpr USHORT kHs96000[] = {12};
inline constexpr auto kHs88200 = Spread<441, 40>();
inline constexpr USHORT kHs48000[] = {6};
inline constexpr auto kHs44100 = Spread<441, 80>();  // 6, 6, 5, 6, 5, 6, ...
inline constexpr USHORT kHs32000[] = {4};
inline constexpr auto kHs22050 = Spread<441, 160>();
inline constexpr USHORT kHs16000[] = {2};
inline constexpr auto kHs11025 = Spread<441, 320>();
inline constexpr USHORT kHs8000[] = {1};

template <typename T>
constexpr RatePattern Of(const T& entries) {
  return {static_cast<ULONG>(std::size(entries)), std::data(entries)};
}

inline constexpr RatePatternRow kRows[] = {
    {768000, Of(k768000), Of(kHs768000)}, {705600, Of(k705600), Of(kHs705600)},
    {384000, Of(k384000), Of(kHs384000)}, {352800, Of(k352800), Of(kHs352800)},
    {192000, Of(k192000), Of(kHs192000)}, {176400, Of(k176400), Of(kHs176400)},
    {96000, Of(k96000), Of(kHs96000)},    {88200, Of(k88200), Of(kHs88200)},
    {48000, Of(k48000), Of(kHs48000)},    {44100, Of(k44100), Of(kHs44100)},
    {32000, Of(k32000), Of(kHs32000)},    {22050, Of(k22050), Of(kHs22050)},
    {16000, Of(k16000), Of(kHs16000)},    {11025, Of(k11025), Of(kHs11025)},
    {8000, Of(k8000), Of(kHs8000)},
};

}  // namespace rate_pattern_data

inline constexpr const auto& kRatePatterns = rate_pattern_data::kRows;

// True when every entry of `pattern` is the floor or the ceiling of rate / packetsPerSecond and the
// entries sum exactly to rate x length / packetsPerSecond.
constexpr bool PatternDeliversRate(ULONG rate, ULONG packetsPerSecond, const RatePattern& pattern) {
  if (pattern.length == 0) return false;
  const ULONG floor = rate / packetsPerSecond;
  const ULONG ceiling = (rate + packetsPerSecond - 1) / packetsPerSecond;
  ULONGLONG sum = 0;
  for (ULONG i = 0; i < pattern.length; ++i) {
    const ULONG entry = pattern.entries[i];
    if (entry == 0 || (entry != floor && entry != ceiling)) return false;
    sum += entry;
  }
  return sum * packetsPerSecond == static_cast<ULONGLONG>(rate) * pattern.length;
}

constexpr bool RatePatternTableHolds() {
  for (const RatePatternRow& row : kRatePatterns)
    if (!PatternDeliversRate(row.rate, 1000, row.fullSpeed) || !PatternDeliversRate(row.rate, 8000, row.highSpeed))
      return false;
  return true;
}
static_assert(std::size(kRatePatterns) == 15);
static_assert(RatePatternTableHolds(), "a rate pattern does not deliver its rate");

// The row for `rate`, or null when the driver has no pattern for it.
constexpr const RatePatternRow* FindRatePattern(ULONG rate) {
  for (const RatePatternRow& row : kRatePatterns)
    if (row.rate == rate) return &row;
  return nullptr;
}

}  // namespace drivers::iso
