// Teardown against the routine that retired the last transfer: that routine signals the direction drained
// and then still runs (it lets go of the engine's locks and returns through the engine's and the USB
// device's completion code). The platform holds it right there; the engine is destroyed meanwhile and
// must not be freed under it. Under AddressSanitizer a routine that touches a freed engine stops the test.
#include <gtest/gtest.h>

#include <thread>

#include "platform/km/dpc.h"
#include "platform/km/dpc_signal_hold.h"
#include "platform/km/work_item_signal_hold.h"
#include "platform/usb/usbd_status.h"
#include "tests/iso/engine/engine_fixture.h"

namespace iso_engine_test {
namespace {

namespace clk = platform::km::clock;
namespace hold = platform::km::dpc_signal_hold;

TEST_F(EngineTest, DestroyingTheEngineWaitsForTheRoutineThatSignalledItsLastTransferDone) {
  struct Case {
    const char* name;
    std::shared_ptr<sim::uac::UacDevice> (*make)(UsbSpeed);
    UsbSpeed speed;
    ULONG bits;
    // The destructor has told the last of the engine's transfers to stop coming back; the event the
    // routine that retires the last one sets.
    bool (*lastStopping)(IsoStreamEngine&);
    PKEVENT (*drained)(IsoStreamEngine&);
  };
  auto captureStopping = [](IsoStreamEngine& e) { return KeReadStateEvent(&e.capture.stop) != 0; };
  auto captureDrained = [](IsoStreamEngine& e) { return &e.capture.drained; };
  // Render data drained first, then the feedback transfers are let run out.
  auto feedbackStopping = [](IsoStreamEngine& e) {
    return KeReadStateEvent(&e.render.stop) != 0 && KeReadStateEvent(&e.feedbackRunning) == 0;
  };
  auto feedbackDrained = [](IsoStreamEngine& e) { return &e.feedbackDrained; };
  const Case cases[] = {
      {"capture-clocked, full speed", models::MakeIsoUac1Device, UsbSpeed::Full, 16, captureStopping,
       captureDrained},
      {"capture-clocked, high speed", models::MakeIsoUac2FeedbackDevice, UsbSpeed::High, 16, captureStopping,
       captureDrained},
      {"explicit feedback, render only", models::MakeIsoInterval4Device, UsbSpeed::High, 32, feedbackStopping,
       feedbackDrained},
  };
  // Not a case: the render data side of a render-only open-loop device, whose routine after the drain is
  // the same (DrainCompleted). With time moving on unsettled its last transfers may fail, and a failed
  // render transfer is retired by a work item, which the hold does not catch.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plug(c.make(c.speed));
    // Completions on the bus's own routines: a held routine must not hold up the pipe reset that ends the
    // capture thread.
    bus_->SetCompletionMode(device_, platform::usb::CompletionMode::Inline);
    host_.Open(2, c.bits, 48000);
    ASSERT_EQ(Start(kIsoRender), STATUS_SUCCESS);
    Step(20);

    IsoStreamEngine* engine = engine_.get();
    Caller destroy([engine] { delete engine; });
    // Time moves as in any stop until the last transfers are told to stop coming back; they are still on
    // the bus, and none completes before the clock moves again.
    for (;;) {
      while (!destroy.DoneOrWaiting()) std::this_thread::yield();
      if (destroy.Done()) {
        engine_.release();
        FAIL() << "the engine went before its last transfers were told to stop";
      }
      Settle();
      if (c.lastStopping(*engine)) break;
      clk::Advance(kMs);
    }
    engine_.release();  // the worker frees it
    hold::Arm(c.drained(*engine));
    // Every transfer still on the bus completes; the routine that retires the last one is held once it
    // has signalled the drain, and stays held unless the destructor waits for it.
    for (int ms = 0; ms < 100; ++ms) clk::Advance(kMs);
    destroy.Join();
    EXPECT_TRUE(hold::Reached()) << "no routine signalled the last transfer done";
    EXPECT_FALSE(hold::Caught()) << "the engine was freed while that routine still ran";
    hold::Release();
    KeFlushQueuedDpcs();
  }
}

// A failed feedback transfer comes back through a work item, which sends it again or gives it up. The one
// that gives up the last signals the feedback transfers drained while it still holds the engine's lock; the
// render thread then ends and the engine may go, but the routine has yet to let go of that lock and return.
// No DPC flush waits for a work item. The platform holds the routine right after its signal; under
// AddressSanitizer a routine that lets go of a freed engine's lock stops the test.
TEST_F(EngineTest, DestroyingTheEngineWaitsForTheWorkItemThatSignalledItsLastFeedbackTransferDone) {
  namespace work = platform::km::work_item_signal_hold;
  Plug(models::MakeIsoInterval4Device(UsbSpeed::High));
  host_.Open(2, 32, 48000);
  ASSERT_EQ(Start(kIsoRender), STATUS_SUCCESS);
  Step(20);

  IsoStreamEngine* engine = engine_.get();
  PKTHREAD renderThread = engine->render.thread;
  ASSERT_NE(renderThread, nullptr);
  ObReferenceObject(renderThread);
  Caller destroy([engine] { delete engine; });
  // Time moves as in any stop until the render data has drained and the feedback transfers are let run
  // out; they are still on the bus.
  for (;;) {
    while (!destroy.DoneOrWaiting()) std::this_thread::yield();
    if (destroy.Done()) {
      engine_.release();
      ObDereferenceObject(renderThread);
      FAIL() << "the engine went before its feedback transfers were let run out";
    }
    Settle();
    if (KeReadStateEvent(&engine->render.stop) != 0 && KeReadStateEvent(&engine->feedbackRunning) == 0) break;
    clk::Advance(kMs);
  }
  engine_.release();  // the worker frees it
  // Every feedback transfer still on the bus fails from here: each is given up by a work item, and the
  // one that gives up the last is held once it has signalled the drain.
  Device().BadFeedback({}, 1000, USBD_STATUS_XACT_ERROR);
  work::Arm(&engine->feedbackDrained);
  for (int ms = 0; ms < 100; ++ms) clk::Advance(kMs);
  auto ended = [renderThread] {
    LARGE_INTEGER now{};
    return KeWaitForSingleObject(renderThread, Executive, KernelMode, FALSE, &now) == STATUS_SUCCESS;
  };
  // The engine gone, or the render thread ended and the destruction waiting while the routine is held.
  while (!destroy.Done() && !(work::Holding() && ended() && destroy.DoneOrWaiting())) std::this_thread::yield();
  EXPECT_TRUE(work::Reached()) << "no work item signalled the last feedback transfer done";
  EXPECT_FALSE(destroy.Done()) << "the engine was freed while the work item that signalled its drain still ran";
  work::Release();
  destroy.Join();
  ObDereferenceObject(renderThread);
}

}  // namespace
}  // namespace iso_engine_test
