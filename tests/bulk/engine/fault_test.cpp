// Faults around the engine: a device that vanishes mid-stream, a device that loses power mid-stream, a
// device clock that never becomes valid, and a machine short of threads or pool when a direction starts. Each must leave no thread, no start
// reference and no pool block behind, and every stopped direction's stop event set.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/km/dispatcher.h"
#include "platform/km/power.h"
#include "sim/devices/uac/uac_codes.h"
#include "sim/devices/uac/uac_requests.h"
#include "tests/bulk/engine/engine_fixture.h"

namespace engine_test {
namespace {

namespace pool = platform::km::pool;

bool StopSet(StreamEngine& engine, UCHAR direction) {
  return KeReadStateEvent(direction ? &engine.captureStop : &engine.renderStop) != 0;
}

// The engine is back where it was before any start: no thread, no reference, both directions stopped and
// (unless the device is gone) its streaming interfaces at zero bandwidth.
void ExpectStopped(CUSBAudioAdapter& adapter, BulkStreamDevice& device, bool deviceThere = true) {
  EXPECT_EQ(adapter.captureThread, nullptr);
  EXPECT_EQ(adapter.renderThread, nullptr);
  EXPECT_EQ(adapter.captureStreams, 0);
  EXPECT_EQ(adapter.renderStreams, 0);
  for (UCHAR direction : {kCapture, kRender})
    if (adapter.usbDevice->GetInterface(direction) != nullptr) {
      EXPECT_TRUE(StopSet(adapter.engine, direction)) << "direction " << int(direction);
      if (deviceThere) {
        EXPECT_EQ(
            device.Inner().AlternateSetting(direction ? models::kCaptureInterface : models::kRenderInterface),
            0)
            << "direction " << int(direction);
      }
    }
  EXPECT_EQ(platform::km::threads::RunningSystemThreads(), 0u);
}

struct VanishCase {
  const char* name;
  UCHAR endpoint;
  ULONGLONG atTransfer;
};

class Vanish : public EngineTest, public ::testing::WithParamInterface<VanishCase> {};

// The device drops off the bus at the n-th completion: both threads end on the device-loss status, nothing
// is submitted once they have, and removal afterwards leaves nothing behind (checked by the fixture).
TEST_P(Vanish, MidStreamEndsBothThreadsWithNoFurtherSubmission) {
  const VanishCase& c = GetParam();
  ASSERT_EQ(Start(models::MakeUac2StereoDevice(), {}, 192000), STATUS_SUCCESS);
  std::atomic<ULONGLONG> submittedAtLoss{0};
  std::atomic<bool> gone{false};
  auto submitted = [&] {
    return Device().Stats(models::kCaptureEndpoint).submitted +
           Device().Stats(models::kRenderEndpoint).submitted;
  };
  Device().AtTransfer(c.endpoint, c.atTransfer, [&] {
    submittedAtLoss = submitted();
    Device().Unplugged();
    gone = true;
  });
  ASSERT_NO_FATAL_FAILURE(StartWindowsStreams({2, 32, 192000}));
  ASSERT_TRUE(WaitFor([&] { return gone.load(); }));
  PKTHREAD threads[] = {Adapter().captureThread, Adapter().renderThread};
  ASSERT_TRUE(WaitFor([&] {
    return platform::km::ThreadTerminated(threads[0]) && platform::km::ThreadTerminated(threads[1]);
  }));
  EXPECT_EQ(Engine().deviceGone, 1);
  EXPECT_EQ(InFlight(kCapture), 0);
  EXPECT_EQ(InFlight(kRender), 0);
  const ULONGLONG afterThreads = submitted();
  // Only what was already on its way when the device went can follow it; no loop retries.
  EXPECT_LE(afterThreads - submittedAtLoss, static_cast<ULONGLONG>(kCaptureSlotLimit + kRenderSlotLimit));

  StopWindowsStreams();
  ExpectStopped(Adapter(), Device(), false);
  EXPECT_EQ(submitted(), afterThreads) << "a stopped engine submitted again";
}

INSTANTIATE_TEST_SUITE_P(Moments, Vanish,
                         ::testing::Values(VanishCase{"first_capture", models::kCaptureEndpoint, 1},
                                           VanishCase{"later_capture", models::kCaptureEndpoint, 40},
                                           VanishCase{"first_render", models::kRenderEndpoint, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A start that comes once the device has vanished, before the bus has told anyone: the loss set the
// direction's stop and the start clears it again (a Windows stream started anew, or the render half of a
// start whose capture thread already met the loss). Neither the interface, still selected, nor a clock
// without a validity control asks the device, so the thread starts: it must end on the loss it finds
// rather than run on without ever resting.
TEST_F(EngineTest, StartAfterTheDeviceVanishedEndsItsThreadWithNothingSubmitted) {
  namespace clock = platform::km::clock;
  constexpr ULONG kRate = 48000;
  ASSERT_EQ(Start(models::MakeUac2RenderOnlyDevice(), {}, kRate), STATUS_SUCCESS);
  std::atomic<bool> gone{false};
  Device().AtTransfer(models::kRenderEndpoint, 1, [&] {
    Device().Unplugged();
    gone = true;
  });
  auto submitted = [&] { return Device().Stats(models::kRenderEndpoint).submitted; };
  auto threadEnded = [&] {
    return Adapter().renderThread == nullptr || platform::km::ThreadTerminated(Adapter().renderThread);
  };
  // The clock moves a millisecond whenever the render thread rests in a wait, until the thread has ended.
  // One that never rests holds the clock where it is: the wall-clock limit only guards against that hang.
  auto stepUntilThreadEnded = [&] {
    return WaitFor([&] {
      if (threadEnded()) return true;
      if (platform::km::ThreadWaiting(Adapter().renderThread)) clock::Advance(clock::kTicksPerMillisecond);
      return false;
    });
  };

  clock::ScopedManual manual;
  ASSERT_EQ(Adapter().OpenStream(kRender, 1, 2, 32, kRate), STATUS_SUCCESS);
  RunWhileStepping([&] { EXPECT_EQ(Adapter().StartStream(kRender), STATUS_SUCCESS); });
  // A render transfer carries most of a second. Only the loss matters here, not whether every step
  // settled in time.
  for (int step = 0; step < 500 && !gone; ++step) {
    clock::Advance(10 * clock::kTicksPerMillisecond);
    Settle();
  }
  ASSERT_TRUE(gone);
  ASSERT_TRUE(stepUntilThreadEnded());
  RunWhileStepping([&] { EXPECT_EQ(Adapter().StopStream(kRender), STATUS_SUCCESS); });
  ASSERT_TRUE(ThreadsGone());

  const ULONGLONG before = submitted();
  RunWhileStepping([&] { Adapter().StartStream(kRender); });
  ASSERT_TRUE(stepUntilThreadEnded()) << "the render thread never came to rest";
  EXPECT_EQ(Engine().deviceGone, 1);
  EXPECT_EQ(InFlight(kRender), 0);
  EXPECT_EQ(submitted(), before) << "a start on the vanished device submitted";

  RunWhileStepping([&] { EXPECT_EQ(Adapter().StopStream(kRender), STATUS_SUCCESS); });
  Adapter().CloseStream(kRender);
  ExpectStopped(Adapter(), Device(), false);
}

// Pulled from the bus while both directions stream, with no stop from Windows first: removal ends the
// threads and tears the adapter down; the fixture checks that no thread, pool block or IRP is left.
TEST_F(EngineTest, UnplugFromTheBusWhileStreaming) {
  ASSERT_EQ(Start(models::MakeUac2StereoDevice(), {}, 96000), STATUS_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(StartWindowsStreams({2, 16, 96000}));
  ASSERT_TRUE(WaitFor([&] { return Device().Stats(models::kCaptureEndpoint).transfers > 20; }));
  Unplug();
  EXPECT_EQ(platform::km::threads::RunningSystemThreads(), 0u);
}

// Power goes while both directions stream: from the query for D3 on neither loop submits, and both idle
// with nothing in flight. Windows stops its streams; back in D0 the device has no bandwidth reserved and
// the next start sets its clock again before both directions stream anew.
TEST_F(EngineTest, PowerLostMidStreamIdlesBothLoopsAndTheNextStartSetsTheClockAgain) {
  namespace power = platform::km::power;
  ASSERT_EQ(Start(models::MakeUac2StereoDevice(), {}, 48000), STATUS_SUCCESS);
  auto submitted = [&] {
    return Device().Stats(models::kCaptureEndpoint).submitted + Device().Stats(models::kRenderEndpoint).submitted;
  };
  auto streamed = [&](ULONGLONG capture, ULONGLONG render) {
    return WaitFor([&] {
      return Device().Stats(models::kCaptureEndpoint).transfers > capture &&
             Device().Stats(models::kRenderEndpoint).transfers > render;
    });
  };
  ASSERT_NO_FATAL_FAILURE(StartWindowsStreams({2, 16, 48000}));
  ASSERT_TRUE(streamed(4, 2));

  ASSERT_EQ(power::SendDevicePowerIrp(pdo_, IRP_MN_QUERY_POWER, PowerDeviceD3), STATUS_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return LoopsIdle(); }));
  const ULONGLONG idled = submitted();
  ASSERT_EQ(power::SendDevicePowerIrp(pdo_, IRP_MN_SET_POWER, PowerDeviceD3), STATUS_SUCCESS);
  EXPECT_EQ(Adapter().devicePowerState, 4u);
  EXPECT_EQ(Adapter().powerDownPending, 0);
  EXPECT_TRUE(LoopsIdle());
  EXPECT_EQ(Engine().deviceGone, 0) << "a device out of D0 is not a lost one";
  StopWindowsStreams();
  ExpectStopped(Adapter(), Device());
  EXPECT_EQ(submitted(), idled) << "submitted while the device was out of D0";

  ASSERT_EQ(power::ChangeDevicePowerState(pdo_, PowerDeviceD0), STATUS_SUCCESS);
  EXPECT_EQ(Adapter().devicePowerState, 1u);
  EXPECT_EQ(Adapter().clockResumePending, 1);
  platform::usb::Wire& wire = Bus().WireOf(device_);
  wire.Clear();
  ASSERT_NO_FATAL_FAILURE(StartWindowsStreams({2, 16, 48000}));
  EXPECT_EQ(Adapter().clockResumePending, 0);
  size_t clockSets = 0;
  for (const platform::usb::SetupPacket& s : wire.Setups())
    clockSets += s.bmRequestType == 0x21 && s.bRequest == sim::uac::req::kCur &&
                 (s.wValue >> 8) == sim::uac::cs::kSamFreq && (s.wIndex >> 8) == models::kClock48k;
  EXPECT_GE(clockSets, 1u) << "the clock was not set again";
  const ULONGLONG capture = Device().Stats(models::kCaptureEndpoint).transfers;
  const ULONGLONG render = Device().Stats(models::kRenderEndpoint).transfers;
  EXPECT_TRUE(streamed(capture + 4, render + 2));
  StopWindowsStreams();
  ExpectStopped(Adapter(), Device());
}

TEST_F(EngineTest, ClockThatNeverBecomesValidFailsTheStartWithNoThreadLeft) {
  auto model = models::MakeUac2StereoDevice();
  sim::streaming::ClockNeverValid(*model);
  ASSERT_EQ(Start(model, {}, 44100), STATUS_SUCCESS);
  ASSERT_EQ(Adapter().OpenStream(kRender, 1, 2, 16, 44100), STATUS_SUCCESS);
  EXPECT_EQ(Adapter().StartStream(kRender), STATUS_UNSUCCESSFUL);
  ExpectStopped(Adapter(), Device());
}

// A device with one direction waits on that direction's clock: valid, the direction starts and streams;
// never valid, the start fails with nothing left running.
struct OneWayCase {
  const char* name;
  std::shared_ptr<UacDevice> (*make)(UsbSpeed);
  UCHAR direction;
  UCHAR endpoint;
  StreamFormat format;
  bool clockValid;
};

class OneWayClock : public EngineTest, public ::testing::WithParamInterface<OneWayCase> {};

TEST_P(OneWayClock, TheDirectionStartsOnItsOwnClock) {
  const OneWayCase& c = GetParam();
  auto model = c.make(UsbSpeed::High);
  if (!c.clockValid) sim::streaming::ClockNeverValid(*model);
  ASSERT_EQ(Start(model, {}, c.format.rate), STATUS_SUCCESS);
  ASSERT_EQ(Adapter().OpenStream(c.direction, 1, c.format.channels, c.format.bits, c.format.rate), STATUS_SUCCESS);
  if (!c.clockValid) {
    EXPECT_EQ(Adapter().StartStream(c.direction), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(ThreadsGone());
    EXPECT_EQ(c.direction ? Adapter().captureStreams : Adapter().renderStreams, 0);
    return;
  }
  ASSERT_EQ(StartStreamOnMachineClock(c.direction), STATUS_SUCCESS);
  EXPECT_TRUE(WaitFor([&] { return Device().Stats(c.endpoint).transfers > 4; }));
  EXPECT_EQ(Adapter().StopStream(c.direction), STATUS_SUCCESS);
  EXPECT_TRUE(ThreadsGone());
}

INSTANTIATE_TEST_SUITE_P(
    Devices, OneWayClock,
    ::testing::Values(OneWayCase{"capture_only", &models::MakeUac2CaptureOnlyDevice, kCapture,
                                 models::kCaptureEndpoint, {8, 24, 48000}, true},
                      OneWayCase{"capture_only_clock_invalid", &models::MakeUac2CaptureOnlyDevice, kCapture,
                                 models::kCaptureEndpoint, {8, 24, 48000}, false},
                      // Its clock has no validity control: always valid.
                      OneWayCase{"render_only", &models::MakeUac2RenderOnlyDevice, kRender,
                                 models::kRenderEndpoint, {2, 24, 48000}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Render's clock wait fails after capture already started: the start stops what it began.
TEST_F(EngineTest, FailedStartStopsTheDirectionItBegan) {
  auto model = models::MakeUac2StereoDevice();
  ASSERT_EQ(Start(model, {}, 44100), STATUS_SUCCESS);
  model->AddControlFault(sim::uac::ControlKind::kClockValidity,
                         sim::devices::ControlFault::Replace({}, {0}).After(1), models::kClock44k,
                         sim::uac::Access::kGet);
  ASSERT_EQ(Adapter().OpenStream(kRender, 1, 2, 16, 44100), STATUS_SUCCESS);
  EXPECT_EQ(Adapter().StartStream(kRender), STATUS_UNSUCCESSFUL);
  ExpectStopped(Adapter(), Device());
  EXPECT_EQ(Adapter().captureOpen, 0) << "the capture thread's stop closed its direction";
}

// A stream thread the start cannot have: its creation fails, or the reference to its object does (the
// thread runs by then, with nothing to wait for it but its handle).
enum class ThreadFault { kCreation, kReference };

struct ThreadFailureCase {
  const char* name;
  std::shared_ptr<UacDevice> (*make)(UsbSpeed);
  ThreadFault fault;
  ULONG skip;  // threads the start gets before the one that fails (capture starts first)
};

class ThreadFailure : public EngineTest, public ::testing::WithParamInterface<ThreadFailureCase> {
 protected:
  void TearDown() override {
    platform::km::objects::FailReferencesByHandle(*PsThreadType, STATUS_SUCCESS, 0, 0);
    EngineTest::TearDown();
  }
};

TEST_P(ThreadFailure, FailsTheStartAndLeavesTheDirectionStopped) {
  const ThreadFailureCase& c = GetParam();
  ASSERT_EQ(Start(c.make(UsbSpeed::High), {}, 48000), STATUS_SUCCESS);
  ASSERT_EQ(Adapter().OpenStream(kRender, 1, 2, 32, 48000), STATUS_SUCCESS);
  if (c.fault == ThreadFault::kCreation) {
    ASSERT_EQ(c.skip, 0u);
    platform::km::threads::FailCreations(1, STATUS_INSUFFICIENT_RESOURCES);
  } else {
    platform::km::objects::FailReferencesByHandle(*PsThreadType, STATUS_INSUFFICIENT_RESOURCES, c.skip);
  }
  EXPECT_EQ(StartStreamOnMachineClock(kRender), STATUS_INSUFFICIENT_RESOURCES);
  ExpectStopped(Adapter(), Device());
  for (const auto& open : platform::km::handles::Outstanding())
    EXPECT_NE(open.type, *PsThreadType) << "a thread handle is left open";
  // Nothing stuck: the next start streams.
  ASSERT_EQ(StartStreamOnMachineClock(kRender), STATUS_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return Device().Stats(models::kRenderEndpoint).held > 0; }));
  EXPECT_EQ(Adapter().StopStream(kRender), STATUS_SUCCESS);
  ExpectStopped(Adapter(), Device());
}

INSTANTIATE_TEST_SUITE_P(
    Devices, ThreadFailure,
    ::testing::Values(
        ThreadFailureCase{"duplex", &models::MakeUac2StereoDevice, ThreadFault::kCreation, 0},
        ThreadFailureCase{"render_only", &models::MakeUac2RenderOnlyDevice, ThreadFault::kCreation, 0},
        ThreadFailureCase{"duplex_capture_reference", &models::MakeUac2StereoDevice, ThreadFault::kReference, 0},
        ThreadFailureCase{"duplex_render_reference", &models::MakeUac2StereoDevice, ThreadFault::kReference, 1},
        ThreadFailureCase{"render_only_reference", &models::MakeUac2RenderOnlyDevice, ThreadFault::kReference,
                          0}),
    [](const auto& info) { return std::string(info.param.name); });

// Transfer contexts come from pool when a direction starts: with fewer the direction runs with fewer
// transfers in flight, with none it does not start.
TEST_F(EngineTest, ContextPoolShortRunsWithFewerTransfers) {
  ASSERT_EQ(Start(models::MakeUac2StereoDevice(), {}, 48000), STATUS_SUCCESS);
  ASSERT_EQ(Adapter().OpenStream(kCapture, 1, 2, 16, 48000), STATUS_SUCCESS);
  // Formats selected first, so the first pool blocks of a context's size the start asks for are contexts.
  ASSERT_EQ(Adapter().ApplyStreamFormat(kCapture), STATUS_SUCCESS);
  ASSERT_EQ(Adapter().ApplyStreamFormat(kRender), STATUS_SUCCESS);
  pool::ScopedFailures failures;
  pool::FailBySize(sizeof(StreamTransferContext), sizeof(StreamTransferContext), 5);
  ASSERT_EQ(StartStreamOnMachineClock(kCapture), STATUS_SUCCESS);
  EXPECT_EQ(Engine().captureContexts, 3u);
  LONG most = 0;
  ASSERT_TRUE(WaitFor([&] {
    most = std::max(most, InFlight(kCapture));
    return Device().Stats(models::kCaptureEndpoint).transfers > 20;
  }));
  EXPECT_EQ(most, 3);
  EXPECT_EQ(Device().Stats(models::kCaptureEndpoint).held <= 3, true);
  EXPECT_EQ(Adapter().StopStream(kCapture), STATUS_SUCCESS);
  ExpectStopped(Adapter(), Device());
}

TEST_F(EngineTest, ContextPoolEmptyFailsTheStart) {
  ASSERT_EQ(Start(models::MakeUac2StereoDevice(), {}, 48000), STATUS_SUCCESS);
  ASSERT_EQ(Adapter().OpenStream(kCapture, 1, 2, 16, 48000), STATUS_SUCCESS);
  // Formats selected first, so the first pool blocks of a context's size the start asks for are contexts.
  ASSERT_EQ(Adapter().ApplyStreamFormat(kCapture), STATUS_SUCCESS);
  ASSERT_EQ(Adapter().ApplyStreamFormat(kRender), STATUS_SUCCESS);
  pool::ScopedFailures failures;
  pool::FailBySize(sizeof(StreamTransferContext), sizeof(StreamTransferContext), kCaptureSlotLimit);
  EXPECT_EQ(StartStreamOnMachineClock(kCapture), STATUS_INSUFFICIENT_RESOURCES);
  ExpectStopped(Adapter(), Device());
}

}  // namespace
}  // namespace engine_test
