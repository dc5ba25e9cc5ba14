// What a render-only device played, checked against the ASIO host's counting pattern: data in order at
// every pair of host and device widths the stage meets, gaps told from wrong data, and a device too narrow
// to carry the frame count said so rather than passed.
#include "tools/orvane-sim/played_check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/hosts/pattern_follower.h"

namespace {

using orvane_sim::CheckPlayedPattern;
using orvane_sim::PlayedCheck;

constexpr unsigned kChannels = 2;

// A stretch of what the device played: `frames` frames of the host's pattern from `from` (0: silence), on
// both channels (or swapped).
struct Stretch {
  std::uint64_t from;
  std::uint64_t frames;
  bool swapped = false;
};

// The device's bytes: each host sample (`hostBytes` wide) in a `deviceBytes` slot, its most significant
// bytes kept as every width change between host and device keeps them.
std::vector<std::uint8_t> Played(const std::vector<Stretch>& stretches, unsigned hostBytes,
                                 unsigned deviceBytes) {
  std::vector<std::uint8_t> bytes;
  for (const Stretch& s : stretches)
    for (std::uint64_t f = 0; f < s.frames; ++f)
      for (unsigned c = 0; c < kChannels; ++c) {
        std::uint8_t host[4] = {};
        if (s.from != 0)
          sim::hosts::WritePatternSample(
              host, hostBytes,
              sim::hosts::PatternSample(s.from + f, static_cast<std::int32_t>(s.swapped ? 1 - c : c)));
        std::uint8_t device[4] = {};
        for (unsigned i = 0; i < deviceBytes && i < hostBytes; ++i)
          device[deviceBytes - 1 - i] = host[hostBytes - 1 - i];
        bytes.insert(bytes.end(), device, device + deviceBytes);
      }
  return bytes;
}

struct Case {
  const char* name;
  unsigned hostBytes;
  unsigned deviceBytes;
  std::vector<Stretch> played;
  bool checkable;
  std::uint64_t frames;  // from the first pattern frame to the last
  bool gaps;
  bool wrong;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PlayedPattern : public ::testing::TestWithParam<Case> {};

TEST_P(PlayedPattern, IsFollowedFromTheFirstFrameToTheHostsStop) {
  const Case& c = GetParam();
  const std::vector<std::uint8_t> bytes = Played(c.played, c.hostBytes, c.deviceBytes);
  const PlayedCheck check = CheckPlayedPattern(bytes, {kChannels, c.deviceBytes}, c.hostBytes, kChannels);
  EXPECT_EQ(check.checkable, c.checkable) << check.Text();
  if (!c.checkable) {
    EXPECT_FALSE(check.why.empty());
    return;
  }
  EXPECT_EQ(check.frames, c.frames) << check.Text();
  EXPECT_EQ(check.gaps != 0, c.gaps) << check.Text();
  EXPECT_EQ(check.wrong != 0, c.wrong) << check.Text();
  EXPECT_EQ(check.Arrived(), c.frames != 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlayedPattern,
    ::testing::Values(
        // Idle before the host's first frame and after its stop: neither is a gap.
        Case{"InOrder32On32", 4, 4, {{0, 100}, {1, 1000}, {0, 300}}, true, 1000, false, false},
        Case{"InOrder32On24", 4, 3, {{0, 10}, {1, 1000}}, true, 1000, false, false},
        Case{"InOrder24On32", 3, 4, {{1, 1000}, {0, 5}}, true, 1000, false, false},
        Case{"InOrder16On16", 2, 2, {{1, 40000}}, true, 40000, false, false},
        // Late data leaves silence, after which the pattern goes on in time: a gap, not wrong data.
        Case{"SilenceThenOnInTime", 4, 4, {{1, 500}, {0, 64}, {565, 500}}, true, 1064, true, false},
        // Frames lost on the way: a jump ahead without silence is a gap too.
        Case{"JumpAhead", 4, 4, {{1, 500}, {901, 500}}, true, 1000, true, false},
        // Data played twice, and another output's data on a channel, are wrong.
        Case{"Repeated", 4, 4, {{1, 500}, {401, 500}}, true, 1000, false, true},
        Case{"ChannelsSwapped", 4, 4, {{1, 500, true}}, true, 500, false, true},
        // Sixteen bits of a 32-bit sample keep too little of its frame count to follow.
        Case{"ThirtyTwoOn16", 4, 2, {{1, 500}}, false, 0, false, false},
        // Nothing of the host's came through: checked, and nothing arrived.
        Case{"Silent", 4, 4, {{0, 1000}}, true, 0, false, false}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
