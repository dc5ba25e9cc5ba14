// Which of an ASIO host's buffer-switch intervals were late callbacks rather than the stack's own rhythm.
#pragma once

#include <cstdint>
#include <vector>

namespace orvane_sim {

// Intervals (clock ticks) later than a host's lateness allows, against the `nominal` buffer period;
// `transfer` is the period of one of the device's capture transfers in ticks (0: none to wait for).
std::uint64_t LateSwitches(const std::vector<std::int64_t>& intervals, double nominal, double transfer);

}  // namespace orvane_sim
