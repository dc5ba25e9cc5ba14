// The main job's private-channel stage for a bulk device, on the manual clock: the client streams duplex
// through the device's loopback, and where it stops looking at its requests for a while its WRITEs come
// after the device has taken their frames. The stage counts those frames up to the client's stop (not the
// idle the device plays after it) and names them as the cause of the silence it hears.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/bulk/wavert_client/client_fixture.h"
#include "tools/orvane-sim/channel_run.h"
#include "tools/orvane-sim/late_writes.h"
#include "tools/orvane-sim/tag_run.h"

namespace {

struct Stall {
  const char* name;
  int ms;  // the client looks at nothing for this long, 300 ms in; 0: never
};
void PrintTo(const Stall& s, std::ostream* os) { *os << s.name; }

class StageStall : public client_test::ClientTest, public ::testing::WithParamInterface<Stall> {};

TEST_P(StageStall, NamesTheSilenceTheDriverSentForLateWrites) {
  const Stall& row = GetParam();
  // The margins as installed, as ./run streams with.
  ASSERT_EQ(StartStereo(48000, false), STATUS_SUCCESS);
  int ms = 0;
  const orvane_sim::StageTime time{[this](const std::function<void()>& call) { RunWhileStepping(call); },
                                   [&, this] {
                                     if (++ms == 300)
                                       for (int i = 0; i < row.ms; ++i) Step(platform::km::clock::kTicksPerMillisecond);
                                     Step(platform::km::clock::kTicksPerMillisecond);
                                   }};
  const orvane_sim::ChannelReport report = orvane_sim::RunAsioChannel(Device(), 0.6, time);
  std::map<std::string, std::string> lines(report.lines.begin(), report.lines.end());
  ASSERT_TRUE(report.ok) << report.failure;
  if (row.ms == 0) {
    EXPECT_EQ(lines["data:"], "every frame back whole and in order");
    EXPECT_TRUE(report.glitches.empty()) << report.glitches.front();
    return;
  }
  // One gap, the silence the driver sent for what the client wrote late; the device's idle after the
  // client's last WRITE is none of it. The stage counts the frames the device took before the client wrote
  // them, a look a millisecond; the driver drops what its render position, going by time between
  // completions, has passed: the two agree to within the millisecond's frames.
  unsigned long long gaps = 0, frames = 0;
  ASSERT_EQ(std::sscanf(lines["data:"].c_str(), "in order, with %llu gaps of silence, %llu frames in all", &gaps,
                        &frames),
            2)
      << lines["data:"];
  EXPECT_EQ(gaps, 1u);
  ASSERT_EQ(report.glitches.size(), 1u);
  const std::string& glitch = report.glitches.front();
  const std::string named = "the client's WRITEs came after the device had taken their frames 1 time, the driver "
                            "sent silence for ";
  const size_t at = glitch.find(named);
  ASSERT_NE(at, std::string::npos) << glitch;
  const unsigned long long late = std::stoull(glitch.substr(at + named.size()));
  EXPECT_LE(late, frames) << glitch;
  EXPECT_GE(late + 48, frames) << glitch;
  EXPECT_EQ(glitch.find("idle frames"), std::string::npos) << glitch;
}

// The client's lead over the device, look by look: margin 300, 256-frame WRITEs, two of silence first, so
// the client's data reaches 812 + 256 x answered frames.
struct LeadCase {
  const char* name;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> looks;  // answered WRITEs, frames the device took
  orvane_sim::LateWrites late;
};

TEST(ClientLead, CountsEachLateFrameOnceAndNotTheStart) {
  const LeadCase cases[] = {
      {"ahead throughout", {{0, 100}, {1, 900}, {2, 1300}}, {0, 0}},
      // The first answers came after the device had passed them: the start, not a gap in the stream.
      {"behind before any answer was ahead", {{0, 900}, {1, 1200}, {2, 1300}}, {0, 0}},
      {"behind once, seen at three looks", {{1, 900}, {2, 1400}, {2, 1500}, {2, 1600}, {8, 2000}},
       {1, 1600 - 1324}},
      // Back ahead in between: a second time, its frames counted from where the client's data then ended.
      {"behind twice", {{1, 1000}, {2, 1400}, {6, 2000}, {6, 2400}, {12, 3000}},
       {2, (1400 - 1324) + (2400 - 2348)}},
  };
  for (const LeadCase& c : cases) {
    SCOPED_TRACE(c.name);
    orvane_sim::ClientLead lead(300, 256, 2);
    for (const auto& [answered, taken] : c.looks) lead.Look(answered, taken);
    EXPECT_EQ(lead.Late().times, c.late.times);
    EXPECT_EQ(lead.Late().frames, c.late.frames);
  }
}

// Runs of silence between the client's numbered frames (tags as written: number mod 0x7FFF, plus 1): the
// ones the numbers went on across by as many frames as they lasted stood in place of frames.
struct TagCase {
  const char* name;
  std::vector<std::int32_t> tags;  // 0: silence
  std::uint64_t gaps, gapFrames, inPlaceGaps, inPlaceFrames;
};

TEST(FollowTags, TellsSilenceInPlaceOfFramesFromAPause) {
  const TagCase cases[] = {
      {"whole", {1, 2, 3, 4}, 0, 0, 0, 0},
      {"leading silence is no gap", {0, 0, 1, 2}, 0, 0, 0, 0},
      {"silence in place of two frames", {1, 2, 0, 0, 5, 6}, 1, 2, 1, 2},
      {"a pause, the numbers going on from where they stopped", {1, 2, 0, 0, 3, 4}, 1, 2, 0, 0},
      {"more skipped than the silence lasted", {1, 2, 0, 0, 7}, 1, 2, 0, 0},
      {"in place across the numbers' lap", {0x7FFE, 0x7FFF, 0, 0, 3}, 1, 2, 1, 2},
      {"one of each", {1, 0, 3, 0, 0, 4, 0, 6}, 3, 4, 2, 2},
  };
  for (const TagCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::int32_t> frames;
    for (std::int32_t tag : c.tags) frames.push_back(tag << orvane_sim::kTagShift);
    const orvane_sim::TagRun run = orvane_sim::FollowTags(frames);
    EXPECT_FALSE(run.firstBreak.has_value());
    EXPECT_EQ(run.gaps, c.gaps);
    EXPECT_EQ(run.gapFrames, c.gapFrames);
    EXPECT_EQ(run.inPlaceGaps, c.inPlaceGaps);
    EXPECT_EQ(run.inPlaceFrames, c.inPlaceFrames);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, StageStall,
                         ::testing::Values(Stall{"ClientOnTime", 0}, Stall{"ClientStalls20ms", 20},
                                           Stall{"ClientStalls40ms", 40}, Stall{"ClientStalls80ms", 80}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
