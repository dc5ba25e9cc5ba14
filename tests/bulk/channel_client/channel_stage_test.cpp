// The main job's private-channel stage for a bulk device, on the manual clock: the client streams duplex
// through the device's loopback, and where it stops looking at its requests for a while its WRITEs come
// after the device has taken their frames. The stage counts those frames up to the client's stop (not the
// idle the device plays after it) and names them as the cause of the silence it hears.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/bulk/wavert_client/client_fixture.h"
#include "tools/orvane-sim/channel_run.h"
#include "tools/orvane-sim/late_writes.h"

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
  // One gap, every frame of it the silence the driver sent for what the client wrote late; the device's
  // idle after the client's last WRITE is none of it.
  unsigned long long gaps = 0, frames = 0;
  ASSERT_EQ(std::sscanf(lines["data:"].c_str(), "in order, with %llu gaps of silence, %llu frames in all", &gaps,
                        &frames),
            2)
      << lines["data:"];
  EXPECT_EQ(gaps, 1u);
  ASSERT_EQ(report.glitches.size(), 1u);
  const std::string& glitch = report.glitches.front();
  EXPECT_NE(glitch.find("the client's WRITEs came after the device had taken their frames 1 time, the driver "
                        "sent silence for " +
                        std::to_string(frames) + " frames"),
            std::string::npos)
      << glitch;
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

INSTANTIATE_TEST_SUITE_P(Rows, StageStall,
                         ::testing::Values(Stall{"ClientOnTime", 0}, Stall{"ClientStalls20ms", 20},
                                           Stall{"ClientStalls40ms", 40}, Stall{"ClientStalls80ms", 80}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
