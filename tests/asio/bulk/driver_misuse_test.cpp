// The bulk ASIO driver used the wrong way, on the bulk kernel driver's simulated device and the manual
// clock: stop, dispose, start again and a rate change from inside the host's own callbacks (the stream ends
// or goes on as asked, without a reset request, and the host streams again), a reset request answered
// inside the message, calls out of order, every future() selector, values that are no rate, and every
// call after the device went without a stream.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "include/bulk_channel.h"
#include "include/named_objects.h"
#include "include/settings_keys.h"
#include "platform/km/system_thread.h"
#include "platform/win32/machine_power.h"
#include "platform/win32/process.h"
#include "platform/win32/window.h"
#include "platform/win32/windows.h"
#include "tests/asio/common/held_driver_calls.h"
#include "tests/asio/bulk/driver_access.h"
#include "tests/asio/bulk/host_fixture.h"

namespace {

using namespace bulk_asio_test;
using platform::km::clock::kTicksPerMillisecond;

// What the host does from inside the buffer switch that reaches `atSwitch`.
enum class InCallback { Stop, StopAndDispose, StopAndStart, RateKeepingTheFrameCount };

struct CallbackCase {
  const char* name;
  InCallback action;
  ASIOError firstResult;    // of the stop, or of the rate change
  ASIOError disposeResult;  // InCallback::StopAndDispose only
  ASIOError startResult;    // InCallback::StopAndStart only
  bool streamsOn;
};

std::atomic<IASIO*> driver{nullptr};
std::atomic<int> switches{0};
std::atomic<int> resets{0};
std::atomic<int> actionAt{-1};
InCallback action = InCallback::Stop;
std::atomic<int> firstResult{ASE_OK}, disposeResult{ASE_OK}, startResult{ASE_OK};
std::atomic<bool> actionDone{false};

void OnSwitch(ASIOlong, ASIOBool) {
  const int n = switches.fetch_add(1) + 1;
  if (n != actionAt.load()) return;
  IASIO* asio = driver.load();
  // 44100 Hz to 48000 Hz keeps the frame count of every buffer-size index: the driver restarts itself.
  firstResult = action == InCallback::RateKeepingTheFrameCount ? asio->setSampleRate(48000) : asio->stop();
  if (action == InCallback::StopAndDispose) disposeResult = asio->disposeBuffers();
  if (action == InCallback::StopAndStart) startResult = asio->start();
  actionDone = true;
}

// Set: the host answers a reset request at once, inside the message, by stopping and disposing.
std::atomic<bool> resetInsideTheMessage{false};
std::atomic<int> stopOnReset{ASE_OK}, disposeOnReset{ASE_OK};
std::atomic<bool> answeredReset{false};

ASIOlong OnMessage(ASIOlong selector, ASIOlong, void*, double*) {
  if (selector != kAsioResetRequest) return 0;
  ++resets;
  if (resetInsideTheMessage) {
    IASIO* asio = driver.load();
    stopOnReset = asio->stop();
    disposeOnReset = asio->disposeBuffers();
    answeredReset = true;
  }
  return 1;
}

ASIOCallbacks callbacks{OnSwitch, nullptr, OnMessage, nullptr};

ASIOlong OnMessageTimeInfo(ASIOlong selector, ASIOlong value, void* message, double* opt) {
  return selector == kAsioSupportsTimeInfo ? 1 : OnMessage(selector, value, message, opt);
}
ASIOTime* OnSwitchTimeInfo(ASIOTime*, ASIOlong index, ASIOBool direct) {
  OnSwitch(index, direct);
  return nullptr;
}

class BulkAsioCallbackHost : public BulkAsioHostTest {
 protected:
  void SetUp() override {
    BulkAsioHostTest::SetUp();
    switches = 0;
    resets = 0;
    actionAt = -1;
    actionDone = false;
    resetInsideTheMessage = false;
    answeredReset = false;
    firstResult = disposeResult = startResult = ASE_OK;
  }
  void TearDown() override {
    BulkAsioHostTest::TearDown();
    driver = nullptr;
  }
  ASIOError Create() {
    buffers_ = {{ASIOTrue, 0, {}}, {ASIOTrue, 1, {}}, {ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}};
    ASIOError e = ASE_OK;
    Call([&] { e = asio_->createBuffers(buffers_.data(), 4, 512, &callbacks); });
    return e;
  }
  bool Reach(int count) {
    return WaitFor([&] {
      if (switches.load() >= count) return true;
      if (!DriverThreadsWait()) return false;
      Step(kTicksPerMillisecond);
      return switches.load() >= count;
    });
  }
  // Machine time moves `ms` milliseconds, a millisecond once every driver thread waits.
  bool Run(int ms) {
    for (int i = 0; i < ms; ++i) {
      if (!WaitFor(DriverThreadsWait)) return false;
      Step(kTicksPerMillisecond);
    }
    return WaitFor(DriverThreadsWait);
  }
};

class BulkAsioCallbackMisuse : public BulkAsioCallbackHost, public testing::WithParamInterface<CallbackCase> {};

TEST_P(BulkAsioCallbackMisuse, StreamEndsWithoutAResetAndTheHostStreamsAgain) {
  const CallbackCase& c = GetParam();
  action = c.action;
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  ASSERT_NE(CreateAndInit(), nullptr);
  driver = asio_;
  const size_t idleThreads = platform::win32::Process::Current().Threads().size();
  ASSERT_EQ(Create(), ASE_OK);
  actionAt = 4;
  ASSERT_EQ(StartDriver(), ASE_OK);
  ASSERT_TRUE(Reach(4));
  // The stop drains the last buffers on the clock before it returns.
  ASSERT_TRUE(WaitFor([&] {
    if (actionDone) return true;
    if (DriverThreadsWait()) Step(kTicksPerMillisecond);
    return actionDone.load();
  }));
  EXPECT_EQ(firstResult.load(), c.firstResult);
  if (c.action == InCallback::StopAndDispose) {
    EXPECT_EQ(disposeResult.load(), c.disposeResult);
  }
  if (c.action == InCallback::StopAndStart) {
    EXPECT_EQ(startResult.load(), c.startResult);
  }
  // A second of machine time: a stopped stream switches no more; a restarted one keeps switching.
  const int after = switches.load();
  ASSERT_TRUE(Run(1000));
  if (c.streamsOn) {
    EXPECT_GT(switches.load(), after + 10);
  } else {
    EXPECT_EQ(switches.load(), after) << "the stream goes on after a stop";
  }
  EXPECT_EQ(resets.load(), 0) << "a stop the host asked for is no failure";

  // The host's next round from its own thread: stop (when running), buffers again, start, switches.
  actionAt = -1;
  if (c.streamsOn) {
    EXPECT_EQ(StopDriver(), ASE_OK);
  }
  if (c.action != InCallback::StopAndDispose) {
    ASIOError e = ASE_OK;
    Call([&] { e = asio_->disposeBuffers(); });
    EXPECT_EQ(e, ASE_OK) << "the buffers stay the host's until it disposes them";
  }
  ASSERT_EQ(Create(), ASE_OK);
  ASSERT_EQ(StartDriver(), ASE_OK);
  const int restarted = switches.load();
  ASSERT_TRUE(Reach(restarted + 4));
  EXPECT_EQ(StopDriver(), ASE_OK);
  EXPECT_EQ(resets.load(), 0);
  EXPECT_EQ(platform::win32::Process::Current().Threads().size(), idleThreads) << "a stream thread outlives its stop";
}

// The device goes mid-stream and the host answers the reset request inside the message: its stop and
// dispose return, once each, and the driver's own error path finds nothing left to undo.
TEST_F(BulkAsioCallbackHost, ResetRequestAnsweredInsideTheMessage) {
  resetInsideTheMessage = true;
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  ASSERT_NE(CreateAndInit(), nullptr);
  driver = asio_;
  ASSERT_EQ(Create(), ASE_OK);
  ASSERT_EQ(StartDriver(), ASE_OK);
  ASSERT_TRUE(Reach(4));
  RunWhileStepping([&] { Unplug(); });
  ASSERT_TRUE(WaitFor([&] {
    if (DriverThreadsWait()) Step(kTicksPerMillisecond);
    return answeredReset.load();
  }));
  ASSERT_TRUE(Run(500));
  EXPECT_EQ(resets.load(), 1);
  EXPECT_EQ(stopOnReset.load(), ASE_OK);
  EXPECT_EQ(disposeOnReset.load(), ASE_OK);
  ASIOError e = ASE_OK;
  Call([&] { e = asio_->disposeBuffers(); });
  EXPECT_EQ(e, ASE_NotPresent) << "disposed once";
}

// The stream calls a buffer switch without looking. A callback block with neither switch is createBuffers'
// bad argument, refused with nothing allocated or reserved; a block with one streams through it, whatever
// the host said of time information.
TEST_F(BulkAsioCallbackHost, CallbackBlocksStreamThroughTheSwitchTheyHave) {
  const struct {
    const char* what;
    ASIOCallbacks block;
    ASIOError result;
  } cases[] = {
      {"no switch", {nullptr, nullptr, OnMessageTimeInfo, nullptr}, ASE_InvalidParameter},
      {"time info taken, its switch missing", {OnSwitch, nullptr, OnMessageTimeInfo, nullptr}, ASE_OK},
      {"time info switch alone", {nullptr, nullptr, OnMessage, OnSwitchTimeInfo}, ASE_OK},
      {"switch alone, no messages", {OnSwitch, nullptr, nullptr, nullptr}, ASE_OK},
  };
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  ASSERT_NE(CreateAndInit(), nullptr);
  driver = asio_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASIOCallbacks block = c.block;
    buffers_ = {{ASIOTrue, 0, {}}, {ASIOFalse, 0, {}}};
    ASIOError e = ASE_OK;
    Call([&] { e = asio_->createBuffers(buffers_.data(), 2, 512, &block); });
    EXPECT_EQ(e, c.result);
    if (e != ASE_OK) {
      EXPECT_EQ(buffers_[0].buffers[0], nullptr);
      Call([&] { e = asio_->disposeBuffers(); });
      EXPECT_EQ(e, ASE_NotPresent) << "nothing to dispose";
      continue;
    }
    ASSERT_EQ(StartDriver(), ASE_OK);
    ASSERT_TRUE(Reach(switches.load() + 3));
    EXPECT_EQ(StopDriver(), ASE_OK);
    Call([&] { e = asio_->disposeBuffers(); });
    EXPECT_EQ(e, ASE_OK);
  }
  EXPECT_EQ(resets.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BulkAsioCallbackMisuse,
    testing::Values(CallbackCase{"Stop", InCallback::Stop, ASE_OK, ASE_OK, ASE_OK, false},
                    CallbackCase{"StopAndDispose", InCallback::StopAndDispose, ASE_OK, ASE_OK, ASE_OK, false},
                    CallbackCase{"StopAndStart", InCallback::StopAndStart, ASE_OK, ASE_OK, ASE_OK, true},
                    CallbackCase{"RateKeepingTheFrameCount", InCallback::RateKeepingTheFrameCount, ASE_OK, ASE_OK,
                                 ASE_OK, true}),
    [](const testing::TestParamInfo<CallbackCase>& info) { return info.param.name; });

// The host drops its last reference from inside a callback on one of the driver's own threads: in the
// buffer switch (plain or with time information) on the stream thread, or in a reset request: the error
// thread's once the device went, the window thread's when the restart after a resume fails, the settings
// thread's when the control panel changed the buffer size. The release returns, the devices are stopped,
// and the object goes with every thread of its own.
enum class ReleaseAt { Switch, ResetAfterUnplug, ResetAfterResume, ResetAfterBufferSizeChange };

struct ReleaseCase {
  const char* name;
  bool timeInfo;
  ReleaseAt at;
  bool deviceStays;   // the stop request reaches a device still there
  bool restartFirst;  // the callback stops and starts the stream before it releases
};

std::atomic<int> releaseAt{-1};
std::atomic<bool> releaseOnReset{false}, timeInfoTaken{false}, releaseReturned{false}, restartFirst{false};

void ReleaseFromCallback() {
  IASIO* asio = driver.exchange(nullptr);
  if (asio == nullptr) return;
  if (restartFirst) {
    firstResult = asio->stop();
    startResult = asio->start();
  }
  asio->Release();
  releaseReturned = true;
}
void OnSwitchReleasing(ASIOlong, ASIOBool) {
  if (switches.fetch_add(1) + 1 == releaseAt.load()) ReleaseFromCallback();
}
ASIOTime* OnSwitchTimeInfoReleasing(ASIOTime*, ASIOlong index, ASIOBool direct) {
  OnSwitchReleasing(index, direct);
  return nullptr;
}
ASIOlong OnMessageReleasing(ASIOlong selector, ASIOlong, void*, double*) {
  if (selector == kAsioSupportsTimeInfo) return timeInfoTaken ? 1 : 0;
  if (selector != kAsioResetRequest) return 0;
  ++resets;
  if (releaseOnReset) {
    // A restart refused for want of kernel threads: the teardown's own requests get them again.
    platform::km::threads::FailCreations(0);
    ReleaseFromCallback();
  }
  return 1;
}
ASIOCallbacks releasingCallbacks{OnSwitchReleasing, nullptr, OnMessageReleasing, OnSwitchTimeInfoReleasing};

class BulkAsioReleaseInCallback : public BulkAsioCallbackHost,
                                  public testing::WithParamInterface<ReleaseCase> {
 protected:
  void SetUp() override {
    BulkAsioCallbackHost::SetUp();
    releaseAt = -1;
    releaseOnReset = false;
    releaseReturned = false;
  }
  // The driver's window gets the resume event; the restart it tries is refused, as when the kernel driver
  // cannot start its stream threads.
  void ResumeRefusingTheRestart() {
    Call([&] { platform::win32::machine::Suspend(); });
    Call([&] { platform::win32::machine::SetStartedDevicesPower(PowerDeviceD0); });
    platform::km::threads::FailCreations(8);
    const std::vector<HWND> windows = platform::win32::TopLevelWindows();
    ASSERT_EQ(windows.size(), 1u);
    // Posted: the test thread never waits inside the window's handling.
    PostMessageW(windows[0], WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0);
  }
  // The control panel stores another buffer-size index and signals the change.
  static void ChangeStoredBufferSize() {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kUserSettingsKey, 0, KEY_WRITE, &key), ERROR_SUCCESS);
    const DWORD index = 3;
    RegSetValueExW(key, u"buffer_size_index", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&index),
                   sizeof index);
    RegCloseKey(key);
    HANDLE changed = OpenEventW(EVENT_MODIFY_STATE, FALSE, kBulkSettingsChangedEventName);
    ASSERT_NE(changed, nullptr);
    SetEvent(changed);
    CloseHandle(changed);
  }
};

TEST_P(BulkAsioReleaseInCallback, ReleaseReturnsAndTheObjectGoesWithItsThreads) {
  const ReleaseCase& c = GetParam();
  timeInfoTaken = c.timeInfo;
  releaseOnReset = c.at != ReleaseAt::Switch;
  restartFirst = c.restartFirst;
  const size_t threadsBefore = platform::win32::Process::Current().Threads().size();
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  ASSERT_NE(CreateAndInit(), nullptr);
  driver = asio_;
  buffers_ = {{ASIOTrue, 0, {}}, {ASIOTrue, 1, {}}, {ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}};
  ASIOError e = ASE_OK;
  Call([&] { e = asio_->createBuffers(buffers_.data(), 4, 512, &releasingCallbacks); });
  ASSERT_EQ(e, ASE_OK);
  ASSERT_EQ(StartDriver(), ASE_OK);
  ASSERT_TRUE(Reach(4));
  // The reference is the callback's to drop now.
  asio_ = nullptr;
  Log().Clear();
  switch (c.at) {
    case ReleaseAt::Switch:
      releaseAt = switches.load() + 2;
      break;
    case ReleaseAt::ResetAfterUnplug:
      // The kernel driver goes with its last device once the handles close: its dispatch is not logged.
      log_.reset();
      RunWhileStepping([&] { Unplug(); });
      break;
    case ReleaseAt::ResetAfterResume:
      ResumeRefusingTheRestart();
      break;
    case ReleaseAt::ResetAfterBufferSizeChange:
      ChangeStoredBufferSize();
      break;
  }
  ASSERT_TRUE(WaitFor([&] {
    if (DriverThreadsWait()) Step(kTicksPerMillisecond);
    return releaseReturned.load();
  })) << "the release never returned";
  // The teardown drains on the machine clock; then no thread of the driver is left.
  ASSERT_TRUE(WaitFor([&] {
    if (DriverThreadsWait()) Step(kTicksPerMillisecond);
    return platform::win32::Process::Current().Threads().size() == threadsBefore;
  })) << "a driver thread outlives the release";
  if (c.deviceStays) {
    EXPECT_FALSE(Log().Controls(IOCTL_BLK_STOP).empty()) << "the device was left streaming";
  }
  const int after = switches.load();
  ASSERT_TRUE(Run(200));
  EXPECT_EQ(switches.load(), after) << "the stream goes on after the release";
  EXPECT_EQ(resets.load(), c.at != ReleaseAt::Switch ? 1 : 0);
  if (c.restartFirst) {
    EXPECT_EQ(firstResult.load(), ASE_OK);
    EXPECT_EQ(startResult.load(), ASE_OK);
  }
  // One object per process: a new one is made only once the first is gone.
  IASIO* next = CreateDriver();
  EXPECT_NE(next, nullptr) << "the released object is still alive";
  if (next != nullptr) next->Release();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BulkAsioReleaseInCallback,
    testing::Values(ReleaseCase{"InBufferSwitch", false, ReleaseAt::Switch, true, false},
                    ReleaseCase{"InTimeInfoSwitch", true, ReleaseAt::Switch, true, false},
                    ReleaseCase{"InResetRequest", false, ReleaseAt::ResetAfterUnplug, false, false},
                    ReleaseCase{"InBufferSwitchAfterARestart", false, ReleaseAt::Switch, true, true},
                    ReleaseCase{"InResetRequestAfterAResume", false, ReleaseAt::ResetAfterResume, true,
                                false},
                    ReleaseCase{"InResetRequestAfterABufferSizeChange", false,
                                ReleaseAt::ResetAfterBufferSizeChange, true, false}),
    [](const testing::TestParamInfo<ReleaseCase>& info) { return info.param.name; });

// Calls out of their order: each refused with its status and the driver left where it was, so the
// host's next call in order goes on from there.
TEST_F(BulkAsioHostTest, CallsOutOfOrderAreRefusedAndChangeNothing) {
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  ASSERT_NE(CreateAndInit(), nullptr);
  const auto call = [&](const std::function<ASIOError()>& run) {
    ASIOError e = ASE_OK;
    Call([&] { e = run(); });
    return e;
  };
  std::vector<ASIOBufferInfo> second = {{ASIOFalse, 0, {}}};
  ASIOBool again = ASIOTrue;
  Call([&] { again = asio_->init(nullptr); });
  EXPECT_EQ(again, ASIOFalse) << "init twice";
  EXPECT_EQ(call([&] { return asio_->start(); }), ASE_NotPresent) << "start without buffers";
  EXPECT_EQ(call([&] { return asio_->stop(); }), ASE_NotPresent) << "stop without a stream";
  EXPECT_EQ(call([&] { return asio_->disposeBuffers(); }), ASE_NotPresent) << "dispose without buffers";
  ASSERT_EQ(CreateBuffers(2, 2, 512), ASE_OK);
  const std::vector<ASIOBufferInfo> first = buffers_;
  EXPECT_EQ(call([&] { return asio_->createBuffers(second.data(), 1, 512, nullptr); }), ASE_InvalidMode)
      << "buffers twice";
  EXPECT_EQ(second[0].buffers[0], nullptr);
  ASSERT_EQ(StartDriver(), ASE_OK);
  EXPECT_EQ(call([&] { return asio_->start(); }), ASE_NotPresent) << "start twice";
  EXPECT_EQ(call([&] { return asio_->disposeBuffers(); }), ASE_NotPresent) << "dispose while running";
  ASSERT_TRUE(SwitchesReach(4));
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(buffers_[i].buffers[0], first[i].buffers[0]) << "the buffers of the first call stand";
  }
  EXPECT_EQ(StopDriver(), ASE_OK);
  EXPECT_EQ(call([&] { return asio_->disposeBuffers(); }), ASE_OK);
  EXPECT_EQ(call([&] { return asio_->disposeBuffers(); }), ASE_NotPresent) << "dispose twice";
  EXPECT_EQ(Host().resets.load(), 0);
}

// Values that are no rate: canSampleRate finds no clock for them and setSampleRate refuses them as it
// refuses 0; the rate and the stored setting stay.
TEST_F(BulkAsioHostTest, ValuesThatAreNoRateAreRefused) {
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  ASSERT_NE(CreateAndInit(), nullptr);
  for (const ASIOSampleRate rate : {0.0, -48000.0, -1.0, 0.5, 4294967296.0, 1e300,
                                    std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                                    std::numeric_limits<double>::quiet_NaN()}) {
    ASIOError can = ASE_OK, set = ASE_OK;
    Call([&] {
      can = asio_->canSampleRate(rate);
      set = asio_->setSampleRate(rate);
    });
    EXPECT_EQ(can, ASE_NoClock) << rate;
    EXPECT_EQ(set, ASE_InvalidMode) << rate;
  }
  ASIOSampleRate rate = 0;
  EXPECT_EQ(asio_->getSampleRate(&rate), ASE_OK);
  EXPECT_EQ(rate, 44100.0);
  EXPECT_EQ(StoredRate(), 44100u);
}

// The host changes the io format while its stream runs: the stream goes on as it was made, and once
// stopped it does not start again in the other format with buffers made for the first (the device would
// take PCM samples for DSD); buffers made again start.
TEST_F(BulkAsioHostTest, AFormatChangedWhileRunningWaitsForBuffersMadeAgain) {
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  ASSERT_NE(CreateAndInit(), nullptr);
  ChannelLog& log = Log();
  ASSERT_EQ(CreateBuffers(2, 2, 512), ASE_OK);
  ASSERT_EQ(StartDriver(), ASE_OK);
  ASSERT_TRUE(SwitchesReach(3));
  ASIOIoFormat dsd{};
  dsd.FormatType = kASIODSDFormat;
  ASIOError e = ASE_OK;
  Call([&] { e = asio_->future(kAsioSetIoFormat, &dsd); });
  ASSERT_EQ(e, ASE_SUCCESS);
  ASSERT_TRUE(SwitchesReach(Host().switches.load() + 3)) << "the running stream goes on";
  ASSERT_EQ(StopDriver(), ASE_OK);
  log.Clear();
  EXPECT_EQ(StartDriver(), ASE_NotPresent);
  EXPECT_TRUE(log.Controls(IOCTL_BLK_SET_DSD_MODE).empty()) << "nothing reached the device";
  ASIOIoFormat pcm{};
  pcm.FormatType = kASIOPCMFormat;
  Call([&] { e = asio_->future(kAsioSetIoFormat, &pcm); });
  ASSERT_EQ(e, ASE_SUCCESS);
  Call([&] { e = asio_->disposeBuffers(); });
  ASSERT_EQ(e, ASE_OK);
  ASSERT_EQ(CreateBuffers(2, 2, 512), ASE_OK);
  ASSERT_EQ(StartDriver(), ASE_OK);
  ASSERT_TRUE(SwitchesReach(Host().switches.load() + 3));
  for (const auto& c : log.Controls(IOCTL_BLK_SET_DSD_MODE)) EXPECT_EQ(c.value, 0u) << "PCM again";
  EXPECT_EQ(StopDriver(), ASE_OK);
  EXPECT_EQ(Host().resets.load(), 0);
}

// Every future() selector, with no argument and with one of garbage: an answer by the selector, nothing
// read through a null argument, and a refused format leaves the driver's format as it was.
TEST_F(BulkAsioHostTest, FutureAnswersEverySelectorAndKeepsTheFormatItRefuses) {
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  ASSERT_NE(CreateAndInit(), nullptr);
  ASIOIoFormat garbage{};
  std::memset(&garbage, 0xA5, sizeof garbage);
  const struct {
    ASIOlong selector;
    void* argument;
    ASIOError result;
  } cases[] = {
      {kAsioEnableTimeCodeRead, nullptr, ASE_SUCCESS}, {kAsioDisableTimeCodeRead, nullptr, ASE_SUCCESS},
      {kAsioSetInputMonitor, nullptr, ASE_NotPresent}, {kAsioSetInputMonitor, &garbage, ASE_NotPresent},
      {kAsioTransport, &garbage, ASE_InvalidParameter}, {kAsioSetInputGain, nullptr, ASE_InvalidParameter},
      {kAsioGetInputMeter, nullptr, ASE_InvalidParameter}, {kAsioSetOutputGain, &garbage, ASE_InvalidParameter},
      {kAsioGetOutputMeter, nullptr, ASE_InvalidParameter}, {kAsioCanInputMonitor, nullptr, ASE_NotPresent},
      {kAsioCanTimeInfo, nullptr, ASE_SUCCESS}, {kAsioCanTimeCode, nullptr, ASE_SUCCESS},
      {kAsioCanTransport, nullptr, ASE_InvalidParameter}, {kAsioCanInputGain, nullptr, ASE_InvalidParameter},
      {kAsioCanInputMeter, nullptr, ASE_InvalidParameter}, {kAsioCanOutputGain, nullptr, ASE_InvalidParameter},
      {kAsioCanOutputMeter, nullptr, ASE_InvalidParameter}, {kAsioOptionalOne, &garbage, ASE_InvalidParameter},
      {kAsioSetIoFormat, nullptr, ASE_InvalidParameter}, {kAsioSetIoFormat, &garbage, ASE_InvalidParameter},
      {kAsioGetIoFormat, nullptr, ASE_InvalidParameter}, {kAsioCanDoIoFormat, nullptr, ASE_InvalidParameter},
      {kAsioCanDoIoFormat, &garbage, ASE_InvalidParameter}, {kAsioCanReportOverload, nullptr, ASE_InvalidParameter},
      {kAsioGetInternalBufferSamples, &garbage, ASE_InvalidParameter}, {0, nullptr, ASE_InvalidParameter},
      {-1, &garbage, ASE_InvalidParameter}, {0x7FFFFFFF, nullptr, ASE_InvalidParameter},
  };
  for (const auto& c : cases) {
    ASIOError e = ASE_OK;
    Call([&] { e = asio_->future(c.selector, c.argument); });
    EXPECT_EQ(e, c.result) << "selector 0x" << std::hex << c.selector << (c.argument ? " with garbage" : " with null");
  }
  ASIOIoFormat format{};
  format.FormatType = kASIOFormatInvalid;
  ASIOError e = ASE_OK;
  Call([&] { e = asio_->future(kAsioGetIoFormat, &format); });
  EXPECT_EQ(e, ASE_SUCCESS);
  EXPECT_EQ(format.FormatType, kASIOPCMFormat);
  ASIOChannelInfo info{};
  Call([&] { e = asio_->getChannelInfo(&info); });
  EXPECT_EQ(e, ASE_OK);
  EXPECT_EQ(info.type, ASIOSTInt32LSB);
}

// The device goes while the host holds the driver without a stream: every call the host goes on making
// comes back within the machine time its waits allow, those that need the device fail, and the driver is
// released with nothing left behind (the verifier stops otherwise).
class BulkAsioDevicePulled : public BulkAsioHostTest, public testing::WithParamInterface<bool> {};

TEST_P(BulkAsioDevicePulled, CallsFailOrAnswerFromWhatTheDriverKeptAndReturn) {
  const bool prepared = GetParam();
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  ASSERT_NE(CreateAndInit(), nullptr);
  if (prepared) {
    ASSERT_EQ(CreateBuffers(2, 2, 512), ASE_OK);
  }
  RunWhileStepping([&] { Unplug(); });
  // The stored rate it runs at is the first use's 44100 Hz.
  const std::map<std::string, ASIOError> results = {
      {"getChannels", ASE_OK},
      {"getLatencies", ASE_OK},
      {"getBufferSize", ASE_OK},
      {"canSampleRate", ASE_NoClock},
      {"setSampleRate to the rate it has", ASE_OK},
      {"setSampleRate to another", ASE_NoClock},
      {"getChannelInfo", ASE_NotPresent},
      {"start", ASE_NotPresent},
      {"stop", ASE_NotPresent},
      {"disposeBuffers", prepared ? ASE_OK : ASE_NotPresent},
      {"createBuffers", ASE_InvalidParameter},
  };
  const asio_test::HeldDriverCalls held(asio_, 44100, 96000, 512, &callbacks);
  for (const auto& call : held.calls()) {
    ASIOError e = ASE_OK;
    ReturnsWithin([&] { e = call.run(); }, 3000);
    EXPECT_EQ(e, results.at(call.name)) << call.name;
  }
  ReturnsWithin([&] { asio_->Release(); }, 3000);
  asio_ = nullptr;
}

INSTANTIATE_TEST_SUITE_P(States, BulkAsioDevicePulled, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Prepared" : "Initialized";
                         });

}  // namespace
