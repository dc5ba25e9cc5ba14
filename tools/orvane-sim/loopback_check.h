// Checks frames that came back through a device's loopback in real time. The tag checker stops at the
// first fault; two kinds of shift are not wrong data and the check goes on past them, each a glitch:
// - a gap: the data stops for a gap of silence and goes on in order no earlier than the frame after the
//   last one heard (some frames may be skipped), as when the stream starved and the device played idle
//   frames meanwhile;
// - a loss: frames the device dropped because the host fetched them too late make the data jump ahead
//   without silence, by no more than the frames dropped.
// Anything else (data repeated or going back, channels swapped, samples changed) is wrong data.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/devices/streaming/tag_checker.h"

namespace orvane_sim {

struct LoopbackCheck {
  sim::streaming::TagCheckReport first;  // of the first piece checked: where the data began
  sim::streaming::TagCheckReport last;   // of the final piece: its fault, if any, is wrong data
  std::vector<std::string> glitches;     // each pause and loss gone past
  std::uint64_t inOrder = 0;             // tagged frames in order, all pieces
  std::uint64_t gapFrames = 0;           // silent frames inside the data, all pieces, pauses apart
  std::uint64_t gapCount = 0;
  // The final piece's text, after the count of all frames in order when glitches were gone past.
  std::string Text() const;
};

LoopbackCheck CheckLoopback(std::span<const std::uint8_t> bytes, const sim::streaming::TagCheckOptions& options,
                            std::uint64_t framesMissed);

}  // namespace orvane_sim
