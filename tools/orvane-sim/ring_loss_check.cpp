#include "tools/orvane-sim/ring_loss_check.h"

#include <string>

namespace orvane_sim {

namespace {

// Glitches named one by one; the rest are counted in one last line.
constexpr size_t kNamedGlitches = 16;

}  // namespace

LoopbackCheck CheckRingLoopback(std::span<const std::uint8_t> bytes,
                                const sim::streaming::TagCheckOptions& options, std::uint64_t framesMissed) {
  const std::uint64_t frameBytes = static_cast<std::uint64_t>(options.channels) * options.bytes;
  if (frameBytes == 0) return CheckLoopback(bytes, options, framesMissed);
  LoopbackCheck check;
  std::uint64_t unexplained = framesMissed;
  std::int64_t inTime = 0;  // the alignment the data may not jump ahead of
  size_t unnamed = 0;
  auto glitch = [&](std::string text) {
    if (check.glitches.size() < kNamedGlitches)
      check.glitches.push_back(std::move(text));
    else
      ++unnamed;
  };
  for (std::uint64_t from = 0;;) {
    check.last = sim::streaming::CheckTaggedFrames(bytes.subspan(from * frameBytes), options);
    const auto& r = check.last;
    if (from == 0) {
      check.first = r;
      inTime = static_cast<std::int64_t>(r.leadingSilence) - static_cast<std::int64_t>(r.firstTagged);
    }
    check.inOrder += r.inOrder;
    check.gapFrames += r.gapFrames;
    check.gapCount += r.gapCount;
    if (r.fault != sim::streaming::TagFault::kShift || r.at == 0) break;
    const std::uint64_t at = from + r.at;
    const std::uint64_t jump =
        r.shift < 0 ? static_cast<std::uint64_t>(-r.shift) : static_cast<std::uint64_t>(r.shift);
    const std::int64_t alignment = static_cast<std::int64_t>(at) - static_cast<std::int64_t>(r.otherFrame);
    const std::string where = " at frame " + std::to_string(at);
    if (r.shift > 0 && jump <= r.gapBefore) {
      // Late after silence, but never before the frame after the last one heard.
      const std::uint64_t skipped = r.gapBefore - jump;
      glitch(std::to_string(r.gapBefore) + " frames of silence before frame " + std::to_string(at) +
             ", the data going on in order after them" +
             (skipped != 0 ? ", " + std::to_string(skipped) + " frames skipped" : ""));
    } else if (r.shift < 0 && alignment >= inTime) {
      glitch(std::to_string(jump) + " frames lost" + where +
             ", the data going on no further ahead than the stream's time");
    } else if (const auto ahead = static_cast<std::uint64_t>(inTime - alignment); r.shift < 0 && ahead <= unexplained) {
      // What the silence before did not pay for: each frame the host missed explains one jump only, and
      // moves the stream's time with it.
      unexplained -= ahead;
      inTime = alignment;
      glitch(std::to_string(jump) + " frames dropped" + where + ": the host fetched " +
             std::to_string(framesMissed) + " captured frames too late");
    } else {
      break;
    }
    from = at;
  }
  if (unnamed != 0) check.glitches.push_back(std::to_string(unnamed) + " more glitches like these");
  return check;
}

}  // namespace orvane_sim
