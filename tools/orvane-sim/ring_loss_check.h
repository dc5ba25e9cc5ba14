// The private channel's loopback check. The channel's byte rings keep the stream's timing with a debt when
// a request or transfer finds its ring full: the bytes that did not fit come back as silence in their own
// place, the data going on in time after it (a gap as CheckLoopback counts it). Two things still move the
// data's time. A render ring that ran dry plays what comes after its silence late by up to the silence. A
// writer more than a ring ahead of its reader loses, beyond the one ring a debt can hold, that part of
// its lead: the data jumps ahead, with or without silence before it. Such a jump is a loss, not wrong
// data, when it brings the data no further ahead than its place in the stream's time: the frames fed
// minus the writer's index (the alignment) stay at or above the value they had at the first tagged
// frame, lowered only by frames the host fetched too late. Silence after which the data goes on in order
// is a glitch as in CheckLoopback; anything else is wrong data and stops the check. The result reads as
// CheckLoopback's.
#pragma once

#include <cstdint>
#include <span>

#include "tools/orvane-sim/loopback_check.h"

namespace orvane_sim {

LoopbackCheck CheckRingLoopback(std::span<const std::uint8_t> bytes,
                                const sim::streaming::TagCheckOptions& options, std::uint64_t framesMissed);

}  // namespace orvane_sim
