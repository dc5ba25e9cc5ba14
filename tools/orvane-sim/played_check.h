// What a device without inputs played of an ASIO host's outputs, checked against the host's counting
// pattern (sim/hosts/pattern_follower.h): nothing comes back on an input, so the device's own record of
// what it played is the only place the host's data can be seen to have come through.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace orvane_sim {

// The frames a device played, in its own layout: `channels` slots of `bytesPerSample` bytes each.
struct PlayedLayout {
  unsigned channels = 0;
  unsigned bytesPerSample = 0;
};

struct PlayedCheck {
  // False when the device keeps too few of the pattern's bits to follow its frame count; `why` says so.
  bool checkable = false;
  std::string why;
  unsigned channels = 0;         // the device channels checked: one per host output, as far as both go
  std::uint64_t frames = 0;      // from the first pattern frame to the last
  std::uint64_t samples = 0;     // of those frames, on the channels checked
  std::uint64_t gaps = 0;        // runs of silence and jumps ahead: late or lost data
  std::uint64_t gapSamples = 0;  // silent samples among them
  std::uint64_t skippedFrames = 0;
  std::uint64_t wrong = 0;  // samples that go back, or carry another output's channel
  std::string firstWrong;   // the first wrong sample, told in full
  bool Arrived() const { return frames != 0; }
  std::string Text() const;
};

// `played`: what the device played; `hostSampleBytes`: the bytes of the host's output samples (2, 3 or
// 4). Between the two, every width keeps a sample's most significant bytes: a device sample holds the
// host's sample's top bytes, or all of it above idle low bytes. Silence after the last pattern frame is
// the host's stop, not a gap.
PlayedCheck CheckPlayedPattern(std::span<const std::uint8_t> played, PlayedLayout layout,
                               unsigned hostSampleBytes, unsigned hostOutputs);

}  // namespace orvane_sim
