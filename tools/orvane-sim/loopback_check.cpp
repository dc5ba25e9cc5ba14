#include "tools/orvane-sim/loopback_check.h"

namespace orvane_sim {

namespace {
constexpr int kMaxGlitches = 16;
}  // namespace

std::string LoopbackCheck::Text() const {
  if (glitches.empty()) return last.Text();
  return std::to_string(inOrder) + " tagged frames in order past " + std::to_string(glitches.size()) +
         (glitches.size() == 1 ? " glitch" : " glitches") + "; last: " + last.Text();
}

LoopbackCheck CheckLoopback(std::span<const std::uint8_t> bytes, const sim::streaming::TagCheckOptions& options,
                            std::uint64_t framesMissed) {
  LoopbackCheck check;
  const size_t frameBytes = static_cast<size_t>(options.channels) * options.bytes;
  size_t from = 0;
  std::uint64_t unexplained = framesMissed;
  for (;;) {
    check.last = sim::streaming::CheckTaggedFrames(bytes.subspan(from), options);
    const auto& r = check.last;
    if (from == 0) check.first = r;
    check.inOrder += r.inOrder;
    check.gapFrames += r.gapFrames;
    check.gapCount += r.gapCount;
    if (r.fault != sim::streaming::TagFault::kShift || frameBytes == 0 || r.at == 0 ||
        check.glitches.size() >= kMaxGlitches)
      break;
    const std::uint64_t jump =
        r.shift < 0 ? static_cast<std::uint64_t>(-r.shift) : static_cast<std::uint64_t>(r.shift);
    const std::string at = " at frame " + std::to_string(from / frameBytes + r.at);
    if (r.shift > 0 && jump <= r.gapBefore) {
      const std::uint64_t skipped = r.gapBefore - jump;
      check.glitches.push_back(std::to_string(r.gapBefore) + " frames of silence" + at +
                               ", the data going on in order after them" +
                               (skipped != 0 ? ", " + std::to_string(skipped) + " frames skipped" : ""));
    } else if (r.shift < 0 && jump <= unexplained) {
      // Each dropped frame explains one jump only.
      unexplained -= jump;
      check.glitches.push_back(std::to_string(jump) + " frames dropped" + at + ": the host fetched " +
                               std::to_string(framesMissed) + " captured frames too late");
    } else {
      break;
    }
    from += static_cast<size_t>(r.at) * frameBytes;
  }
  return check;
}

}  // namespace orvane_sim
