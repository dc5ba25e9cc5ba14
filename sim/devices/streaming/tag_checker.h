// The one check of tagged audio that crossed the system (sample_tags.h): fed the frames a capture stream
// or a device received, piece by piece as they arrive, it follows the writer's frame index and says what
// went wrong by name.
//
// Silence before the first tagged frame is the stream starting; silence between tagged frames is a gap
// (where, how long). After a gap the data must go on in time: the frame that follows is the one the writer
// produced that many frames later (within `slackFrames`), the frames in between lost. Anything else is a
// fault, and the check stops at the first one:
//   shift           a whole frame of another frame index: data late (older) or early by N frames, e.g.
//                   "65536 frames late (one lap)", with or without a gap before it;
//   summed sample   the expected frame plus another tagged frame, sample by sample (both named);
//   swapped channel a channel carries another channel's sample of the expected frame;
//   wrong sample    none of these: expected and got, frame and channel.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/devices/streaming/sample_tags.h"

namespace sim::streaming {

struct TagCheckOptions {
  unsigned channels = 2;  // of the frames fed
  unsigned bytes = 2;     // per sample of the frames fed
  // How the writer tagged; zero fields: as the frames fed. Fed channels beyond the tagged ones must be
  // silent; a narrower or wider width than the writer's is compared as RescaleSample converts it.
  TagLayout tags;
  std::uint64_t firstFrame = 0;   // where the writer's index starts (only bits tags cannot spell use it)
  std::uint64_t lapFrames = 0;    // a ring's lap, so shifts by whole laps are named so; 0: none
  std::uint64_t slackFrames = 0;  // how far early or late data may resume after a gap and still be in time
};

enum class TagFault { kNone, kShift, kSummedSample, kSwappedChannel, kWrongSample };
const char* TagFaultName(TagFault fault);  // "shift", "summed sample", ...

struct SilenceGap {
  std::uint64_t at = 0;      // first silent frame, counted in frames fed
  std::uint64_t frames = 0;  // its length
  std::int64_t late = 0;     // frames the data resumed late (negative: early) against time kept; within slack
};

struct TagCheckReport {
  std::uint64_t frames = 0;          // everything fed
  std::uint64_t leadingSilence = 0;  // before the first tagged frame
  std::uint64_t trailingSilence = 0; // after the last tagged frame so far (a gap once data follows)
  std::uint64_t inOrder = 0;         // tagged frames that were the expected ones
  std::uint64_t firstTagged = 0;     // the writer's index of the first tagged frame
  std::uint64_t gapCount = 0;
  std::uint64_t gapFrames = 0;
  std::vector<SilenceGap> gaps;      // the first few, in order

  TagFault fault = TagFault::kNone;
  std::uint64_t at = 0;              // fed frame of the fault
  unsigned channel = 0;              // first channel that differs
  std::uint32_t expected = 0;        // sample there, as fed
  std::uint32_t got = 0;
  std::uint64_t expectedFrame = 0;   // the writer's index expected there
  std::uint64_t otherFrame = 0;      // shift: the frame found there; summed sample: the frame added
  std::int64_t shift = 0;            // shift, summed sample: expected - other (positive: late, older data)
  unsigned otherChannel = 0;         // swapped channel: whose sample it carries
  std::uint64_t gapBefore = 0;       // silent frames right before the fault
  unsigned bytes = 2;                // per sample fed, for the text
  std::uint64_t lapFrames = 0;       // for the text

  bool Tagged() const { return inOrder > 0; }
  // Every tagged frame fed was in order and in time; gaps allowed.
  bool Intact() const { return fault == TagFault::kNone && inOrder > 0; }
  // One line: "intact: 131072 tagged frames in order after 4410 frames of silence; 1 gap ...", or the
  // fault: "shift at frame 70000: frame 4464 where frame 70000 was due, 65536 frames late (one lap) ...".
  std::string Text() const;
};

class TagChecker {
 public:
  explicit TagChecker(const TagCheckOptions& options);

  // Frames as they arrive; a piece may end inside a frame.
  void Feed(std::span<const std::uint8_t> bytes);
  const TagCheckReport& Report() const { return report_; }

 private:
  void Frame(const std::uint8_t* frame);
  bool Matches(const std::vector<std::uint32_t>& got, std::uint64_t frame) const;
  std::uint32_t Expected(unsigned channel, std::uint64_t frame) const;
  std::optional<std::uint64_t> Decode(const std::vector<std::uint32_t>& got, std::uint64_t near) const;
  void Fault(const std::vector<std::uint32_t>& got, std::uint64_t due);

  TagCheckOptions options_;
  unsigned frameBytes_;
  std::vector<std::uint8_t> partial_;
  std::vector<std::uint32_t> samples_;
  bool started_ = false;
  std::uint64_t next_ = 0;      // the writer's index due next (before any silence since)
  std::uint64_t silence_ = 0;   // silent frames since the last tagged one
  TagCheckReport report_;
};

// Checks `bytes` whole: the common case of a capture collected first.
TagCheckReport CheckTaggedFrames(std::span<const std::uint8_t> bytes, const TagCheckOptions& options);

}  // namespace sim::streaming
