// The private channel's loopback check. The channel's byte rings keep the stream's timing with a debt when
// a request or transfer finds its ring full: the bytes that did not fit are paid for with idle bytes handed
// out before what the ring still holds. Such a loss comes back as silence, then the frames right after the
// last one heard running late by the silence, then a jump ahead without silence. The jump is a loss, not
// wrong data, when it brings the data no further ahead than its place in the stream's time: the frames
// fed minus the writer's index (the alignment) stay at or above the value they had at the first tagged
// frame, lowered only by frames the host fetched too late. The silence handed before it paid for it.
// Silence after which the data goes on in order is a glitch as in CheckLoopback; anything else is wrong
// data and stops the check. The result reads as CheckLoopback's.
#pragma once

#include <cstdint>
#include <span>

#include "tools/orvane-sim/loopback_check.h"

namespace orvane_sim {

LoopbackCheck CheckRingLoopback(std::span<const std::uint8_t> bytes,
                                const sim::streaming::TagCheckOptions& options, std::uint64_t framesMissed);

}  // namespace orvane_sim
