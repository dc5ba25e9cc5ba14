// The running stream on a scripted device that the test moves one period at a time: duplex loopback bit
// for bit, output-only order, the host profiles around outputReady, stop and restart inside the callback,
// time information, recovery after the kernel aborted its queue, and the failures that end in a reset.
#include <gtest/gtest.h>

#include <thread>

#include "asio/common/settings_events.h"
#include "platform/km/clock.h"
#include "platform/win32/avrt.h"
#include "platform/win32/files.h"
#include "platform/win32/machine_power.h"
#include "platform/win32/process.h"
#include "tests/asio/common/hang_guard.h"
#include "tests/asio/iso/driver_fixture.h"

namespace {

using namespace testing_iso;

constexpr ASIOlong kFrames = 64;

class IsoStream : public DriverMachine {
 protected:
  void TearDown() override {
    platform::win32::mmcss::SetRefusal(platform::win32::mmcss::Refusal::None);
    if (driver_ != nullptr) {
      driver_->stop();
      driver_->disposeBuffers();
      Release(driver_);
    }
    EXPECT_EQ(platform::win32::OutstandingFileRequests(), 0u);
    DriverMachine::TearDown();
  }
  void Start(std::uint32_t in, std::uint32_t out, std::vector<int> inputs, std::vector<int> outputs,
             ASIOlong frames = kFrames, std::uint32_t rate = 44100) {
    WriteSettings(rate);
    id_ = PlugIso(u"D0", 44100, 96000, rate, in, out);
    driver_ = Create();
    ASSERT_EQ(driver_->init(nullptr), ASIOTrue);
    ASSERT_EQ(CreateBuffers(driver_, std::move(inputs), std::move(outputs), frames), ASE_OK);
    ASSERT_EQ(driver_->start(), ASE_OK);
  }
  // One device period once the stream thread has its requests queued; waits for the switch it causes.
  void Period(std::size_t reads, std::size_t writes, bool expectSwitch = true) {
    WaitQueues(id_, reads, writes);
    const int before = Host().switches.load();
    Tick(id_);
    if (expectSwitch) WaitSwitches(before + 1);
  }
  // Periods of a freshly primed duplex stream: two reads queued, and from the first switch on one write.
  void DuplexPeriods(int n) {
    for (int i = 0; i < n; ++i) Period(2, i > 0 ? 1 : 0);
  }
  // Output-only: how many writes are queued depends on the host's outputReady; each completed write
  // leads to a switch, so the device moves on while a write is queued until the host saw `n` switches.
  void OutputPeriods(int n) {
    const int target = Host().switches.load() + n;
    while (Host().switches.load() < target) {
      WaitQueues(id_, 0, 1);
      Tick(id_);
    }
  }
  // What the device got, as 32-bit samples of the interleaved halves.
  std::vector<std::vector<std::int32_t>> WrittenSamples() {
    std::vector<std::vector<std::int32_t>> halves;
    for (const auto& bytes : Written(id_)) {
      std::vector<std::int32_t> samples(bytes.size() / 4);
      std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
      halves.push_back(std::move(samples));
    }
    return halves;
  }
  // The interleaved stereo half the host's switch `n` produced.
  static std::vector<std::int32_t> HalfOfSwitch(int n) {
    std::vector<std::int32_t> samples;
    for (ASIOlong f = 0; f < kFrames; ++f)
      for (int c = 0; c < 2; ++c) samples.push_back(Pattern(c, std::int64_t{n} * kFrames + f));
    return samples;
  }
  // Moves the device on whenever it has requests queued, until `done` holds.
  void TickUntil(const std::function<bool()>& done) {
    const auto started = std::chrono::steady_clock::now();
    while (!done()) {
      asio_test::CheckNotHung(started, "the awaited stream state");
      if (QueuedReads(id_) > 0 || QueuedWrites(id_) > 0) Tick(id_);
      std::this_thread::yield();
    }
  }
  std::u16string id_;
};

TEST_F(IsoStream, DuplexLoopsBackBitForBit) {
  Start(2, 2, {0, 1}, {0, 1});
  DuplexPeriods(12);
  // The first input that is not silence is the host's first output; everything after follows in order.
  std::vector<std::int32_t> in0;
  for (const auto& inputs : Host().inputs) in0.insert(in0.end(), inputs.begin(), inputs.begin() + kFrames);
  std::size_t first = 0;
  while (first < in0.size() && in0[first] == 0) ++first;
  ASSERT_LT(first + 4 * kFrames, in0.size());
  for (std::size_t i = first; i < in0.size(); ++i)
    ASSERT_EQ(in0[i], Pattern(0, static_cast<std::int64_t>(i - first))) << i;
  EXPECT_GE(Count(id_, "ring"), 1u);
  EXPECT_EQ(Count(id_, "align 0"), 1u);
}

TEST_F(IsoStream, DeviceWithInputsRunsDuplexWithoutInputBuffers) {
  Start(2, 2, {}, {0, 1});
  DuplexPeriods(6);
  EXPECT_EQ(Count(id_, "ring"), 1u);  // paced by reads
  EXPECT_EQ(Host().switches.load(), 6);
}

// Host profiles on an output-only device: each half is written once, in the host's order.
struct Profile {
  const char* what;
  int readyMode;           // 0 never, 1 inside the callback, 2 from another thread during the callback
  int firstSwitchWritten;  // the switch whose half reaches the device first (-1: a silent half first)
};
void PrintTo(const Profile& p, std::ostream* os) { *os << p.what; }

class OutputReadyProfiles : public IsoStream, public ::testing::WithParamInterface<Profile> {};

TEST_P(OutputReadyProfiles, EveryHalfWrittenOnceInOrder) {
  const Profile& p = GetParam();
  Host().onSwitch = [&p](int) {
    if (p.readyMode == 1) Host().driver->outputReady();
    if (p.readyMode == 2) std::thread([] { Host().driver->outputReady(); }).join();
  };
  Start(0, 2, {}, {0, 1});
  while (Written(id_).size() < 8) {
    WaitQueues(id_, 0, 1);
    Tick(id_);
  }
  driver_->stop();
  const auto written = WrittenSamples();
  ASSERT_GE(written.size(), 8u);
  std::size_t k = 0;
  if (p.firstSwitchWritten < 0) {
    EXPECT_EQ(written[0], std::vector<std::int32_t>(2 * kFrames, 0));
    k = 1;
  }
  for (int n = 0; k < written.size(); ++k, ++n) EXPECT_EQ(written[k], HalfOfSwitch(n)) << "write " << k;
}

INSTANTIATE_TEST_SUITE_P(Cases, OutputReadyProfiles,
                         ::testing::Values(Profile{"never", 0, -1}, Profile{"inside the callback", 1, 0},
                                           Profile{"from another thread", 2, 0}));

// A host calls outputReady on its own thread between callbacks, then stops, disposes and releases the
// driver. Whenever that thread next waits alertably, nothing of the ended stream may run on it: the halves
// were reset by the stop and freed by the dispose, and the channel freed by the release.
struct HostThreadWait {
  const char* what;
  int after;  // 0 the stop, 1 the dispose, 2 the release
};
void PrintTo(const HostThreadWait& w, std::ostream* os) { *os << w.what; }

class HostThreadOutputReady : public IsoStream, public ::testing::WithParamInterface<HostThreadWait> {};

TEST_P(HostThreadOutputReady, NothingOfTheStreamRunsOnTheHostThreadAfterwards) {
  // During switch 3 this thread, the host's, calls outputReady while the callback waits for it.
  std::atomic<int> step{0};
  Host().onSwitch = [&step](int n) {
    if (n != 3) return;
    step = 1;
    asio_test::PollOrReportHang([&] { return step.load() == 2; }, "the host thread's outputReady");
  };
  Start(2, 2, {0}, {0});
  DuplexPeriods(3);
  WaitQueues(id_, 2, 1);
  Tick(id_);
  asio_test::PollOrReportHang([&] { return step.load() == 1; }, "switch 3");
  const std::size_t before = Written(id_).size();
  ASSERT_EQ(driver_->outputReady(), ASE_OK);
  EXPECT_EQ(Written(id_).size(), before + 1) << "the device takes a duplex write at the call";
  step = 2;
  WaitSwitches(4);
  const auto waitAlertably = [] { EXPECT_EQ(SleepEx(0, TRUE), 0u) << "a completion ran on the host thread"; };
  ASSERT_EQ(driver_->stop(), ASE_OK);
  if (GetParam().after == 0) waitAlertably();
  ASSERT_EQ(driver_->disposeBuffers(), ASE_OK);
  if (GetParam().after == 1) waitAlertably();
  Release(driver_);
  if (GetParam().after == 2) waitAlertably();
}

INSTANTIATE_TEST_SUITE_P(Cases, HostThreadOutputReady,
                         ::testing::Values(HostThreadWait{"after the stop", 0},
                                           HostThreadWait{"after the dispose", 1},
                                           HostThreadWait{"after the release", 2}));

TEST_F(IsoStream, StopInsideTheCallbackDoesNotWaitForItself) {
  Host().onSwitch = [](int n) {
    if (n == 3) {
      EXPECT_EQ(Host().driver->stop(), ASE_OK);
    }
  };
  Start(2, 2, {0}, {0});
  DuplexPeriods(4);
  EXPECT_EQ(driver_->state(), CZolAsioDriver::PREPARED);
  EXPECT_EQ(Count(id_, "stop"), 1u);
  // Started again, the stream runs as before.
  Host().onSwitch = nullptr;
  ASSERT_EQ(driver_->start(), ASE_OK);
  DuplexPeriods(3);
  EXPECT_EQ(Host().switches.load(), 7);
}

// The host ends its stream from inside the callback, buffers and all: nothing of the run touches them
// afterwards, no reset is asked for, and buffers created again stream.
TEST_F(IsoStream, StopAndDisposeInsideTheCallbackLeaveTheDriverInitialized) {
  static std::atomic<bool> disposed;
  disposed = false;
  Host().onSwitch = [](int n) {
    if (n != 2) return;
    EXPECT_EQ(Host().driver->stop(), ASE_OK);
    EXPECT_EQ(Host().driver->disposeBuffers(), ASE_OK);
    disposed = true;
  };
  Start(2, 2, {0, 1}, {0, 1});
  DuplexPeriods(3);
  // The switch is counted once the callback is done with the driver.
  TickUntil([&] { return disposed.load() && Host().switches.load() == 3; });
  EXPECT_EQ(driver_->state(), CZolAsioDriver::INITIALIZED);
  {
    std::lock_guard guard(Host().lock);
    EXPECT_TRUE(Host().resetReasons.empty());
  }
  Host().onSwitch = nullptr;
  EXPECT_EQ(Host().switches.load(), 3);
  ASSERT_EQ(CreateBuffers(driver_, {0, 1}, {0, 1}, kFrames), ASE_OK);
  ASSERT_EQ(driver_->start(), ASE_OK);
  DuplexPeriods(3);
  EXPECT_GE(Host().switches.load(), 6);
}

// A rate change from inside the callback stops the run it is called on and starts the next at the new
// rate: no reset, and the restarted run switches on.
TEST_F(IsoStream, RateChangeInsideTheCallbackRestartsTheStream) {
  static std::atomic<int> changed;
  changed = 1;
  Host().onSwitch = [](int n) {
    if (n == 2) changed = Host().driver->setSampleRate(48000);
  };
  Start(2, 2, {0, 1}, {0, 1});
  DuplexPeriods(3);
  TickUntil([&] { return changed.load() != 1 && Host().switches.load() == 3; });
  EXPECT_EQ(changed.load(), ASE_OK);
  EXPECT_EQ(StoredRate(), 48000u);
  EXPECT_EQ(driver_->state(), CZolAsioDriver::RUNNING);
  Host().onSwitch = nullptr;
  TickUntil([&] { return Host().switches.load() >= 6; });
  std::lock_guard guard(Host().lock);
  EXPECT_TRUE(Host().resetReasons.empty());
}

// The host changes the io format while its stream runs: as while prepared, a reset is asked for, the
// running stream goes on as it was made, and once stopped it does not start again with buffers made for
// the other format.
TEST_F(IsoStream, AFormatChangedWhileRunningAsksForAReset) {
  WriteSettings(44100);
  IsoScript script;
  script.formats = Formats(44100, 96000, 2, 2);
  id_ = std::u16string(testing_devinfo::kIsoId) + u"\\D0";
  SetScript(id_, script);
  testing_devinfo::DeviceScript base;
  base.lowest = 44100;
  base.highest = 96000;
  base.dsd = 1;
  Plug(testing_devinfo::kIsoId, u"D0", base);
  driver_ = Create();
  ASSERT_EQ(driver_->init(nullptr), ASIOTrue);
  ASSERT_EQ(CreateBuffers(driver_, {0}, {0}, kFrames), ASE_OK);
  ASSERT_EQ(driver_->start(), ASE_OK);
  DuplexPeriods(2);
  ASIOIoFormat dsd{};
  dsd.FormatType = kASIODSDFormat;
  EXPECT_EQ(driver_->future(kAsioSetIoFormat, &dsd), ASE_SUCCESS);
  {
    std::lock_guard guard(Host().lock);
    EXPECT_EQ(Host().resetReasons, std::vector<std::uint32_t>{1});
  }
  Period(2, 1);
  EXPECT_EQ(driver_->stop(), ASE_OK);
  const std::size_t starts = Count(id_, "start");
  EXPECT_NE(driver_->start(), ASE_OK);
  EXPECT_EQ(Count(id_, "start"), starts);
}

TEST_F(IsoStream, StopAndStartInsideTheCallbackLeaveOneStream) {
  Host().onSwitch = [](int n) {
    if (n != 2) return;
    EXPECT_EQ(Host().driver->stop(), ASE_OK);
    EXPECT_EQ(Host().driver->start(), ASE_OK);
  };
  Start(0, 2, {}, {0, 1});
  OutputPeriods(8);
  driver_->stop();
  // The restarted run hands out halves from 0 again and strictly alternates: a second thread still
  // switching would repeat halves.
  const std::vector<std::int32_t> indexes = Host().indexes;
  ASSERT_GE(indexes.size(), 8u);
  EXPECT_EQ(indexes[3], 0);
  for (std::size_t k = 4; k < indexes.size(); ++k) EXPECT_NE(indexes[k], indexes[k - 1]) << k;
  EXPECT_EQ(Count(id_, "start"), 2u);
}

// The host drops its last reference from inside a callback on one of the driver's threads: in the buffer
// switch (plain or with time information), in the reset request of the stream's failure exit, or in the
// one the window thread sends when the restart after a resume is refused or the settings thread sends on a
// control panel write. The release returns, the device is stopped once, and the object goes with its
// threads and its requests.
enum class ReleaseAt { Switch, StreamFailure, RefusedResume, PanelWrite };

struct ReleaseCase {
  const char* what;
  ASIOlong timeInfo;
  ReleaseAt at;
  std::size_t stops;  // the failure exit or the suspend stops the device before the teardown does
  bool restartFirst;  // the callback stops and starts the stream before it releases
};
void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << c.what; }

class ReleaseInsideACallback : public IsoStream, public ::testing::WithParamInterface<ReleaseCase> {};

std::atomic<bool> releaseReturned{false}, restartFirst{false};
std::atomic<int> restartResult{ASE_OK};

void ReleaseFromTheCallback() {
  IASIO* asio = nullptr;
  {
    std::lock_guard g(Host().lock);
    asio = Host().driver;
    Host().driver = nullptr;
    Host().resetReason = nullptr;
  }
  if (restartFirst) {
    asio->stop();
    restartResult = asio->start();
  }
  asio->Release();
  releaseReturned = true;
}

TEST_P(ReleaseInsideACallback, ReturnsAndTheObjectGoesWithItsThread) {
  const ReleaseCase& c = GetParam();
  releaseReturned = false;
  restartFirst = c.restartFirst;
  restartResult = ASE_OK;
  Host().timeInfo = c.timeInfo;
  if (c.at == ReleaseAt::Switch) {
    Host().onSwitch = [](int n) {
      if (n == 2) ReleaseFromTheCallback();
    };
  } else {
    Host().onReset = [] { ReleaseFromTheCallback(); };
  }
  const size_t threadsBefore = platform::win32::Process::Current().Threads().size();
  Start(2, 2, {0}, {0});
  const HWND window = driver_->window();
  // The reference is the callback's to drop now.
  driver_ = nullptr;
  DuplexPeriods(2);
  switch (c.at) {
    case ReleaseAt::Switch:
      break;
    case ReleaseAt::StreamFailure:
      WaitQueues(id_, 2, 1);
      FailQueued(id_);
      break;
    case ReleaseAt::RefusedResume:
      platform::win32::machine::BroadcastPowerEvent(PBT_APMSUSPEND);
      SetFailing(id_, IOCTL_ISO_START, true);
      // Posted: the test thread never waits inside the window's handling.
      PostMessageW(window, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0);
      break;
    case ReleaseAt::PanelWrite:
      WriteSettings(48000);
      signalSettingsChanged();
      break;
  }
  TickUntil([&] { return releaseReturned.load(); });
  TickUntil([&] { return platform::win32::Process::Current().Threads().size() == threadsBefore; });
  EXPECT_EQ(Count(id_, "stop"), c.stops);
  EXPECT_EQ(restartResult.load(), ASE_OK);
  // A duplex write completes as the ring takes it: one the device has not played yet is no pending request.
  EXPECT_EQ(QueuedReads(id_), 0u) << "a read of the released object is left queued";
  EXPECT_EQ(platform::win32::OutstandingFileRequests(), 0u)
      << "a request of the released object is left pending";
  // One object per process: a new one is made only once the first is gone.
  HRESULT hr = S_OK;
  CUnknown* next = CZolAsioDriver::CreateInstance(nullptr, &hr);
  ASSERT_NE(next, nullptr) << "the released object is still alive";
  delete next;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReleaseInsideACallback,
    ::testing::Values(ReleaseCase{"in the buffer switch", 0, ReleaseAt::Switch, 1, false},
                      ReleaseCase{"in the time-info switch", 1, ReleaseAt::Switch, 1, false},
                      ReleaseCase{"in the reset request", 0, ReleaseAt::StreamFailure, 2, false},
                      ReleaseCase{"in the switch after a restart", 0, ReleaseAt::Switch, 2, true},
                      ReleaseCase{"in the reset request of a refused resume", 0, ReleaseAt::RefusedResume, 1,
                                  false},
                      ReleaseCase{"in the reset request of a panel write", 0, ReleaseAt::PanelWrite, 1,
                                  false}));

TEST_F(IsoStream, TimeInfoCarriesThePosition) {
  Host().timeInfo = 1;
  Start(2, 2, {0}, {0});
  DuplexPeriods(4);
  ASSERT_EQ(Host().positions.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(Host().positions[i], static_cast<double>((i + 1) * kFrames));
    EXPECT_EQ(Host().timeFlags[i] & 7u, 7u);
  }
}

// The kernel aborts its queue: the driver cancels, fills idle bytes, stops and starts, and the switches go
// on without a reset request. The cancelled requests may complete at once or only later, on the kernel's
// own thread: a half is issued again only once its last request has completed, or that late completion
// would land on the new request and end the stream.
struct AbortCase {
  const char* what;
  bool completionsLate;
};
void PrintTo(const AbortCase& c, std::ostream* os) { *os << c.what; }

class AbortedQueues : public IsoStream, public ::testing::WithParamInterface<AbortCase> {};

TEST_P(AbortedQueues, RestartWithoutAReset) {
  Start(2, 2, {0}, {0});
  DuplexPeriods(3);
  WaitQueues(id_, 2, 1);
  if (!GetParam().completionsLate) {
    Abort(id_);
  } else {
    // The read the stream waits for ends; the other read and the write are still on their way when the
    // driver cancels them, and complete once it has issued its reads again or waits for them.
    AbortHoldingTheRest(id_);
    asio_test::PollOrReportHang([&] { return HeldCancelled(id_); }, "the driver's cancel");
    asio_test::PollOrReportHang([&] { return QueuedReads(id_) >= 2 || HeldIssuerWaits(id_); },
                                "the driver's reads or its wait");
    EXPECT_EQ(QueuedReads(id_), 0u) << "a half issued again while its cancelled request was on its way";
    CompleteHeld(id_);
  }
  DuplexPeriods(3);
  EXPECT_EQ(Host().switches.load(), 6);
  EXPECT_TRUE(Host().resetReasons.empty());
  EXPECT_EQ(Count(id_, "start"), 2u);
  EXPECT_GE(Count(id_, "stop"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, AbortedQueues,
                         ::testing::Values(AbortCase{"completed at once", false},
                                           AbortCase{"completed after the driver cancelled", true}));

// Requests failing without the kernel's abort end the stream with one reset request and no hang.
struct FailureCase {
  const char* what;
  std::function<void(const std::u16string&)> fail;
  bool outputOnly;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.what; }

class StreamFailures : public IsoStream, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StreamFailures, OneResetRequestNoHang) {
  const FailureCase& c = GetParam();
  if (c.outputOnly) {
    Start(0, 2, {}, {0, 1});
    OutputPeriods(3);
    WaitQueues(id_, 0, 1);
  } else {
    Start(2, 2, {0}, {0});
    DuplexPeriods(3);
    WaitQueues(id_, 2, 1);
  }
  c.fail(id_);
  WaitResets(1);
  EXPECT_EQ(Host().resetReasons, std::vector<std::uint32_t>{1});
  // The host's answer to the reset: stop, dispose, release; the channel info stays safe meanwhile.
  ASIOChannelInfo info{};
  info.channel = 0;
  EXPECT_EQ(driver_->getChannelInfo(&info), ASE_OK);
  EXPECT_EQ(driver_->outputReady(), ASE_OK);
  EXPECT_EQ(driver_->stop(), ASE_OK);
  EXPECT_EQ(driver_->disposeBuffers(), ASE_OK);
  Release(driver_);
  EXPECT_EQ(Host().resetReasons.size(), 1u);
}

// The host answers the reset request inside the message by stopping and disposing: both return, and
// the buffers are gone once.
TEST_F(IsoStream, ResetRequestAnsweredInsideTheMessage) {
  static std::atomic<int> stopped, disposed;
  stopped = disposed = 1;
  Host().onReset = [] {
    stopped = Host().driver->stop();
    disposed = Host().driver->disposeBuffers();
  };
  Start(2, 2, {0}, {0});
  DuplexPeriods(3);
  WaitQueues(id_, 2, 1);
  FailQueued(id_);
  TickUntil([&] { return disposed.load() != 1; });
  EXPECT_EQ(stopped.load(), ASE_OK);
  EXPECT_EQ(disposed.load(), ASE_OK);
  EXPECT_EQ(driver_->state(), CZolAsioDriver::INITIALIZED);
  EXPECT_EQ(driver_->disposeBuffers(), ASE_NotPresent);
  std::lock_guard guard(Host().lock);
  EXPECT_EQ(Host().resetReasons.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamFailures,
    ::testing::Values(
        FailureCase{"reads cancelled without abort", [](const std::u16string& id) { CancelQueued(id); },
                    false},
        FailureCase{"requests fail as on unplug", [](const std::u16string& id) { FailQueued(id); }, false},
        FailureCase{"output-only requests fail", [](const std::u16string& id) { FailQueued(id); }, true},
        FailureCase{"a write fails",
                    [](const std::u16string& id) {
                      SetFailWrites(id, true);
                      Tick(id);
                    },
                    false}));

// A rate change while running stops, changes the device's rate and starts again; a restart that fails is
// reported as a failure with a reset request, never as success.
struct RunningRateCase {
  const char* what;
  bool startFails;
  ASIOError result;
  std::size_t resets;
  CZolAsioDriver::State state;
};
void PrintTo(const RunningRateCase& c, std::ostream* os) { *os << c.what; }

class RunningRateChanges : public IsoStream, public ::testing::WithParamInterface<RunningRateCase> {};

TEST_P(RunningRateChanges, RestartOrReport) {
  const RunningRateCase& c = GetParam();
  Start(2, 2, {0}, {0});
  DuplexPeriods(2);
  if (c.startFails) SetFailing(id_, IOCTL_ISO_START, true);
  std::atomic<bool> done{false};
  ASIOError result = ASE_OK;
  std::thread host([&] {
    result = driver_->setSampleRate(48000);
    done = true;
  });
  TickUntil([&] { return done.load(); });
  host.join();
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(Host().resetReasons.size(), c.resets);
  EXPECT_EQ(driver_->state(), c.state);
  EXPECT_EQ(testing_devinfo::Requests().back(), "rate 48000");
  EXPECT_EQ(StoredRate(), 48000u);
  if (!c.startFails) {
    const int switches = Host().switches.load();
    TickUntil([&] { return Host().switches.load() >= switches + 3; });
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RunningRateChanges,
                         ::testing::Values(RunningRateCase{"restarts", false, ASE_OK, 0,
                                                           CZolAsioDriver::RUNNING},
                                           RunningRateCase{"restart refused", true, ASE_HWMalfunction, 1,
                                                           CZolAsioDriver::PREPARED}));

double PositionOf(CZolAsioDriver* driver) {
  ASIOSamples p{};
  ASIOTimeStamp stamp{};
  driver->getSamplePosition(&p, &stamp);
  return static_cast<double>(p.hi) * 4294967296.0 + p.lo;
}

// While the machine sleeps the host's position keeps moving a buffer per period without callbacks; the
// resume restarts the stream where it stood.
TEST_F(IsoStream, SuspendMovesThePositionAndResumeRestarts) {
  namespace machine = platform::win32::machine;
  constexpr ASIOlong kHostFrames = 512;
  constexpr LONGLONG kPeriod = 11 * platform::km::clock::kTicksPerMillisecond;  // ceil(512 / 48) ms
  Host().timeInfo = 1;
  Start(2, 2, {0}, {0}, kHostFrames, 48000);
  DuplexPeriods(2);
  platform::km::clock::ScopedManual manual;
  machine::BroadcastPowerEvent(PBT_APMSUSPEND);
  ASSERT_EQ(driver_->state(), CZolAsioDriver::SUSPENDED);
  const int stopped = Host().switches.load();
  const double at = PositionOf(driver_);
  EXPECT_EQ(at, 2.0 * kHostFrames);
  for (int tick = 1; tick <= 3; ++tick) {
    platform::km::clock::Advance(kPeriod - 1);
    EXPECT_EQ(PositionOf(driver_), at + (tick - 1) * kHostFrames);
    platform::km::clock::Advance(1);
    asio_test::PollOrReportHang([&] { return PositionOf(driver_) >= at + tick * kHostFrames; },
                                "the suspended position's move");
  }
  EXPECT_EQ(PositionOf(driver_), at + 3.0 * kHostFrames);
  EXPECT_EQ(Host().switches.load(), stopped);
  machine::BroadcastPowerEvent(PBT_APMRESUMEAUTOMATIC);
  ASSERT_EQ(driver_->state(), CZolAsioDriver::RUNNING);
  DuplexPeriods(2);
  EXPECT_EQ(Host().positions.back(), at + 5.0 * kHostFrames);
  EXPECT_TRUE(Host().resetReasons.empty());
}

TEST_F(IsoStream, RefusedProAudioStillStreams) {
  platform::win32::mmcss::SetRefusal(platform::win32::mmcss::Refusal::Join);
  Start(2, 2, {0}, {0});
  DuplexPeriods(3);
  EXPECT_EQ(Host().switches.load(), 3);
}

}  // namespace
