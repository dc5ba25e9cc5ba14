// The engine with its threads on the manual clock: start leads and the steps after them, transfers in
// flight, gap resets, feedback rules, the clock check, the single-direction stop pause and device loss.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/iso/engine/engine_fixture.h"

namespace iso_engine_test {
namespace {

template <std::shared_ptr<sim::uac::UacDevice> (*make)(UsbSpeed)>
std::shared_ptr<sim::devices::SimUsbDevice> Model(UsbSpeed speed) {
  return make(speed);
}

TEST_F(EngineTest, TimingModesOfTheModels) {
  struct Case {
    const char* name;
    std::shared_ptr<sim::devices::SimUsbDevice> (*make)(UsbSpeed);
    UsbSpeed speed;
    RenderTiming timing;
  };
  const Case cases[] = {
      {"uac1", Model<models::MakeIsoUac1Device>, UsbSpeed::Full, RenderTiming::CaptureClocked},
      {"uac2 feedback", Model<models::MakeIsoUac2FeedbackDevice>, UsbSpeed::High, RenderTiming::CaptureClocked},
      {"implicit", Model<models::MakeIsoImplicitDevice>, UsbSpeed::High, RenderTiming::CaptureClocked},
      {"interval 4", Model<models::MakeIsoInterval4Device>, UsbSpeed::High, RenderTiming::ExplicitFeedback},
  };
  for (const Case& c : cases) {
    Plug(c.make(c.speed));
    ASSERT_NE(engine_, nullptr) << c.name;
    EXPECT_EQ(Engine().Timing(), c.timing) << c.name;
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
