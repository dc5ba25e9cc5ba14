// The main job's private-channel stage for an isochronous device, on the manual clock: a second process
// is refused as busy, READs and WRITEs stream, and every frame comes back whole and in order.
#include <algorithm>
#include <iterator>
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

// The transfers of one direction come back late once, or the client stops for a while, as on a machine too
// busy to run the driver or the client in time: silence in the data, glitches with their cause, never data
// ahead of its time.
struct Stall {
  const char* name;
  UCHAR endpoint;  // whose transfers come back late; 0: the client stalls
  LONGLONG late;   // 100 ns units
};
void PrintTo(const Stall& s, std::ostream* os) { *os << s.name; }

class StageStall : public IsoChannelTest, public ::testing::WithParamInterface<Stall> {};

TEST_P(StageStall, LeavesSilenceNotDataAheadOfItsTime) {
  const Stall& row = GetParam();
  sim::streaming::StreamOptions stream;
  stream.ppm = 100;
  StartDevice({}, 48000, stream);
  int ms = 0;
  const orvane_sim::StageTime time{[this](const std::function<void()>& call) { RunStepping(call); },
                                   [&, this] {
                                     if (++ms == 300 && row.endpoint == 0) Advance(static_cast<ULONG>(row.late / 10'000));
                                     if (ms == 300 && row.endpoint != 0) Device().LateCompletions(row.endpoint, row.late, 1);
                                     Advance(1);
                                   }};
  const orvane_sim::ChannelReport report =
      orvane_sim::RunIsoAsioChannel(1.0, time, [this] { return orvane_sim::IsoDeviceTally(Device()); });
  std::map<std::string, std::string> lines(report.lines.begin(), report.lines.end());
  EXPECT_TRUE(report.ok) << report.failure;
  EXPECT_FALSE(report.glitches.empty()) << lines["data:"];
  // Every gap of silence names what fell behind: the stall is on the machine clock, where the stage sees it.
  const char* const causes[] = {"ran dry", "too late", "between looks", "fell behind real time"};
  for (const std::string& glitch : report.glitches) {
    if (glitch.find("silence") == std::string::npos) continue;
    const bool named = std::any_of(std::begin(causes), std::end(causes),
                                   [&](const char* c) { return glitch.find(c) != std::string::npos; });
    EXPECT_TRUE(named) << glitch;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StageStall,
    ::testing::Values(Stall{"RenderLate50ms", iso_adapter_test::kRenderEndpoint, 500'000},
                      Stall{"RenderLate100ms", iso_adapter_test::kRenderEndpoint, 1'000'000},
                      Stall{"CaptureLate20ms", iso_adapter_test::kCaptureEndpoint, 200'000},
                      Stall{"CaptureLate50ms", iso_adapter_test::kCaptureEndpoint, 500'000},
                      Stall{"CaptureLate100ms", iso_adapter_test::kCaptureEndpoint, 1'000'000},
                      Stall{"ClientStalls20ms", 0, 200'000}, Stall{"ClientStalls40ms", 0, 400'000},
                      Stall{"ClientStalls80ms", 0, 800'000}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace iso_channel_test
