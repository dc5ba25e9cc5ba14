// The main job's private-channel stage for a bulk device, on the manual clock: the client streams duplex
// through the device's loopback, and where it stops looking at its requests for a while its WRITEs come
// after the device has taken their frames. The stage counts those frames up to the client's stop (not the
// idle the device plays after it) and names them as the cause of the silence it hears.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "tests/bulk/wavert_client/client_fixture.h"
#include "tools/orvane-sim/channel_run.h"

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

INSTANTIATE_TEST_SUITE_P(Rows, StageStall,
                         ::testing::Values(Stall{"ClientOnTime", 0}, Stall{"ClientStalls20ms", 20},
                                           Stall{"ClientStalls40ms", 40}, Stall{"ClientStalls80ms", 80}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
