// The ASIO host's check of its counting pattern on an input: data that came late or was lost on the way is
// a gap, data that goes back or is stale is wrong.
#include "sim/hosts/pattern_follower.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using sim::hosts::PatternFollower;
using sim::hosts::PatternFrameBits;
using sim::hosts::PatternSample;
using sim::hosts::ReadPatternSample;
using sim::hosts::WritePatternSample;

TEST(PatternFollowerTest, BreaksAreToldApart) {
  constexpr int kSilence = -1;
  const struct {
    const char* name;
    std::vector<int> frames;  // the frames an input carries; a negative -n for n silent samples
    std::uint64_t gaps, gapSamples, skippedFrames, wrong, breaks;
    unsigned sampleBytes = 4;  // 2: the 15-bit count a 16-bit sample carries
  } cases[] = {
      {"in order after leading silence", {kSilence, kSilence, 7, 8, 9, 10}, 0, 0, 0, 0, 0},
      {"late data: silence, then on further", {1, 2, kSilence, kSilence, 5, 6}, 1, 2, 0, 0, 3},
      {"silence, then on where it left off", {1, 2, kSilence, 3, 4}, 1, 1, 0, 0, 1},
      // A capture FIFO that overflowed, or a reader lapped: frames never seen are missing, none is wrong.
      {"frames lost without silence", {1, 2, 3, 7, 8, 9}, 1, 0, 3, 0, 1},
      {"two losses", {1, 2, 5, 6, 9}, 2, 0, 4, 0, 2},
      {"repeated frames", {1, 2, 3, 2, 3, 4}, 0, 0, 0, 1, 1},
      {"silence, then back", {1, 2, 3, kSilence, 2, 3}, 1, 1, 0, 1, 2},
      // A stale block goes back, and the jump that ends it is part of the same fault.
      {"a stale block and the return from it", {1, 2, 3, 4, 1, 2, 5, 6}, 0, 0, 0, 2, 2},
      {"a stale block in place of newer frames", {1, 2, 3, 4, 1, 2, 7, 8}, 0, 0, 0, 2, 2},
      {"the 24-bit count wraps", {0xFFFFFE, 0xFFFFFF, 0x1000000, 0x1000001}, 0, 0, 0, 0, 0},
      // Silence longer than half the 15-bit count's range, the data going on in time after it.
      {"16-bit: in time after a long silence", {1, 2, -20000, 20003, 20004}, 1, 20000, 0, 0, 20001, 2},
      {"16-bit: in time after a silence of most of the range", {1, 2, -30000, 30003}, 1, 30000, 0, 0, 30001, 2},
      {"16-bit: back after a silence", {100, 101, -10000, 90}, 1, 10000, 0, 1, 10001, 2},
      {"16-bit: the count wraps in silence", {32766, 32767, -3, 32771}, 1, 3, 0, 0, 4, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PatternFollower follower(PatternFrameBits(c.sampleBytes));
    // Channel 1: frame 0 of the wrapped count is still not silence. Each sample as the input's width
    // carries it.
    for (int frame : c.frames) {
      for (int n = frame; n < 0; ++n) follower.See(0);
      if (frame < 0) continue;
      std::uint8_t bytes[4] = {};
      WritePatternSample(bytes, c.sampleBytes, PatternSample(static_cast<std::uint64_t>(frame), 1));
      follower.See(ReadPatternSample(bytes, c.sampleBytes));
    }
    EXPECT_EQ(follower.gaps, c.gaps);
    EXPECT_EQ(follower.gapSamples, c.gapSamples);
    EXPECT_EQ(follower.skippedFrames, c.skippedFrames);
    EXPECT_EQ(follower.wrong, c.wrong);
    EXPECT_EQ(follower.breaks, c.breaks);
  }
}

// Frames lost on the way beside the silence (the host not called for them) bring a 16-bit input back
// further ahead than the silence lasted: the host's own count tells where the data is due.
TEST(PatternFollowerTest, TheHostsCountPlacesA16BitResume) {
  const struct {
    const char* name;
    int silence;       // samples after frames 1 and 2
    int resumeAt;      // the frame after them
    std::int64_t due;  // where the host's count has it
    bool wrong;
  } cases[] = {
      {"in time, 20000 frames beyond the silence", 1000, 2 + 1000 + 20001, 2 + 1000 + 20001, false},
      {"late by the host's count, still ahead", 1000, 2 + 1000 + 15001, 2 + 1000 + 20001, false},
      {"back", 10, 1, 13, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PatternFollower follower(PatternFrameBits(2));
    std::uint8_t bytes[2] = {};
    const auto see = [&](int frame, std::int64_t inTime) {
      WritePatternSample(bytes, 2, PatternSample(static_cast<std::uint64_t>(frame), 1));
      return follower.See(ReadPatternSample(bytes, 2), inTime);
    };
    see(1, 1);
    see(2, 2);
    for (int i = 0; i < c.silence; ++i) follower.See(0, 3 + i);
    see(c.resumeAt, c.due);
    EXPECT_EQ(follower.wrong, c.wrong ? 1u : 0u);
  }
}

}  // namespace
