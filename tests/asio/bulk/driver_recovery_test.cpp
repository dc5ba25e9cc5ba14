// The bulk ASIO driver getting out of trouble on the bulk kernel driver's simulated device, on the manual
// clock: a resume that finds the device asleep polls until it wakes, a restart the device refuses asks the
// host for a reset, a read error while the host stops hangs nothing, a render pass stalled across switches
// costs halves but never plays one torn nor moves a later one off its time, stop and start repeat, and a
// start that fails leaves the driver prepared.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "drivers/bulk/adapter.h"
#include "drivers/bulk/margin.h"
#include "include/bulk_channel.h"
#include "include/named_objects.h"
#include "platform/km/dispatcher.h"
#include "platform/km/dpc.h"
#include "platform/km/system_thread.h"
#include "platform/win32/files.h"
#include "platform/win32/machine_power.h"
#include "platform/win32/process.h"
#include "platform/win32/window.h"
#include "platform/win32/windows.h"
#include "sim/machine/margin_tables.h"
#include "tests/asio/bulk/driver_access.h"
#include "tests/asio/bulk/host_fixture.h"
#include "tests/asio/common/hang_guard.h"

using namespace drivers::bulk;

namespace {

using namespace bulk_asio_test;
using platform::km::clock::kTicksPerMillisecond;

// The kernel driver's render pass stalled, as on a processor too busy to run it: the DPCs that take ASIO
// WRITEs (the one each WRITE queues and the 1 ms timer's) stay queued for the scope; the WRITEs with them.
class RenderPassHold {
 public:
  explicit RenderPassHold(StreamEngine& engine) : engine_(engine) {
    platform::km::dpc::Hold(&engine_.renderKickDpc);
    platform::km::dpc::Hold(&engine_.renderTimerDpc);
    KeFlushQueuedDpcs();  // a pass already running ends first
  }
  ~RenderPassHold() {
    platform::km::dpc::Release(&engine_.renderKickDpc);
    platform::km::dpc::Release(&engine_.renderTimerDpc);
    KeFlushQueuedDpcs();
  }
  RenderPassHold(const RenderPassHold&) = delete;
  RenderPassHold& operator=(const RenderPassHold&) = delete;

 private:
  StreamEngine& engine_;
};

// The kernel driver's margin tables replaced for the scope.
class MarginTables {
 public:
  explicit MarginTables(const MarginFormulaTable& table) : ss_(gMarginFormulaSS), hs_(gMarginFormulaHS) {
    gMarginFormulaSS = gMarginFormulaHS = table;
  }
  ~MarginTables() {
    gMarginFormulaSS = ss_;
    gMarginFormulaHS = hs_;
  }
  MarginTables(const MarginTables&) = delete;
  MarginTables& operator=(const MarginTables&) = delete;

 private:
  MarginFormulaTable ss_, hs_;
};

class BulkAsioRecovery : public BulkAsioHostTest {
 protected:
  void StartStreaming() {
    ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
    ASSERT_NE(CreateAndInit(), nullptr);
    ASSERT_EQ(CreateBuffers(2, 2, 512), ASE_OK);
    ASSERT_EQ(StartDriver(), ASE_OK);
    ASSERT_TRUE(SwitchesReach(4));
  }
  // Returns once the driver's window has handled every message and timer due now: a sent message is
  // handled before the posted ones and the timers, so the second one waits for all of those.
  static void WindowCaughtUp() {
    const std::vector<HWND> windows = platform::win32::TopLevelWindows();
    ASSERT_EQ(windows.size(), 1u);
    SendMessageW(windows[0], WM_NULL, 0, 0);
    SendMessageW(windows[0], WM_NULL, 0, 0);
  }
  ASIOSamples Position() {
    ASIOSamples at{};
    ASIOTimeStamp stamp{};
    asio_->getSamplePosition(&at, &stamp);
    return at;
  }
};

// The resume event finds the device asleep: the driver polls every 100 ms; the device is back before the
// third poll, which restarts the stream 200 ms after the event, at the position it stopped at.
TEST_F(BulkAsioRecovery, ResumeRestartsAtTheThirdPollOnceTheDeviceIsPowered) {
  StartStreaming();
  Call([&] { platform::win32::machine::Suspend(); });
  const ASIOSamples at = Position();
  const int stopped = Host().switches.load();
  ChannelLog& log = Log();
  // Neither the event nor a poll that finds the device asleep needs the clock: it stays where it is.
  const LONGLONG resumed = platform::km::clock::Now();
  platform::win32::machine::BroadcastPowerEvent(PBT_APMRESUMEAUTOMATIC);
  Step(100 * kTicksPerMillisecond);
  WindowCaughtUp();  // the second poll
  EXPECT_TRUE(log.Controls(IOCTL_BLK_START).empty()) << "not restarted while the device sleeps";
  Call([&] { platform::win32::machine::SetStartedDevicesPower(PowerDeviceD0); });
  const LONGLONG powered = platform::km::clock::Now();
  ASSERT_LT(powered, resumed + 200 * kTicksPerMillisecond);
  EXPECT_TRUE(log.Controls(IOCTL_BLK_START).empty()) << "nothing before the third poll";
  Step(resumed + 200 * kTicksPerMillisecond - powered);
  // The third poll sends the start without waiting for the clock: it is seen at the poll's time.
  ASSERT_TRUE(WaitFor([&] { return !log.Controls(IOCTL_BLK_START).empty(); }));
  EXPECT_EQ(log.Controls(IOCTL_BLK_START)[0].time, resumed + 200 * kTicksPerMillisecond);
  ASSERT_TRUE(SwitchesReach(stopped + 2));
  const ASIOSamples now = Position();
  EXPECT_EQ(now.lo - at.lo, static_cast<ASIOulong>(Host().switches.load() - stopped) * 512u)
      << "the position went on from where it stood";
  EXPECT_EQ(Host().resets.load(), 0);
}

// A rate change while running restarts the device; a restart it refuses leaves the host without a stream:
// an error and a reset request, with the new rate the one reported.
TEST_F(BulkAsioRecovery, RefusedRestartAfterARateChangeAsksForAReset) {
  StartStreaming();
  // The kernel driver cannot start its stream threads.
  platform::km::threads::FailCreations(8);
  EXPECT_NE(SetRate(48000), ASE_OK);
  platform::km::threads::FailCreations(0);
  EXPECT_EQ(Host().resets.load(), 1);
  ASIOSampleRate rate = 0;
  asio_->getSampleRate(&rate);
  EXPECT_EQ(rate, 48000.0);
  EXPECT_NE(StartDriver(), ASE_OK) << "the reset request holds until the host makes the driver again";
}

// The device goes while the host's stop lets the last buffers drain: the stream thread's read fails while
// the host's stop holds the stop lock and waits for that thread. The error path runs elsewhere: the stop
// returns, one reset is asked for, and the buffers end up disposed.
TEST_F(BulkAsioRecovery, ReadErrorDuringAHostStopHangsNothing) {
  StartStreaming();
  std::atomic<bool> stopped{false};
  std::atomic<PKTHREAD> host{nullptr};
  std::thread hostThread([&] {
    PKTHREAD self = KeGetCurrentThread();
    ObReferenceObject(self);
    host = self;
    asio_->stop();
    stopped = true;
  });
  // The stop waits out the drain on the clock.
  ASSERT_TRUE(WaitFor([&] { return host.load() != nullptr && platform::km::ThreadWaiting(host.load()); }));
  // The removal fails the stream thread's reads: its error path asks for the reset while the host's stop is
  // still waiting out its drain and holding the stop lock.
  const std::shared_ptr<sim::streaming::BulkStreamDevice> device = device_;
  adapter_ = nullptr;
  std::atomic<bool> unplugged{false};
  std::atomic<PKTHREAD> remover{nullptr};
  std::thread unplugger([&] {
    PKTHREAD self = KeGetCurrentThread();
    ObReferenceObject(self);
    remover = self;
    bus_->Unplug(device);
    unplugged = true;
  });
  // The removal moves on with the clock; the reads fail within its first steps, well inside the drain. The
  // clock moves only once the removal and the driver's threads wait for it, however late a loaded machine
  // runs them.
  const auto caughtUp = [&] {
    return (unplugged || (remover.load() != nullptr && platform::km::ThreadWaiting(remover.load()))) &&
           DriverThreadsWait();
  };
  const LONGLONG budget = platform::km::clock::Now() + 200 * kTicksPerMillisecond;
  while (Host().resets.load() < 1 && platform::km::clock::Now() < budget) {
    asio_test::PollOrReportHang([&] { return Host().resets.load() >= 1 || caughtUp(); },
                                "the removal and the driver's threads waiting");
    if (Host().resets.load() < 1) Step(kTicksPerMillisecond / 4);
  }
  EXPECT_EQ(Host().resets.load(), 1) << "the read error came while the host's stop was still draining";
  EXPECT_FALSE(stopped.load());
  // Both end within 3 s of machine time, the clock moving only once they and the driver's threads wait.
  const auto ended = [&] { return stopped.load() && unplugged.load(); };
  const LONGLONG end = platform::km::clock::Now() + 3000 * kTicksPerMillisecond;
  while (!ended() && platform::km::clock::Now() < end) {
    asio_test::PollOrReportHang(
        [&] {
          return ended() || ((stopped || platform::km::ThreadWaiting(host.load())) &&
                             (unplugged || (remover.load() != nullptr && platform::km::ThreadWaiting(remover.load()))) &&
                             DriverThreadsWait());
        },
        "the host's stop and the removal waiting or ending");
    if (!ended()) Step(kTicksPerMillisecond);
  }
  if (!ended()) asio_test::ReportHang("the host's stop and the removal ending within 3000 ms of machine time");
  unplugger.join();
  ObDereferenceObject(remover.load());
  device_.reset();
  pdo_ = nullptr;
  hostThread.join();
  ObDereferenceObject(host.load());
  ASSERT_TRUE(WaitFor([&] {
    Step(kTicksPerMillisecond);
    return asio_->disposeBuffers() == ASE_NotPresent && Host().resets.load() >= 1;
  }));
  EXPECT_EQ(Host().resets.load(), 1);
  EXPECT_NE(StartDriver(), ASE_OK);
}

// One run of a host half on the device: the switch whose words it carries, the device frame it began at
// and its frames (silence between them left out).
struct PlayedHalf {
  int index;
  size_t first;
  size_t frames;
};

// The render pass stalls for four switches, with a margin wide enough that the WRITEs it then takes still
// land in time. The WRITE sent from a half two switches back is still pending when that half's turn comes
// again. What the device played, as the host halves in it: each frame must be one switch's words on both
// channels.
class BulkAsioStalledRenderPass : public BulkAsioRecovery {
 protected:
  void StreamThroughTheStall() {
    ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
    const MarginTables margins(sim::machine::FlatMarginFormula(120));
    Device().RecordPlayed(sim::uac::models::kRenderEndpoint, 48000);
    ASSERT_NE(CreateAndInit(), nullptr);
    ASSERT_EQ(CreateBuffers(2, 2, 512), ASE_OK);
    ASSERT_EQ(StartDriver(), ASE_OK);
    ASSERT_TRUE(SwitchesReach(4));
    {
      const RenderPassHold stalled(Adapter().engine);
      // Every WRITE from the switch after this one on stays in the kernel; by the fourth, the halves of the
      // first two have come round again.
      const int from = Host().switches.load();
      ASSERT_TRUE(SwitchesReach(from + 4));
    }
    ASSERT_TRUE(SwitchesReach(Host().switches.load() + 6));
    ASSERT_EQ(StopDriver(), ASE_OK);

    const sim::streaming::PlayedFrames played = Device().TakePlayed(sim::uac::models::kRenderEndpoint);
    ASSERT_EQ(played.bytesPerFrame, 8u);
    for (size_t f = 0; f < played.Frames(); ++f) {
      std::uint32_t slot[2];
      std::memcpy(slot, played.bytes.data() + f * played.bytesPerFrame, sizeof slot);
      if (slot[0] == 0 && slot[1] == 0) continue;
      const int index = static_cast<int>(slot[0] >> 16) - 1;
      ASSERT_GE(index, 0) << "frame " << f;
      ASSERT_EQ(slot[0], SwitchWord(index, 0)) << "frame " << f;
      ASSERT_EQ(slot[1], SwitchWord(index, 1)) << "frame " << f << ": both channels from one switch";
      if (halves_.empty() || halves_.back().index != index) halves_.push_back({index, f, 0});
      ++halves_.back().frames;
    }
    ASSERT_GE(halves_.size(), 8u);
    int missing = 0;
    for (size_t i = 1; i < halves_.size(); ++i) missing += halves_[i].index - halves_[i - 1].index - 1;
    EXPECT_GE(missing, 1) << "the stall cost a half: the case was met";
    EXPECT_EQ(Host().resets.load(), 0);
  }
  std::vector<PlayedHalf> halves_;
};

// The busy half is neither refilled nor sent, so every WRITE carries the switch it was sent for. The
// device plays the host's halves whole and in order, one or more missing, never one twice or a newer one
// in an older one's place.
TEST_F(BulkAsioStalledRenderPass, HalfStillPendingInTheKernelIsNeverPlayedTorn) {
  StreamThroughTheStall();
  ASSERT_FALSE(HasFatalFailure());
  for (size_t i = 1; i < halves_.size(); ++i)
    ASSERT_GT(halves_[i].index, halves_[i - 1].index)
        << "frame " << halves_[i].first << ": the half of switch " << halves_[i].index << " after that of switch "
        << halves_[i - 1].index;
  for (const PlayedHalf& h : halves_)
    ASSERT_LE(h.frames, 512u) << "frame " << h.first << ": the half of switch " << h.index << " played twice";
}

// The kernel places WRITEs back to back: the time of the half not sent stays, as silence, and every later
// half plays at its own time, a whole number of halves after the first.
TEST_F(BulkAsioStalledRenderPass, EveryHalfPlaysAtItsTimeAfterOneWasNotSent) {
  StreamThroughTheStall();
  ASSERT_FALSE(HasFatalFailure());
  const PlayedHalf& first = halves_.front();
  for (const PlayedHalf& h : halves_) {
    EXPECT_EQ(h.frames, 512u) << "the half of switch " << h.index << " whole";
    EXPECT_EQ(static_cast<std::int64_t>(h.first) - static_cast<std::int64_t>(first.first),
              std::int64_t{h.index - first.index} * 512)
        << "the half of switch " << h.index << " at its time";
  }
}

// Each stop completes the transfer-count request once and waits for it once, whichever thread gets there
// first: stop and start go on repeating.
TEST_F(BulkAsioRecovery, StopAndStartRepeat) {
  StartStreaming();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASIOError e = ASE_NotPresent;
    ReturnsWithin([&] { e = asio_->stop(); }, 3000);
    EXPECT_EQ(e, ASE_OK);
    EXPECT_EQ(Adapter().asioStreaming, 0);
    ReturnsWithin([&] { e = asio_->start(); }, 3000);
    ASSERT_EQ(e, ASE_OK);
    ASSERT_TRUE(SwitchesReach(Host().switches.load() + 2));
  }
}

// A start that fails on the way leaves the driver as it was, prepared: an error, no thread of it, no
// device started, no request pending, no handle left open and no streaming flag for the control panel;
// the next start runs.
TEST_F(BulkAsioRecovery, FailedStartLeavesTheDriverPrepared) {
  const struct {
    const char* what;
    DWORD threadsBefore;  // CreateThread calls of the start that succeed before the one that fails
    bool threadFails;
    bool kernelRefuses;  // the kernel driver cannot start its stream threads: the START fails
  } cases[] = {
      {"no stream thread", 0, true, false},
      {"no transfer-count thread", 1, true, false},
      {"the device refuses the start", 0, false, true},
  };
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  ASSERT_NE(CreateAndInit(), nullptr);
  ASSERT_EQ(CreateBuffers(2, 2, 512), ASE_OK);
  HANDLE streaming = OpenEventW(SYNCHRONIZE, FALSE, kBulkStreamingEventName);
  ASSERT_NE(streaming, nullptr);
  ChannelLog& log = Log();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log.Clear();
    const size_t handles = platform::win32::Process::Current().Handles().Count();
    const size_t requests = platform::win32::OutstandingFileRequests();
    if (c.threadFails) platform::win32::FailThreadCreations(1, c.threadsBefore);
    if (c.kernelRefuses) platform::km::threads::FailCreations(8);
    EXPECT_EQ(StartDriver(), ASE_NotPresent);
    platform::win32::FailThreadCreations(0);
    platform::km::threads::FailCreations(0);
    EXPECT_EQ(log.Controls(IOCTL_BLK_START).empty(), !c.kernelRefuses);
    // What the start sent down is taken back: a refused START is followed by a STOP.
    EXPECT_EQ(log.Controls(IOCTL_BLK_STOP).size(), c.kernelRefuses ? 1u : 0u);
    EXPECT_EQ(Adapter().asioStreaming, 0);
    EXPECT_EQ(platform::win32::OutstandingFileRequests(), requests) << "no request left pending";
    EXPECT_EQ(platform::win32::Process::Current().Handles().Count(), handles) << "no handle left open";
    EXPECT_EQ(WaitForSingleObject(streaming, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "not said to stream";
    EXPECT_EQ(StopDriver(), ASE_NotPresent) << "nothing runs to stop";
    const int switches = Host().switches.load();
    ASSERT_EQ(StartDriver(), ASE_OK) << "still prepared";
    ASSERT_TRUE(SwitchesReach(switches + 2));
    ASSERT_EQ(StopDriver(), ASE_OK);
  }
  EXPECT_EQ(Host().resets.load(), 0);
  CloseHandle(streaming);
}

}  // namespace
