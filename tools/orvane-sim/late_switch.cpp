#include "tools/orvane-sim/late_switch.h"

#include <algorithm>

namespace orvane_sim {

std::uint64_t LateSwitches(const std::vector<std::int64_t>& intervals, double nominal, double transfer) {
  // A READ completes only when a capture transfer does, so a switch on time may still wait up to one
  // transfer past its due: late is beyond the period plus the larger of half a period and one transfer.
  const double limit = nominal + std::max(nominal / 2, transfer);
  return static_cast<std::uint64_t>(std::count_if(intervals.begin(), intervals.end(),
                                                  [&](std::int64_t i) { return static_cast<double>(i) > limit; }));
}

}  // namespace orvane_sim
