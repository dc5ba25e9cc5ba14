// The rate pattern table: one row per rate the driver paces without feedback, each pattern the floor or
// ceiling of the rate per packet and summing to it exactly.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "drivers/iso/rate_pattern.h"

using namespace drivers::iso;

namespace {

// Copies the pattern's first length entries into a vector, so whole patterns can be compared with
// EXPECT_EQ and summed with std::accumulate.
std::vector<ULONG> Entries(const RatePattern& pattern) {
  return std::vector<ULONG>(pattern.entries, pattern.entries + pattern.length);
}

// Expected pattern lengths in packets: full-speed entries cover 1 ms each, high-speed entries
// 1/8000 s each.
struct RowCase {
  ULONG rate;
  ULONG fullSpeedLength;
  ULONG highSpeedLength;
};

TEST(RatePatternTest, EveryRowHasItsLengthsAndDeliversItsRate) {
  const RowCase cases[] = {
      {768000, 1, 1},  {705600, 5, 5},   {384000, 1, 1},  {352800, 5, 10},  {192000, 1, 1},
      {176400, 5, 20}, {96000, 1, 1},    {88200, 5, 40},  {48000, 1, 1},    {44100, 10, 80},
      {32000, 1, 1},   {22050, 20, 160}, {16000, 1, 1},   {11025, 40, 320}, {8000, 1, 1},
  };
  for (const RowCase& c : cases) {
    SCOPED_TRACE(c.rate);
    const RatePatternRow* row = FindRatePattern(c.rate);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->fullSpeed.length, c.fullSpeedLength);
    EXPECT_EQ(row->highSpeed.length, c.highSpeedLength);
    const std::vector<ULONG> fs = Entries(row->fullSpeed);
    const std::vector<ULONG> hs = Entries(row->highSpeed);
    // Sums and products are widened to unsigned long long so they cannot wrap. For example, at
    // 44100 the full-speed sum is 45 + 9 × 44 = 441, and 441 × 1000 = 44100 × 10.
    EXPECT_EQ(std::accumulate(fs.begin(), fs.end(), 0ull) * 1000, 1ull * c.rate * c.fullSpeedLength);
    // At 44100 the 80 high-speed entries must sum to 44100 × 80 / 8000 = 441.
    EXPECT_EQ(std::accumulate(hs.begin(), hs.end(), 0ull) * 8000, 1ull * c.rate * c.highSpeedLength);
    EXPECT_TRUE(PatternDeliversRate(c.rate, 1000, row->fullSpeed));
    EXPECT_TRUE(PatternDeliversRate(c.rate, 8000, row->highSpeed));
  }
}

TEST(RatePatternTest, FractionalRatesStartWithTheLargerEntry) {
  const RatePatternRow* r44100 = FindRatePattern(44100);
  ASSERT_NE(r44100, nullptr);
  std::vector<ULONG> fs(10, 44);
  fs[0] = 45;
  EXPECT_EQ(Entries(r44100->fullSpeed), fs);
  const std::vector<ULONG> hs = Entries(r44100->highSpeed);
  // Only the first six high-speed entries are pinned here; the sum check above covers the rest.
  EXPECT_EQ(std::vector<ULONG>(hs.begin(), hs.begin() + 6), (std::vector<ULONG>{6, 6, 5, 6, 5, 6}));

  // 705600 gives 705.6 frames per millisecond, so five full-speed entries sum to 3528. The five
  // high-speed entries sum to 89 + 4 × 88 = 441 = 705600 × 5 / 8000.
  EXPECT_EQ(Entries(FindRatePattern(705600)->fullSpeed), (std::vector<ULONG>{706, 705, 706, 705, 706}));
  EXPECT_EQ(Entries(FindRatePattern(705600)->highSpeed), (std::vector<ULONG>{89, 88, 88, 88, 88}));
  EXPECT_EQ(Entries(FindRatePattern(176400)->fullSpeed), (std::vector<ULONG>{177, 176, 177, 176, 176}));
  std::vector<ULONG> r11025(40, 11);
  r11025[0] = 12;
  EXPECT_EQ(Entries(FindRatePattern(11025)->fullSpeed), r11025);
}

// Zero and near misses such as 44101 have no row.
TEST(RatePatternTest, RatesOutsideTheTableHaveNoRow) {
  for (ULONG rate : {0u, 2822400u, 64000u, 44101u, 24000u}) EXPECT_EQ(FindRatePattern(rate), nullptr) << rate;
}

// The drifting pattern sums to 442 over ten packets, one frame more than 441. The withZero pattern
// sums to exactly 2 frames over 2 microframes, so its rejection does not come from the total.
TEST(RatePatternTest, TheRuleRejectsAPatternThatDrifts) {
  const USHORT drifting[] = {45, 44, 44, 44, 44, 44, 44, 44, 44, 45};
  EXPECT_FALSE(PatternDeliversRate(44100, 1000, {10, drifting}));
  const USHORT withZero[] = {0, 2};
  EXPECT_FALSE(PatternDeliversRate(8000, 8000, {2, withZero}));
}

}  // namespace
