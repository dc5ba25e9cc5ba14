// The main job's private-channel stage for an isochronous device, on the manual clock: a second process
// is refused as busy, READs and WRITEs stream, and every frame comes back whole and in order.
#include <map>

#include "tests/iso/channel/iso_channel_fixture.h"
#include "tools/orvane-sim/iso_channel_run.h"

namespace iso_channel_test {
namespace {

TEST_F(IsoChannelTest, TheRunStageStreamsDuplexIntactAndFindsASecondProcessBusy) {
  StartDevice();
  const orvane_sim::StageTime time{[this](const std::function<void()>& call) { RunStepping(call); },
                                   [this] { Advance(1); }};
  const orvane_sim::ChannelReport report = orvane_sim::RunIsoAsioChannel(0.3, time);
  std::map<std::string, std::string> lines(report.lines.begin(), report.lines.end());
  EXPECT_TRUE(report.ok) << report.failure;
  EXPECT_TRUE(report.glitches.empty());
  EXPECT_NE(lines["second ACQUIRE:"].find("busy"), std::string::npos) << lines["second ACQUIRE:"];
  EXPECT_EQ(lines["data:"], "every frame back whole and in order");
  EXPECT_NE(lines["round trip:"].find("frames from WRITE to READ"), std::string::npos);
  EXPECT_EQ(lines["private channel:"].find("48000 Hz, 256 frames: "), 0u) << lines["private channel:"];
}

// More channels than a tagged frame can name (34, as a recording interface has): the channels past the
// tagged ones go silent and must come back silent; the tagged ones come back whole.
TEST_F(IsoChannelTest, TheRunStageStreamsADeviceWithMoreChannelsThanTagsName) {
  iso_adapter_test::ModelOptions model;
  model.channels = 34;
  StartDevice(model);
  const orvane_sim::StageTime time{[this](const std::function<void()>& call) { RunStepping(call); },
                                   [this] { Advance(1); }};
  const orvane_sim::ChannelReport report = orvane_sim::RunIsoAsioChannel(0.3, time);
  std::map<std::string, std::string> lines(report.lines.begin(), report.lines.end());
  EXPECT_TRUE(report.ok) << report.failure;
  EXPECT_EQ(lines["data:"], "every frame back whole and in order");
}

}  // namespace
}  // namespace iso_channel_test
