// The engine with its threads on the manual clock: start leads and the steps after them, transfers in
// flight, gap resets, feedback rules, the clock check, the single-direction stop pause and device loss.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/trace/trace_sink.h"
#include "platform/usb/usb_descriptors.h"
#include "tests/iso/engine/engine_fixture.h"

namespace iso_engine_test {
namespace {

template <std::shared_ptr<sim::uac::UacDevice> (*make)(UsbSpeed)>
std::shared_ptr<sim::devices::SimUsbDevice> Model(UsbSpeed speed) {
  return make(speed);
}

// The timing a render selection brings: capture-clocked from the start for a device whose render follows
// capture, else that of the selected setting.
TEST_F(EngineTest, TimingModesOfTheModels) {
  struct Case {
    const char* name;
    std::shared_ptr<sim::devices::SimUsbDevice> (*make)(UsbSpeed);
    UsbSpeed speed;
    ULONG bits;
    RenderTiming timing;
  };
  const Case cases[] = {
      {"uac1", Model<models::MakeIsoUac1Device>, UsbSpeed::Full, 16, RenderTiming::CaptureClocked},
      {"uac2 feedback", Model<models::MakeIsoUac2FeedbackDevice>, UsbSpeed::High, 16, RenderTiming::CaptureClocked},
      {"implicit", Model<models::MakeIsoImplicitDevice>, UsbSpeed::High, 32, RenderTiming::CaptureClocked},
      {"interval 4", Model<models::MakeIsoInterval4Device>, UsbSpeed::High, 32, RenderTiming::ExplicitFeedback},
      {"packet headers, two clocks", Model<models::MakeIsoPacketHeaderTwoClockDevice>, UsbSpeed::High, 32,
       RenderTiming::OpenLoop},
  };
  for (const Case& c : cases) {
    Plug(c.make(c.speed));
    ASSERT_NE(engine_, nullptr) << c.name;
    host_.Open(2, c.bits, 48000);
    ASSERT_EQ(Engine().SelectStreamingFormat(kIsoRender), STATUS_SUCCESS) << c.name;
    EXPECT_EQ(Engine().Timing(), c.timing) << c.name;
    EXPECT_EQ(Audio().GetRenderTiming(), c.timing) << c.name;
  }
}

TEST_F(EngineTest, DuplexStartLeadsThenStepsWithEightTransfersInFlightEachWay) {
  Plug(models::MakeIsoUac1Device(UsbSpeed::Full));
  host_.Open(2, 16, 48000);
  ULONG captureGo = 0, renderGo = 0;
  ULONG captureNext = 0, renderNext = 0;
  LONG captureMost = 0, renderMost = 0;
  NTSTATUS status = STATUS_PENDING;
  RunWhileStepping([&] { status = Engine().StartStream(kIsoRender); },
                   [&] {
                     // The first settle after each direction's first submissions, the clock not yet moved.
                     if (captureGo == 0 && InFlight(Engine().capture) != 0) {
                       captureGo = Frame();
                       captureNext = Engine().capture.nextStartFrame;
                     }
                     if (renderGo == 0 && InFlight(Engine().render) != 0) {
                       renderGo = Frame();
                       renderNext = Engine().render.nextStartFrame;
                     }
                     captureMost = std::max(captureMost, InFlight(Engine().capture));
                     renderMost = std::max(renderMost, InFlight(Engine().render));
                   });
  ASSERT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(Engine().StartCount(kIsoRender), 1u);
  EXPECT_EQ(Engine().StartCount(kIsoCapture), 1u);
  // Eight 1 ms capture transfers from 7 frames ahead; eight 8 ms render transfers from 1 frame ahead.
  EXPECT_EQ(captureNext, captureGo + 7 + 7 * 1);
  EXPECT_EQ(renderNext, renderGo + 1 + 7 * 8);
  EXPECT_EQ(captureMost, 8);
  EXPECT_EQ(renderMost, 8);
  Step(100);
  EXPECT_EQ(InFlight(Engine().capture), 8);
  EXPECT_EQ(InFlight(Engine().render), 8);
  EXPECT_EQ(Read(Engine().Counters().captureResets), 0);
  EXPECT_EQ(Read(Engine().Counters().renderResets), 0);
  EXPECT_GT(Read(Engine().Counters().renderTransfers), 5);
  const sim::streaming::EndpointStats render = Device().Stats(models::kRenderEndpoint);
  EXPECT_EQ(render.lostFrames, 0u);
}

}  // namespace
}  // namespace iso_engine_test

namespace iso_engine_test {
namespace {

constexpr UCHAR kCaptureEndpoint = models::kCaptureEndpoint;
constexpr UCHAR kRenderEndpoint = models::kRenderEndpoint;

class EngineFlowTest : public EngineTest {
 protected:
  LONGLONG StepUntil(const std::function<bool()>& done, LONGLONG limit) {
    for (LONGLONG ms = 0; ms < limit; ++ms) {
      if (done()) return ms;
      Step(1);
    }
    return done() ? limit : -1;
  }
  void StartDuplex() {
    Plug(models::MakeIsoUac1Device(UsbSpeed::Full));
    host_.Open(2, 16, 48000);
    ASSERT_EQ(Start(kIsoRender), STATUS_SUCCESS);
    Step(100);
  }
};

TEST_F(EngineFlowTest, ACompletionGapOfTheTransfersInFlightResetsASmallerOneIsOnlyTraced) {
  struct Case {
    LONGLONG late;  // ms one capture transfer completes late
    bool reset;
  };
  // Eight 1 ms capture transfers in flight: a completion 8 frames after the previous one resets, 2 does not.
  const Case cases[] = {{7, true}, {1, false}};
  for (const Case& c : cases) {
    StartDuplex();
    platform::trace::Clear();
    const LONG64 resets = Read(Engine().Counters().captureGapResets);
    const LONG64 renderResets = Read(Engine().Counters().renderResets);
    Device().LateCompletions(kCaptureEndpoint, c.late * kMs, 1);
    const LONGLONG seen = StepUntil([&] { return Read(Engine().Counters().renderResets) != renderResets; }, 40);
    EXPECT_EQ(Read(Engine().Counters().captureGapResets) - resets, c.reset ? 1 : 0) << c.late;
    EXPECT_TRUE(platform::trace::Contains("frames apart")) << c.late;
    if (!c.reset) {
      EXPECT_EQ(seen, -1) << "no reset";
      ASSERT_EQ(Stop(kIsoRender), STATUS_SUCCESS);
      continue;
    }
    ASSERT_GE(seen, 0) << "the capture reset takes the capture-clocked render side with it";
    // The render side drains, pauses 25 ms, measures and sends again.
    ASSERT_GE(StepUntil([&] { return InFlight(Engine().render) == 0; }, 100), 0);
    const LONGLONG back = StepUntil([&] { return InFlight(Engine().render) != 0; }, 300);
    EXPECT_GE(back, 25);
    Step(100);
    EXPECT_EQ(InFlight(Engine().capture), 8);
    EXPECT_EQ(InFlight(Engine().render), 8);
    ASSERT_EQ(Stop(kIsoRender), STATUS_SUCCESS);
  }
}

TEST_F(EngineFlowTest, AClockThatNeverBecomesValidFailsTheStartWithoutAThread) {
  Plug(models::MakeIsoUac2FeedbackDevice(UsbSpeed::High));
  host_.Open(2, 16, 48000);
  Device().InvalidClock();
  const ULONG before = Frame();
  EXPECT_EQ(Start(kIsoRender), STATUS_UNSUCCESSFUL);
  EXPECT_GE(Frame() - before, 100u);
  EXPECT_EQ(Engine().capture.thread, nullptr);
  EXPECT_EQ(Engine().render.thread, nullptr);
  EXPECT_EQ(Engine().StartCount(kIsoRender), 0u);
  EXPECT_EQ(Device().Stats(kCaptureEndpoint).packets, 0u);
}

TEST_F(EngineFlowTest, ExplicitFeedbackSendsNoRenderDataBeforeTheFirstGoodFeedback) {
  Plug(models::MakeIsoInterval4Device(UsbSpeed::High));
  host_.Open(2, 24, 48000);
  host_.requested[0].bits = 32;  // 24 bits in 4-byte subslots
  host_.requested[0].bytesPerFrame = 8;
  // The first feedback transfers fail: the render side resets and tries again, sending nothing meanwhile.
  Device().BadFeedback({}, 8, USBD_STATUS_XACT_ERROR);
  bool early = false;
  NTSTATUS status = STATUS_PENDING;
  RunWhileStepping([&] { status = Engine().StartStream(kIsoRender); },
                   [&] {
                     if (Device().Stats(kRenderEndpoint).packets != 0 && Read(Engine().Counters().feedbackTransfers) == 0)
                       early = true;
                   });
  ASSERT_EQ(status, STATUS_SUCCESS);
  EXPECT_FALSE(early);
  EXPECT_GT(Read(Engine().Counters().renderResets), 0);
  Step(200);
  EXPECT_EQ(InFlight(Engine().render), 8);
  EXPECT_GT(Device().Stats(kRenderEndpoint).packets, 100u);
}

// The bus may turn a render transfer away at once, its completion running inside the submission; the render
// DPC then retires it from the render sources before the submission has returned. Each source lists a
// transfer before it goes out, so that the one retired is the one that completed and each source lists
// exactly the transfers on the bus; a record still listed when it goes out again is listed twice.
TEST_F(EngineFlowTest, ARenderTransferThatCompletesInsideItsSubmissionIsRetiredAsTheOneThatCompleted) {
  Plug(models::MakeIsoInterval4Device(UsbSpeed::High));
  host_.Open(2, 24, 48000);
  host_.requested[0].bits = 32;  // 24 bits in 4-byte subslots
  host_.requested[0].bytesPerFrame = 8;
  IsoStreamEngine& engine = Engine();
  std::atomic<bool> retiredFirst{false};
  // The first render data transfer, sent by the render thread.
  bus_->RefuseNextIso(device_, kRenderEndpoint, USBD_STATUS_ISOCH_REQUEST_FAILED, [&] {
    while (Read(engine.Counters().renderFailures) == 0) std::this_thread::yield();
    retiredFirst = true;
  });
  ASSERT_EQ(Start(kIsoRender), STATUS_SUCCESS);
  auto listed = [&](const char* when) {
    const LONG onBus = InterlockedCompareExchange(&engine.renderTransfersInFlight, 0, 0);
    EXPECT_EQ(engine.asioSource.InFlightCount(), static_cast<ULONG>(onBus)) << when;
    EXPECT_EQ(engine.waveSource.InFlightCount(), static_cast<ULONG>(onBus)) << when;
  };
  listed("after the start");
  // The refusal resets the render side; it drains, pauses and sends every record again.
  Step(200);
  EXPECT_TRUE(retiredFirst);
  EXPECT_GT(Read(engine.Counters().renderResets), 0);
  EXPECT_EQ(InFlight(engine.render), 8);
  listed("streaming again");
  EXPECT_GT(Device().Stats(kRenderEndpoint).packets, 100u);
}

TEST_F(EngineFlowTest, FeedbackOfZeroOrOutsideTheWindowCountsAsNominalPerMicroframe) {
  // High speed, data bInterval 4: one packet every eight microframes, feedback still per microframe.
  Plug(models::MakeIsoInterval4Device(UsbSpeed::High));
  host_.Open(2, 32, 48000);
  ASSERT_EQ(Engine().SelectStreamingFormat(kIsoRender), STATUS_SUCCESS);
  const ULONG nominal = 6u << 16;
  ASSERT_EQ(Engine().NominalRenderFeedback(), nominal);
  struct Case {
    ULONG value, used;
  };
  const Case cases[] = {
      {0, nominal},
      {nominal + 0x100, nominal + 0x100},
      {nominal - 0x10000, nominal - 0x10000},
      {nominal + 0x10000, nominal + 0x10000},
      {nominal + 0x10001, nominal},
      {nominal - 0x10001, nominal},
      {0x8000, nominal},
      {48u << 16, nominal},  // a per-packet value is eight microframes' worth
  };
  for (const Case& c : cases) EXPECT_EQ(Engine().CheckedFeedback(c.value), c.used) << std::hex << c.value;
  Engine().SelectZeroBandwidth(kIsoRender);
}

TEST_F(EngineFlowTest, ASingleDirectionDeviceIdlesItsInterface50MsAfterItsLastTransfer) {
  struct Case {
    bool duplex;
    LONGLONG atLeast, below;
  };
  const Case cases[] = {{false, 50, 1000}, {true, 0, 50}};
  for (const Case& c : cases) {
    if (c.duplex) {
      StartDuplex();
    } else {
      Plug(models::MakeIsoInterval4Device(UsbSpeed::High));
      host_.Open(2, 32, 48000);
      ASSERT_EQ(Start(kIsoRender), STATUS_SUCCESS);
      Step(50);
    }
    bus_->WireOf(device_).Clear();
    ULONGLONG packets = Device().Stats(kRenderEndpoint).packets;
    ULONG lastPacket = Frame(), idled = 0;
    NTSTATUS status = STATUS_PENDING;
    RunWhileStepping([&] { status = Engine().StopStream(kIsoRender); },
                     [&] {
                       const ULONGLONG now = Device().Stats(kRenderEndpoint).packets;
                       if (now != packets) lastPacket = Frame(), packets = now;
                       for (const auto& r : bus_->WireOf(device_).Records())
                         if (idled == 0 && r.setup.bRequest == USB_REQUEST_SET_INTERFACE && r.setup.wValue == 0 &&
                             r.setup.wIndex == models::kRenderInterface)
                           idled = Frame();
                     });
    ASSERT_EQ(status, STATUS_SUCCESS);
    // The selection is the stop's last step: when no settle saw it, it came as the stop returned.
    if (idled == 0) idled = Frame();
    EXPECT_GE(static_cast<LONGLONG>(idled - lastPacket), c.atLeast) << c.duplex;
    EXPECT_LT(static_cast<LONGLONG>(idled - lastPacket), c.below) << c.duplex;
  }
}

TEST_F(EngineFlowTest, AFeedbackCompletionThatFindsTheDeviceGoneMarksItRemoved) {
  Plug(models::MakeIsoInterval4Device(UsbSpeed::High));
  host_.Open(2, 32, 48000);
  struct Case {
    NTSTATUS status;
    bool gone;
  };
  const Case cases[] = {{STATUS_DEVICE_NOT_CONNECTED, true}, {STATUS_NO_SUCH_DEVICE, true},
                        {STATUS_DELETE_PENDING, true}, {STATUS_UNSUCCESSFUL, false}, {STATUS_CANCELLED, false}};
  for (const Case& c : cases) {
    const int before = host_.removed.load();
    KeClearEvent(&Engine().render.reset);
    Engine().ProcessFeedback(c.status, 0, nullptr);
    EXPECT_EQ(host_.removed.load() - before, c.gone ? 1 : 0) << std::hex << c.status;
    EXPECT_TRUE(KeReadStateEvent(&Engine().render.reset)) << "every failure resets the render side";
  }
  KeClearEvent(&Engine().render.reset);
}

}  // namespace
}  // namespace iso_engine_test

namespace iso_engine_test {
namespace {

TEST_F(EngineTest, WindowsRenderFramesComeBackThroughTheDevicesLoopbackInOrder) {
  Plug(models::MakeIsoUac1Device(UsbSpeed::Full));
  host_.Open(2, 16, 48000);
  WindowsLoop loop;
  loop.frames = 48000;  // a second of Windows render audio
  LoopWindowsAudio(loop);
  ASSERT_EQ(Start(kIsoRender), STATUS_SUCCESS);
  ASSERT_EQ(Engine().waveSource.Start(), STATUS_SUCCESS);
  host_.running[0] = true;
  host_.running[1] = true;
  Step(1500);
  host_.running[0] = false;
  host_.running[1] = false;
  // Silence until the first render frame comes round; from there every frame follows the one before.
  EXPECT_EQ(FramesHeardInOrder(loop), loop.frames) << "the whole second came back";
  EXPECT_EQ(Device().Stats(models::kRenderEndpoint).underruns, 0u);
}

}  // namespace
}  // namespace iso_engine_test
