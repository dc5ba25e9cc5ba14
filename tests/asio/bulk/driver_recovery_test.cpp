// The bulk ASIO driver getting out of trouble on the bulk kernel driver's simulated device, on the manual
// clock: a resume that finds the device asleep polls until it wakes, a restart the device refuses asks the
// host for a reset, a read error while the host stops hangs nothing, and stop and start repeat.
#include <gtest/gtest.h>

#include <thread>

#include "include/bulk_channel.h"
#include "platform/km/dispatcher.h"
#include "platform/km/system_thread.h"
#include "platform/win32/machine_power.h"
#include "platform/win32/window.h"
#include "tests/asio/bulk/host_fixture.h"

namespace {

using namespace bulk_asio_test;
using platform::km::clock::kTicksPerMillisecond;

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
  std::thread unplugger([&] {
    bus_->Unplug(device);
    unplugged = true;
  });
  // The removal moves on with the clock; the reads fail within its first steps, well inside the drain.
  const LONGLONG budget = platform::km::clock::Now() + 200 * kTicksPerMillisecond;
  while (Host().resets.load() < 1 && platform::km::clock::Now() < budget) Step(kTicksPerMillisecond / 4);
  EXPECT_EQ(Host().resets.load(), 1) << "the read error came while the host's stop was still draining";
  EXPECT_FALSE(stopped.load());
  ReturnsWithin([&] {
    while (!stopped || !unplugged) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }, 3000);
  unplugger.join();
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

}  // namespace
