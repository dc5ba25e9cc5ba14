// A device whose render settings differ in how they are timed: 16-bit with an explicit feedback endpoint,
// 24-bit in 4-byte subslots without one. Render streams in the selected setting's timing, end to end:
// Windows render frames go out through it and come back through the device's loopback in order.
#include <gtest/gtest.h>

#include "sim/devices/uac/uac_builder.h"
#include "tests/iso/engine/engine_fixture.h"

namespace iso_engine_test {
namespace {

constexpr UCHAR kRenderEndpoint = models::kRenderEndpoint;
constexpr UCHAR kFeedbackEndpoint = models::kFeedbackEndpoint;
constexpr UCHAR kRenderClock = 0x10;
constexpr UCHAR kCaptureClock = 0x11;

// Capture on a clock of its own (render is then timed by its setting), or its first setting flagged as
// render's implicit feedback (render then follows capture whatever its setting has).
std::shared_ptr<sim::devices::SimUsbDevice> SettingsThatDiffer(bool implicitCapture) {
  namespace uac = sim::uac;
  uac::UacFunctionBuilder f(uac::UacVersion::k20, UsbSpeed::High);
  f.InterfaceClass(1);
  f.ClockSource(kRenderClock, uac::Rates({48000})).ClockSource(kCaptureClock, uac::Rates({48000}));
  f.InputTerminal(1, uac::tt::kUsbStreaming, 2, kRenderClock).OutputTerminal(2, uac::tt::kSpeaker, 1, kRenderClock);
  f.InputTerminal(4, uac::tt::kLineConnector, 2, kCaptureClock)
      .OutputTerminal(6, uac::tt::kUsbStreaming, 4, kCaptureClock);
  f.Streaming(1, 1, kRenderEndpoint)
      .Alt(uac::Iso(uac::Pcm(2, 16, 2), uac::iso::kSyncAsynchronous, kFeedbackEndpoint))
      .Alt(uac::Iso(uac::Pcm(2, 24, 4), uac::iso::kSyncAsynchronous));
  uac::AltSpec capture16 = uac::Iso(uac::Pcm(2, 16, 2), uac::iso::kSyncAsynchronous);
  capture16.implicitFeedback = implicitCapture;
  f.Streaming(2, 6, models::kCaptureEndpoint)
      .Alt(capture16)
      .Alt(uac::Iso(uac::Pcm(2, 24, 4), uac::iso::kSyncAsynchronous));
  sim::devices::DeviceIdentity id;
  id.vendorId = models::kVendorIso;
  id.productId = models::kProductIsoGeneric;
  return f.MakeDevice(id, UsbSpeed::High);
}

struct TimingCase {
  const char* id;
  bool implicitCapture;
  ULONG bits;  // the Windows format, which picks the render setting
  RenderTiming timing;
};

class SettingTimingTest : public EngineTest, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(SettingTimingTest, RenderStreamsInTheSelectedSettingsTimingAndItsFramesComeBack) {
  const TimingCase& c = GetParam();
  Plug(SettingsThatDiffer(c.implicitCapture));
  host_.Open(2, c.bits, 48000);
  WindowsLoop loop;
  loop.sampleBytes = c.bits / 8;
  loop.frames = 24000;  // half a second of Windows render audio
  LoopWindowsAudio(loop);
  ASSERT_EQ(Start(kIsoRender), STATUS_SUCCESS);
  EXPECT_EQ(Engine().Timing(), c.timing);
  ASSERT_EQ(Engine().waveSource.Start(), STATUS_SUCCESS);
  host_.running[0] = true;
  host_.running[1] = true;
  Step(1000);
  host_.running[0] = false;
  host_.running[1] = false;

  EXPECT_EQ(Read(Engine().Counters().renderResets), 0);
  EXPECT_EQ(Read(Engine().Counters().captureResets), 0);
  EXPECT_GT(Read(Engine().Counters().renderTransfers), 100);
  // Feedback is asked for only where it paces render.
  const bool feedback = c.timing == RenderTiming::ExplicitFeedback;
  EXPECT_EQ(Read(Engine().Counters().feedbackTransfers) > 0, feedback);
  EXPECT_EQ(Device().Stats(kFeedbackEndpoint).packets > 0, feedback);
  const sim::streaming::EndpointStats render = Device().Stats(kRenderEndpoint);
  EXPECT_EQ(render.underruns, 0u);
  EXPECT_EQ(render.overruns, 0u);
  EXPECT_EQ(render.outOfRange, 0u);

  // Silence until the first render frame comes round; from there every frame follows the one before.
  EXPECT_EQ(FramesHeardInOrder(loop), loop.frames) << "the whole half second came back";
}

INSTANTIATE_TEST_SUITE_P(Settings, SettingTimingTest,
                         ::testing::Values(TimingCase{"FeedbackSetting", false, 16, RenderTiming::ExplicitFeedback},
                                           TimingCase{"SettingWithoutFeedback", false, 32, RenderTiming::OpenLoop},
                                           TimingCase{"ImplicitCaptureFeedbackSetting", true, 16,
                                                      RenderTiming::CaptureClocked},
                                           TimingCase{"ImplicitCaptureSettingWithoutFeedback", true, 32,
                                                      RenderTiming::CaptureClocked}),
                         [](const auto& info) { return std::string(info.param.id); });

}  // namespace
}  // namespace iso_engine_test
