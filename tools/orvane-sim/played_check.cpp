#include "tools/orvane-sim/played_check.h"

#include <algorithm>
#include <vector>

#include "sim/hosts/pattern_follower.h"

namespace orvane_sim {

std::string PlayedCheck::Text() const {
  if (!checkable) return "not checked: " + why;
  if (!Arrived()) return "none of the host's frames";
  std::string text = std::to_string(frames) + " frames on " + std::to_string(channels) + " channels, " +
                     std::to_string(samples) + " samples checked: ";
  if (wrong == 0 && gaps == 0) return text + "every one in order";
  return text + std::to_string(wrong) + " wrong, " + std::to_string(gaps) + " gaps of " +
         std::to_string(gapSamples) + " silent samples and " + std::to_string(skippedFrames) +
         " frames skipped" + (firstWrong.empty() ? "" : "; first wrong: " + firstWrong);
}

PlayedCheck CheckPlayedPattern(std::span<const std::uint8_t> played, PlayedLayout layout,
                               unsigned hostSampleBytes, unsigned hostOutputs) {
  PlayedCheck check;
  const unsigned d = layout.bytesPerSample;
  const unsigned h = hostSampleBytes;
  // The host's bytes that reach the device: all of them, or its top ones. The frame count needs the two
  // bytes of a 16-bit host sample, or three of a wider one.
  const unsigned kept = std::min(d, h);
  if (d == 0 || layout.channels == 0 || kept < (h == 2 ? 2u : 3u)) {
    check.why = "the device keeps " + std::to_string(8 * d) + " bits of the host's " + std::to_string(8 * h) +
                "-bit samples, too few for the pattern's frame count";
    return check;
  }
  check.checkable = true;
  check.channels = std::min(layout.channels, hostOutputs);
  const size_t frameBytes = static_cast<size_t>(layout.channels) * d;
  const size_t total = played.size() / frameBytes;
  auto sampleAt = [&](size_t frame, unsigned channel) {
    // The host's kept bytes are the device sample's top ones.
    return sim::hosts::ReadPatternSample(played.data() + frame * frameBytes + channel * d + (d - kept), kept);
  };
  // The host's stop leaves the device playing idle: the frames after the last one the host wrote.
  size_t end = total;
  auto silentFrame = [&](size_t frame) {
    for (unsigned c = 0; c < check.channels; ++c)
      if (sampleAt(frame, c) != 0) return false;
    return true;
  };
  while (end > 0 && silentFrame(end - 1)) --end;
  std::vector<sim::hosts::PatternFollower> followers(
      check.channels, sim::hosts::PatternFollower(sim::hosts::PatternFrameBits(kept)));
  std::uint64_t first = end;
  for (size_t f = 0; f < end; ++f) {
    for (unsigned c = 0; c < check.channels; ++c) {
      const std::int32_t v = sampleAt(f, c);
      const sim::hosts::PatternFollower::Seen seen = followers[c].See(v);
      if (seen == sim::hosts::PatternFollower::Seen::kWaiting) continue;
      first = std::min<std::uint64_t>(first, f);
      ++check.samples;
      // A whole 32-bit sample carries its output's number in the low byte: another number is another
      // output's data.
      const bool otherChannel = kept == 4 && v != 0 && static_cast<unsigned>(v & 0xFF) != c;
      if (otherChannel) ++check.wrong;
      if ((seen == sim::hosts::PatternFollower::Seen::kWrong || otherChannel) && check.firstWrong.empty())
        check.firstWrong =
            "frame " + std::to_string(f) + " channel " + std::to_string(c) + " played " +
            std::to_string(static_cast<std::uint32_t>(v)) + ", " +
            (otherChannel ? "output " + std::to_string(v & 0xFF) + "'s data"
                          : "frame " + std::to_string(sim::hosts::PatternFrame(v)) + " out of order");
    }
  }
  check.frames = first < end ? end - first : 0;
  for (const sim::hosts::PatternFollower& f : followers) {
    check.gaps += f.gaps;
    check.gapSamples += f.gapSamples;
    check.skippedFrames += f.skippedFrames;
    check.wrong += f.wrong;
  }
  return check;
}

}  // namespace orvane_sim
