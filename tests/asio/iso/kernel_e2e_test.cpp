// The isochronous ASIO driver end to end through the isochronous kernel driver on the streaming class 2.0
// model: duplex loopback bit for bit, output-only, a stop and a start, a rate change by the host and one by
// the panel, recovery after the kernel aborted its queue, suspend with the resume polls, and unplug.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "asio/common/settings_events.h"
#include "asio/common/settings_store.h"
#include "platform/km/pnp.h"
#include "platform/km/power.h"
#include "platform/win32/machine_power.h"
#include "tests/asio/common/held_driver_calls.h"
#include "tests/asio/iso/kernel_fixture.h"

namespace testing_iso {
namespace {

using iso_channel_test::ModelOptions;

double PositionOf(IASIO* driver) {
  ASIOSamples p{};
  ASIOTimeStamp stamp{};
  driver->getSamplePosition(&p, &stamp);
  return static_cast<double>(p.hi) * 4294967296.0 + p.lo;
}

// Every input heard its output's pattern in order, with no gap and nothing wrong.
void ExpectLoopedBack(int inputs) {
  for (int k = 0; k < inputs; ++k) {
    const HeardInput heard = CheckInput(k, inputs, k);
    EXPECT_EQ(heard.wrong, 0u) << "input " << k << ": " << heard;
    EXPECT_EQ(heard.gaps, 0u) << "input " << k << ": " << heard;
    EXPECT_GT(heard.inOrder, 0u) << "input " << k << ": " << heard;
  }
}

struct HostShape {
  const char* name;
  ModelOptions model;
  std::vector<int> inputs;
  std::vector<int> outputs;
  ASIOlong frames;
  // Whether every frame comes back but what the restart drops (the pattern resumes ahead at most twice).
  // With 64-frame halves the stack loses frames in steady streaming: counted, never wrong data.
  bool lossless = true;
};
void PrintTo(const HostShape& s, std::ostream* os) { *os << s.name; }

class HostShapes : public KernelAsioTest, public ::testing::WithParamInterface<HostShape> {};

// Each shape streams, stops with no switch after, starts again and streams on.
TEST_P(HostShapes, StreamStopAndStartAgain) {
  const HostShape& s = GetParam();
  StartStreaming(s.inputs, s.outputs, s.frames, s.model);
  ASSERT_FALSE(HasFatalFailure());
  // 200 ms of host buffers each way: the round trip is well within it, whatever the buffer size.
  const int switches = static_cast<int>(9600 / s.frames);
  ASSERT_TRUE(StreamUntil([&] { return Host().switches.load() >= switches; }));
  ASSERT_EQ(CallError([&] { return driver_->stop(); }), ASE_OK);
  const int stopped = Host().switches.load();
  Stream(50);
  EXPECT_EQ(Host().switches.load(), stopped) << "no switch after stop";
  ASSERT_EQ(CallError([&] { return driver_->start(); }), ASE_OK);
  ASSERT_TRUE(StreamUntil([&] { return Host().switches.load() >= stopped + switches; }));
  EXPECT_EQ(Resets(), 0u);
  if (s.model.capture) {
    // The device's inputs come back even when the host made no input buffers: the stream runs duplex.
    EXPECT_TRUE(Buffers().HasCaptureRing());
  }
  if (!s.inputs.empty()) {
    // Each input hears its output in order; the restart may leave silence between, never wrong data.
    const int inputs = static_cast<int>(s.inputs.size());
    for (int k = 0; k < inputs; ++k) {
      const HeardInput heard = CheckInput(k, inputs, k);
      EXPECT_EQ(heard.wrong, 0u) << "input " << k << ": " << heard;
      EXPECT_GT(heard.inOrder, 4800u) << "input " << k << ": " << heard;
      if (s.lossless) {
        EXPECT_LE(heard.gaps, 2u) << "input " << k << ": " << heard;
      }
    }
  }
  EXPECT_GT(Device().Stats(iso_adapter_test::kRenderEndpoint).frames, 9600u);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, HostShapes,
    ::testing::Values(HostShape{"Duplex", {}, {0, 1}, {0, 1}, 256},
                      HostShape{"DuplexSmallBuffers", {}, {0, 1}, {0, 1}, 64, false},
                      HostShape{"NoHostInputsOnADeviceWithInputs", {}, {}, {0, 1}, 256},
                      HostShape{"OutputOnlyDevice", {.capture = false}, {}, {0, 1}, 256}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KernelAsioTest, DuplexLoopsBackBitForBit) {
  StartStreaming({0, 1}, {0, 1}, 256);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(StreamUntil([] { return Host().switches.load() >= 40; }));
  ExpectLoopedBack(2);
  // The round trip the host measures: frames heard before the first pattern frame, minus that frame.
  const HeardInput heard = CheckInput(0, 2, 0);
  const auto measured = static_cast<std::int64_t>(heard.leadingSilence) - heard.firstFrame;
  ASIOlong in = 0, out = 0;
  ASSERT_EQ(CallError([&] { return driver_->getLatencies(&in, &out); }), ASE_OK);
  EXPECT_GT(measured, 0);
  RecordProperty("reported_round_trip", static_cast<int>(in + out));
  RecordProperty("measured_round_trip", static_cast<int>(measured));
}

// The kernel aborts its queue as the engine's capture-driven reset does: the driver cancels, fills idle
// bytes, stops and starts, and the switches go on without a reset request.
TEST_F(KernelAsioTest, AbortedKernelQueueRecoversWithoutAReset) {
  StartStreaming({0, 1}, {0, 1}, 256);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(StreamUntil([] { return Host().switches.load() >= 10; }));
  Buffers().Abort();
  const int aborted = Host().switches.load();
  ASSERT_TRUE(StreamUntil([&] { return Host().switches.load() >= aborted + 30; }));
  EXPECT_EQ(Resets(), 0u);
  EXPECT_EQ(Buffers().Aborted(), 0u) << "the restart cleared the abort";
  for (int k = 0; k < 2; ++k) EXPECT_EQ(CheckInput(k, 2, k).wrong, 0u) << "input " << k << ": " << CheckInput(k, 2, k);
}

// The host changes the rate while running: the driver stops, sets the device's rate and starts again.
TEST_F(KernelAsioTest, HostRateChangeWhileRunningRestartsAtTheNewRate) {
  StartStreaming({0, 1}, {0, 1}, 256);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(StreamUntil([] { return Host().switches.load() >= 10; }));
  ClearWire();
  ASSERT_EQ(CallError([&] { return driver_->setSampleRate(44100); }), ASE_OK);
  ASSERT_FALSE(ClockRatesSent(iso_adapter_test::kClockA).empty());
  EXPECT_EQ(ClockRatesSent(iso_adapter_test::kClockA).back(), 44100u);
  const int changed = Host().switches.load();
  ASSERT_TRUE(StreamUntil([&] { return Host().switches.load() >= changed + 20; }));
  ASIOSampleRate rate = 0;
  ASSERT_EQ(CallError([&] { return driver_->getSampleRate(&rate); }), ASE_OK);
  EXPECT_EQ(rate, 44100.0);
  EXPECT_EQ(Resets(), 0u);
  for (int k = 0; k < 2; ++k) EXPECT_EQ(CheckInput(k, 2, k).wrong, 0u) << "input " << k << ": " << CheckInput(k, 2, k);
}

// The panel changes the rate mid-stream through a handle of its own and the settings: the driver's READs
// are cancelled without an abort, it asks for a reset, and a host that reloads streams at the new rate,
// every frame from its start. At 96 kHz a render transfer (8 ms) is longer than three 256-frame buffers:
// whether a switch's WRITE lands before or after the render transfer taken in the same millisecond must
// not matter, so the rows force each order.
struct ReloadRow {
  const char* name;
  ASIOlong frames;  // the reloaded host's buffer
  DpcOrder order;
};
void PrintTo(const ReloadRow& r, std::ostream* os) { *os << r.name; }

class PanelRateChange : public KernelAsioTest, public ::testing::WithParamInterface<ReloadRow> {};

TEST_P(PanelRateChange, EndsInAResetAndTheReloadedHostStreams) {
  const ReloadRow& row = GetParam();
  StartStreaming({0, 1}, {0, 1}, 256);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(StreamUntil([] { return Host().switches.load() >= 10; }));
  PFILE_OBJECT panel = Open();
  ASSERT_NE(panel, nullptr);
  ASSERT_EQ(ControlU32(panel, IOCTL_SET_SAMPLE_RATE, 96000).status, STATUS_SUCCESS);
  Call([] {
    CRegUtil2().setSamplingRate(96000);
    signalSettingsChanged();
  });
  ASSERT_TRUE(StreamUntil([&] { return Resets() >= 1; }));
  Stream(20);
  Close(panel);
  // The host's answer: everything released, then a new driver object at the stored rate.
  CloseDriver();
  ResetHost();
  driver_ = NewDriver();
  ASSERT_NE(driver_, nullptr);
  ASIOBool initialized = ASIOFalse;
  Call([&] { initialized = driver_->init(nullptr); });
  ASSERT_EQ(initialized, ASIOTrue);
  ASIOSampleRate rate = 0;
  ASSERT_EQ(CallError([&] { return driver_->getSampleRate(&rate); }), ASE_OK);
  EXPECT_EQ(rate, 96000.0);
  dpcOrder_ = row.order;
  ASSERT_EQ(CreateBuffers({0, 1}, {0, 1}, row.frames), ASE_OK);
  ASSERT_EQ(CallError([&] { return driver_->start(); }), ASE_OK);
  // 160 ms of host buffers: well past the round trip.
  const int switches = static_cast<int>(15360 / row.frames);
  ASSERT_TRUE(StreamUntil([&] { return Host().switches.load() >= switches; }));
  // At the new rate every input hears its output in order from its first frame, with no gap.
  ExpectLoopedBack(2);
  for (int k = 0; k < 2; ++k) EXPECT_EQ(CheckInput(k, 2, k).firstFrame, 0) << "input " << k << ": heard from the start";
  EXPECT_EQ(Resets(), 0u);
  dpcOrder_ = DpcOrder::Machine;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PanelRateChange,
    ::testing::Values(ReloadRow{"Frames256WriteAfterTheRenderTransfer", 256, DpcOrder::RenderFirst},
                      ReloadRow{"Frames256WriteBeforeTheRenderTransfer", 256, DpcOrder::CaptureFirst},
                      ReloadRow{"Frames512", 512, DpcOrder::Machine}),
    [](const auto& info) { return std::string(info.param.name); });

// Suspended mid-stream, timer 2 moves the position a host buffer per tick without callbacks. After the
// resume, the driver polls the device's power every 100 ms: the poll that finds it on restarts the stream
// with the position kept; ten polls that find it off ask the host for a reset, and the polls end there.
struct ResumeRow {
  const char* name;
  int failedPolls;  // polls that find the device off before it comes on; 10: it never does
};
void PrintTo(const ResumeRow& r, std::ostream* os) { *os << r.name; }

class ResumePolls : public KernelAsioTest, public ::testing::WithParamInterface<ResumeRow> {};

TEST_P(ResumePolls, RestartOnTheDeviceOrResetAfterTen) {
  namespace machine = platform::win32::machine;
  const ResumeRow& row = GetParam();
  constexpr ASIOlong kFrames = 480;  // 10 ms at 48 kHz
  Host().timeInfo = 1;
  StartStreaming({0, 1}, {0, 1}, kFrames);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(StreamUntil([] { return Host().switches.load() >= 4; }));
  Call([] { machine::BroadcastPowerEvent(PBT_APMSUSPEND); });
  ASSERT_EQ(machine::SetStartedDevicesPower(PowerDeviceD3), STATUS_SUCCESS);
  const int stopped = Host().switches.load();
  const double at = PositionOf(driver_);
  Stream(55);
  EXPECT_EQ(PositionOf(driver_), at + 5.0 * kFrames) << "a buffer per 10 ms tick";
  EXPECT_EQ(Host().switches.load(), stopped) << "no callbacks while suspended";

  // The first poll comes with the resume event, each later one 100 ms after the one before; the clock
  // stops halfway between polls.
  if (row.failedPolls == 0) {
    ASSERT_EQ(machine::SetStartedDevicesPower(PowerDeviceD0), STATUS_SUCCESS);
  }
  double resumedAt = PositionOf(driver_);
  Call([] { machine::BroadcastPowerEvent(PBT_APMRESUMEAUTOMATIC); });
  Stream(50);
  for (int poll = 2; poll <= std::min(row.failedPolls, 9); ++poll) {
    Stream(100);
    EXPECT_EQ(Resets(), 0u) << "after poll " << poll;
    EXPECT_EQ(Host().switches.load(), stopped) << "after poll " << poll;
  }
  if (row.failedPolls >= 10) {
    Stream(100);  // the tenth
    EXPECT_EQ(Resets(), 1u);
    // No poll after it: the device coming on now restarts nothing, and the position stands still.
    ASSERT_EQ(machine::SetStartedDevicesPower(PowerDeviceD0), STATUS_SUCCESS);
    const double after = PositionOf(driver_);
    Stream(300);
    EXPECT_EQ(Host().switches.load(), stopped);
    EXPECT_EQ(PositionOf(driver_), after);
    EXPECT_EQ(Resets(), 1u);
  } else {
    if (row.failedPolls > 0) {
      resumedAt = PositionOf(driver_);
      ASSERT_EQ(machine::SetStartedDevicesPower(PowerDeviceD0), STATUS_SUCCESS);
      Stream(100);
    }
    ASSERT_TRUE(StreamUntil([&] { return Host().switches.load() >= stopped + 4; }));
    EXPECT_EQ(Resets(), 0u);
    std::lock_guard g(Host().lock);
    EXPECT_GE(Host().positions[static_cast<std::size_t>(stopped)], resumedAt + kFrames) << "the position kept";
  }
  CloseDriver();
  ASSERT_EQ(machine::SetStartedDevicesPower(PowerDeviceD0), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Rows, ResumePolls,
                         ::testing::Values(ResumeRow{"OnAtTheFirstPoll", 0}, ResumeRow{"OnAtTheThirdPoll", 2},
                                           ResumeRow{"OffForTenPolls", 10}),
                         [](const auto& info) { return std::string(info.param.name); });

// Pulled mid-stream: one reset request, and the host's stop, dispose and release end.
TEST_F(KernelAsioTest, UnplugMidStreamAsksForOneResetAndReleases) {
  StartStreaming({0, 1}, {0, 1}, 256);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(StreamUntil([] { return Host().switches.load() >= 10; }));
  NTSTATUS removed = STATUS_PENDING;
  RunStepping([&] { removed = platform::km::pnp::DeviceSurpriseRemoved(pdo_); });
  ASSERT_EQ(removed, STATUS_SUCCESS);
  ASSERT_TRUE(StreamUntil([&] { return Resets() >= 1; }));
  Stream(50);
  EXPECT_EQ(Resets(), 1u);
  CloseDriver();
}

// The device goes while the host holds the driver without a stream: every call the host goes on making
// comes back within the machine time its wait for the device allows, those that need the device fail,
// and the driver is released with every thread of it ended.
class DevicePulled : public KernelAsioTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DevicePulled, CallsThatNeedTheDeviceFailAndEveryCallReturns) {
  const bool prepared = GetParam();
  Boot();
  ASSERT_FALSE(HasFatalFailure());
  if (prepared) {
    ASSERT_EQ(CreateBuffers({0, 1}, {0, 1}, 256), ASE_OK);
  }
  NTSTATUS removed = STATUS_PENDING;
  RunStepping([&] { removed = platform::km::pnp::DeviceSurpriseRemoved(pdo_); });
  ASSERT_EQ(removed, STATUS_SUCCESS);
  const std::set<std::string> needTheDevice = {"setSampleRate to another", "start", "createBuffers"};
  const asio_test::HeldDriverCalls held(driver_, 48000, 96000, 256, HostCallbacks());
  for (const auto& call : held.calls()) {
    const LONGLONG before = platform::km::clock::Now();
    const ASIOError e = CallError(call.run);
    EXPECT_LE(platform::km::clock::Now() - before, 3000 * platform::km::clock::kTicksPerMillisecond) << call.name;
    if (needTheDevice.count(call.name) != 0) {
      EXPECT_NE(e, ASE_OK) << call.name;
    }
  }
  CloseDriver();
}

INSTANTIATE_TEST_SUITE_P(States, DevicePulled, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Prepared" : "Initialized";
                         });

}  // namespace
}  // namespace testing_iso
