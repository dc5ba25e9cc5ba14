// Late buffer switches told from the stack's own rhythm: on a bulk device a READ completes only with a
// capture transfer, so switch intervals come as one or two transfers; only a switch beyond that is late.
// On 1 ms transfers (isochronous) the line stays half a period past the nominal one.
#include "tools/orvane-sim/late_switch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// 100 ns ticks: 512 frames at 48 kHz, a bulk capture transfer of 384 frames, an isochronous one of 1 ms.
constexpr double kPeriod = 512 * 1e7 / 48000;
constexpr double kBulkTransfer = 384 * 1e7 / 48000;
constexpr double kIsoTransfer = 1e4;

struct Case {
  const char* what;
  double transfer;
  std::vector<std::int64_t> intervals;
  std::uint64_t late;
};

TEST(LateSwitches, OnlyIntervalsBeyondTheStacksRhythmAreLate) {
  const Case cases[] = {
      // One and two transfers, with the device's jitter: every switch came as early as a READ could.
      {"bulk rhythm", kBulkTransfer, {78000, 160000, 82000, 158000, 162000, 161900}, 0},
      {"bulk, one late callback", kBulkTransfer, {80000, 160000, 200000, 80000}, 1},
      {"isochronous", kIsoTransfer, {106667, 150000, 160000, 170000}, 1},
      {"no transfer known", 0, {106667, 170000, 200000}, 2},
  };
  for (const Case& c : cases)
    EXPECT_EQ(orvane_sim::LateSwitches(c.intervals, kPeriod, c.transfer), c.late) << c.what;
}

}  // namespace
