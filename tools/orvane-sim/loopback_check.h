// Checks frames that came back through a device's loopback in real time. The tag checker stops at the
// first fault; three kinds of shift are not wrong data and the check goes on past them, each a glitch:
// - a gap: the data stops for a gap of silence and goes on in order no earlier than the frame after the
//   last one heard (some frames may be skipped), as when the stream starved and the device played idle
//   frames meanwhile;
// - a loss: frames lost on the way with nothing in their place (the device dropped them because the host
//   fetched them too late, the driver overwrote or dropped them, the capture buffer lapped between two
//   readings of its position) make the data jump ahead further than the silence before it, by no more
//   than the frames recorded lost; each lost frame explains one frame of jump only;
// - a lap guessed: where the reader of a capture buffer put silence for laps it took from its clock, the
//   data right after may be those laps older than its time line says, when the device had fallen behind
//   the clock and those laps had not gone by; or whole laps newer, when more laps had gone by than its
//   clock told it and the reader lost them.
// Anything else (data repeated or going back, channels swapped, samples changed) is wrong data.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/devices/streaming/tag_checker.h"
#include "sim/hosts/engine_cursors.h"

namespace orvane_sim {

// What the run recorded of frames lost, to account for the data's jumps.
struct LoopbackEvidence {
  std::uint64_t framesMissed = 0;  // frames lost with nothing in their place
  std::string missedCause;         // what lost them, for the glitch text
  struct LapGuess {
    std::uint64_t at = 0;  // frame fed right after the silence the reader put in
    std::uint64_t laps = 0;
  };
  std::vector<LapGuess> lapGuesses;
  std::uint64_t lapFrames = 0;  // the capture buffer's lap
};

struct LoopbackCheck {
  sim::streaming::TagCheckReport first;  // of the first piece checked: where the data began
  sim::streaming::TagCheckReport last;   // of the final piece: its fault, if any, is wrong data
  std::vector<std::string> glitches;     // each pause and loss gone past
  std::uint64_t inOrder = 0;             // tagged frames in order, all pieces
  std::uint64_t gapFrames = 0;           // silent frames inside the data, all pieces, pauses apart
  std::uint64_t gapCount = 0;
  std::uint64_t lastFrom = 0;            // frames fed before the final piece: its fault is at lastFrom + last.at
  // The final piece's text, after the count of all frames in order when glitches were gone past.
  std::string Text() const;
};

LoopbackCheck CheckLoopback(std::span<const std::uint8_t> bytes, const sim::streaming::TagCheckOptions& options,
                            const LoopbackEvidence& evidence);

// Frame numbers that count modulo `tagLap` (1 to tagLap): whether `tag` may follow `last` after
// `silentFrames` frames of silence. Without silence only the next number follows. After silence the data
// must go on in time: the frames skipped, taken as the count nearest the silence that the numbers allow
// (within half a lap either way), must not be negative. A silence longer than half a lap would otherwise
// make data that resumed in time look as if it went back.
bool TagFollows(std::int32_t last, std::int32_t tag, std::uint64_t silentFrames, std::int32_t tagLap);
// Whether a glitch of a check is a pause (silence after which the data went on in order) or frames lost
// with nothing in their place: what fell behind to cause it is the run's to name.
bool IsPauseOrLoss(const std::string& glitch);
// " (12.5% of 96000 frames)": the share of a stream of `whole` units that `part` of them were.
std::string ShareText(std::uint64_t part, std::uint64_t whole, const char* unit = "frames");

// `framesMissed`: captured frames the host fetched too late.
LoopbackCheck CheckLoopback(std::span<const std::uint8_t> bytes, const sim::streaming::TagCheckOptions& options,
                            std::uint64_t framesMissed);

// What a Windows-audio capture stream tells of its own losses: the device's captured frames the host
// fetched too late (`deviceLost`), and where the engine's capture cursor (unless null) put silence for laps
// it took from its clock, in a buffer of `lapFrames`. A driver's own counts come on top.
LoopbackEvidence CaptureEvidence(std::uint64_t deviceLost, const sim::hosts::CaptureCursor* cursor,
                                 std::uint64_t lapFrames);

}  // namespace orvane_sim
