// The engine against device clocks 150 ppm off the host's, per timing mode, for ten simulated minutes:
// the render FIFO stays inside its bounds, it never runs dry or over, no packet leaves the nominal size by
// more than a frame, and neither direction resets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "platform/ks/mmreg.h"
#include "tests/iso/engine/engine_fixture.h"
#include "tests/iso/uac/iso_uac_fixture.h"

namespace iso_engine_test {
namespace {

constexpr UCHAR kRenderEndpoint = 0x01;
constexpr UCHAR kFeedbackEndpoint = 0x82;

// A render-only standard-class device: stereo 16-bit at `rate`, its data endpoint at `interval`, with or
// without an explicit feedback endpoint (class 2.0 at high speed, 1.0 at full speed).
std::shared_ptr<sim::devices::SimUsbDevice> RenderOnly(UsbSpeed speed, UCHAR interval, bool feedback, ULONG rate) {
  const bool high = speed == UsbSpeed::High;
  sim::uac::AltSpec alt = high ? sim::uac::Pcm(2, 16, 2) : sim::uac::Pcm10(2, 16, 2, {rate});
  alt.isochronous = true;
  alt.interval = interval;
  alt.maxPacketSize = static_cast<std::uint16_t>(high ? 4 * (rate * (1u << (interval - 1)) / 8000 + 2)
                                                      : 4 * (rate / 1000 + 2));
  if (feedback) alt.feedbackEndpoint = kFeedbackEndpoint;
  iso_test::UacFunctionBuilder f(high ? iso_test::UacVersion::k20 : iso_test::UacVersion::k10, speed);
  if (high) {
    f.ClockSource(0x10, sim::uac::Rates({rate}));
    f.InputTerminal(1, sim::uac::tt::kUsbStreaming, 2, 0x10).OutputTerminal(2, sim::uac::tt::kSpeaker, 1, 0x10);
  } else {
    f.InputTerminal(1, sim::uac::tt::kUsbStreaming, 2).OutputTerminal(2, sim::uac::tt::kSpeaker, 1);
  }
  f.Streaming(1, 1, kRenderEndpoint).Alt(alt);
  return iso_test::StandardDevice(f, speed);
}

struct DriftCase {
  const char* id;
  RenderTiming timing;
  std::shared_ptr<sim::devices::SimUsbDevice> (*make)();
  ULONG bits;
  double ppm;
};

class DriftTest : public EngineTest, public ::testing::WithParamInterface<DriftCase> {};

// Simulated milliseconds; ORVANE_ISO_DRIFT_MS shortens a local run.
LONGLONG SimulatedMs() {
  const char* override = std::getenv("ORVANE_ISO_DRIFT_MS");
  return override != nullptr ? std::atoll(override) : 10 * 60 * 1000;
}

TEST_P(DriftTest, TenMinutesStayInsideTheFifo) {
  const DriftCase& c = GetParam();
  StreamOptions options;
  options.ppm = c.ppm;
  Plug(c.make(), options);
  host_.Open(2, c.bits, 48000);
  ASSERT_EQ(Start(kIsoRender), STATUS_SUCCESS);
  ASSERT_EQ(Engine().Timing(), c.timing);
  Step(500);  // the FIFO settles at its working fill
  LONGLONG lowest = Device().FifoFrames(kRenderEndpoint), highest = lowest;
  const LONGLONG total = SimulatedMs();
  constexpr LONGLONG kChunk = 4;
  for (LONGLONG ms = 0; ms < total; ms += kChunk) {
    Step(kChunk, kChunk);
    const LONGLONG fill = Device().FifoFrames(kRenderEndpoint);
    lowest = std::min(lowest, fill);
    highest = std::max(highest, fill);
  }
  const sim::streaming::EndpointStats s = Device().Stats(kRenderEndpoint);
  EXPECT_EQ(s.underruns, 0u);
  EXPECT_EQ(s.overruns, 0u);
  EXPECT_EQ(s.outOfRange, 0u);
  EXPECT_EQ(Read(Engine().Counters().renderResets), 0);
  EXPECT_EQ(Read(Engine().Counters().captureResets), 0);
  // Bounded: the fill moves by less than the render transfers in flight hold (8 x 8 ms at 48 frames a ms).
  EXPECT_GT(lowest, 0);
  EXPECT_LT(highest - lowest, 8 * 8 * 48) << lowest << " .. " << highest;
  RecordProperty("fifo_lowest", static_cast<int>(lowest));
  RecordProperty("fifo_highest", static_cast<int>(highest));
}

const DriftCase kCases[] = {
    {"CaptureClockedFast", RenderTiming::CaptureClocked, [] { return std::shared_ptr<sim::devices::SimUsbDevice>(models::MakeIsoUac1Device(UsbSpeed::Full)); }, 16, 150},
    {"CaptureClockedSlow", RenderTiming::CaptureClocked, [] { return std::shared_ptr<sim::devices::SimUsbDevice>(models::MakeIsoUac1Device(UsbSpeed::Full)); }, 16, -150},
    {"FeedbackFullSpeedFast", RenderTiming::ExplicitFeedback, [] { return RenderOnly(UsbSpeed::Full, 1, true, 48000); }, 16, 150},
    {"FeedbackFullSpeedSlow", RenderTiming::ExplicitFeedback, [] { return RenderOnly(UsbSpeed::Full, 1, true, 48000); }, 16, -150},
    {"FeedbackHighSpeedInterval1Fast", RenderTiming::ExplicitFeedback, [] { return RenderOnly(UsbSpeed::High, 1, true, 48000); }, 16, 150},
    {"FeedbackHighSpeedInterval1Slow", RenderTiming::ExplicitFeedback, [] { return RenderOnly(UsbSpeed::High, 1, true, 48000); }, 16, -150},
    {"FeedbackHighSpeedInterval4Fast", RenderTiming::ExplicitFeedback, [] { return RenderOnly(UsbSpeed::High, 4, true, 48000); }, 16, 150},
    {"FeedbackHighSpeedInterval4Slow", RenderTiming::ExplicitFeedback, [] { return RenderOnly(UsbSpeed::High, 4, true, 48000); }, 16, -150},
    {"OpenLoopAdaptiveFast", RenderTiming::OpenLoop, [] { return RenderOnly(UsbSpeed::High, 1, false, 48000); }, 16, 150},
    {"OpenLoopAdaptiveSlow", RenderTiming::OpenLoop, [] { return RenderOnly(UsbSpeed::Full, 1, false, 48000); }, 16, -150},
};

INSTANTIATE_TEST_SUITE_P(Modes, DriftTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DriftCase>& info) { return info.param.id; });

}  // namespace
}  // namespace iso_engine_test
