// The device pulled at every step of a host's sequence on the bulk ASIO driver, on the manual clock: the
// host goes on with its sequence to the end, every call returns within the machine time its waits allow,
// those that need the device fail, nothing is reported done that was not, the driver is released with
// every thread of it ended, and a device plugged back streams through a new driver object. Each row runs
// on the driver as a host loads it, and through the unified driver that forwards to it.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/win32/process.h"
#include "tests/asio/bulk/driver_access.h"
#include "tests/asio/bulk/host_fixture.h"
#include "tests/asio/bulk/filter_access.h"
#include "tests/asio/common/pulled_host_sequence.h"

namespace {

using namespace bulk_asio_test;
using platform::km::clock::kTicksPerMillisecond;

using asio_test::kSwitchesBeforePull;
using asio_test::PullAt;
using asio_test::PullRow;

class BulkAsioPull;
std::atomic<BulkAsioPull*> fixture{nullptr};
std::atomic<int> switches{0};
std::atomic<int> resets{0};
std::atomic<bool> pullInSwitch{false}, pullInReset{false}, pulled{false};

void PullFromThisCallback();

void OnSwitch(ASIOlong, ASIOBool) {
  const int n = switches.fetch_add(1) + 1;
  if (n == kSwitchesBeforePull && pullInSwitch.exchange(false)) PullFromThisCallback();
}

ASIOlong OnMessage(ASIOlong selector, ASIOlong, void*, double*) {
  if (selector == kAsioEngineVersion) return 2;
  if (selector != kAsioResetRequest) return 0;
  ++resets;
  if (pullInReset.exchange(false)) PullFromThisCallback();
  return 1;
}

ASIOCallbacks callbacks{OnSwitch, nullptr, OnMessage, nullptr};

class BulkAsioPull : public BulkAsioHostTest, public testing::WithParamInterface<std::tuple<PullRow, bool>> {
 protected:
  void SetUp() override {
    BulkAsioHostTest::SetUp();
    fixture = this;
    switches = 0;
    resets = 0;
    pullInSwitch = pullInReset = pulled = false;
  }
  void TearDown() override {
    BulkAsioHostTest::TearDown();
    fixture = nullptr;
  }

 public:
  // The device goes on a thread of the host process, which the clock's stepping waits for.
  void PullOnThisThread() {
    Unplug();
    pulled = true;
  }

 protected:
  // The driver object the host holds: the bulk driver itself, or the unified driver created through COM,
  // which loads and initialises the bulk driver as it is made.
  IASIO* Open(bool throughTheFilter) {
    if (!throughTheFilter) return CreateDriver();
    IASIO* filter = nullptr;
    Call([&] { filter = CreateThroughFilter(); });
    return filter;
  }
  void PullFromTest() {
    RunWhileStepping([&] { Unplug(); });
    pulled = true;
  }
  // Machine time moves a millisecond at a time, each step once every driver thread waits, until `done`.
  bool StepUntil(const std::function<bool()>& done) {
    return WaitFor([&] {
      if (done()) return true;
      if (!DriverThreadsWait()) return false;
      Step(kTicksPerMillisecond);
      return done();
    });
  }
  bool RunFor(int ms) {
    for (int i = 0; i < ms; ++i) {
      if (!WaitFor(DriverThreadsWait)) return false;
      Step(kTicksPerMillisecond);
    }
    return WaitFor(DriverThreadsWait);
  }
};

void PullFromThisCallback() {
  asio_test::PullFromInsideACallback([] { fixture.load()->PullOnThisThread(); });
}

TEST_P(BulkAsioPull, TheHostsSequenceEndsWithClearErrorsAndAPlugBackStreams) {
  const auto& [row, throughTheFilter] = GetParam();
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  const size_t hostThreads = platform::win32::Process::Current().Threads().size();
  asio_ = Open(throughTheFilter);
  ASSERT_NE(asio_, nullptr);
  pullInSwitch = row.at == PullAt::InsideSwitch;
  pullInReset = row.at == PullAt::InsideResetRequest;
  // The stored rate of a first use is 44100 Hz; the host moves to 48000 Hz.
  asio_test::PulledHostSequence sequence(asio_, 48000, 512, &callbacks, row.at == PullAt::InsideResetRequest);
  asio_test::PullHooks hooks;
  hooks.call = [&](const std::function<ASIOError()>& call) {
    ASIOError e = ASE_OK;
    ReturnsWithin([&] { e = call(); }, 3000);
    return e;
  };
  hooks.callPulling = [&](const std::function<ASIOError()>& call, bool* waited) {
    ASIOError e = ASE_OK;
    ReturnsWithin([&] { e = call(); }, 3000, [&] {
      *waited = true;
      PullFromTest();
    });
    return e;
  };
  hooks.pull = [&] { PullFromTest(); };
  hooks.stepUntil = [&](const std::function<bool()>& done) { return StepUntil(done); };
  hooks.runFor = [&](int ms) { ASSERT_TRUE(RunFor(ms)); };
  hooks.switches = [] { return switches.load(); };
  hooks.resets = [] { return static_cast<std::size_t>(resets.load()); };
  hooks.pulled = [] { return pulled.load(); };
  const std::map<std::string, ASIOError> after = sequence.Run(row, hooks);
  ASSERT_FALSE(HasFatalFailure());
  // Calls that need the device fail; a stop finds no stream.
  sequence.Expect(row, after,
                                        {{"getChannelInfo", {ASE_NotPresent}},
                                         {"getChannelInfo after the rate change", {ASE_NotPresent}},
                                         {"canSampleRate", {ASE_NoClock}},
                                         {"canSampleRate after the rate change", {ASE_NoClock}},
                                         {"setSampleRate", {ASE_NoClock, ASE_NotPresent}},
                                         {"createBuffers", {ASE_InvalidParameter}},
                                         {"start", {ASE_NotPresent}},
                                         {"stop", {ASE_NotPresent}}},
                                        static_cast<std::size_t>(resets.load()));

  ReturnsWithin([&] { asio_->Release(); }, 3000);
  asio_ = nullptr;
  EXPECT_EQ(platform::win32::Process::Current().Threads().size(), hostThreads) << "a driver thread outlives Release";

  // A device plugged back: a new object inits and streams.
  manual_.reset();
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  asio_ = Open(throughTheFilter);
  ASSERT_NE(asio_, nullptr);
  ASIOBool initialized = ASIOFalse;
  Call([&] { initialized = asio_->init(nullptr); });
  ASSERT_EQ(initialized, ASIOTrue);
  std::vector<ASIOBufferInfo> infos = {{ASIOTrue, 0, {}}, {ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}};
  ASIOError e = ASE_OK;
  Call([&] { e = asio_->createBuffers(infos.data(), 3, 512, &callbacks); });
  ASSERT_EQ(e, ASE_OK);
  ASSERT_EQ(StartDriver(), ASE_OK);
  const int before = switches.load();
  ASSERT_TRUE(StepUntil([&] { return switches.load() >= before + kSwitchesBeforePull; }));
  EXPECT_EQ(StopDriver(), ASE_OK);
  Call([&] { e = asio_->disposeBuffers(); });
  EXPECT_EQ(e, ASE_OK);
  EXPECT_EQ(static_cast<std::size_t>(resets.load()), row.resets) << "the new stream asked for no reset";
}

INSTANTIATE_TEST_SUITE_P(
    Steps, BulkAsioPull,
    // The bulk driver's error path disposes the buffers of a stream that lost its device. A start waits for
    // the device's start, a stop drains on the clock: a stream pulled inside either asks for its reset.
    testing::Combine(testing::ValuesIn(asio_test::PullRows(
                         ASE_NotPresent, {{"DuringStart", PullAt::DuringStep, "start", ASE_NotPresent, 1},
                                          {"DuringStop", PullAt::DuringStep, "stop", ASE_NotPresent, 1}})),
                     testing::Bool()),
    [](const testing::TestParamInfo<std::tuple<PullRow, bool>>& info) {
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "ThroughTheFilter" : "");
    });

}  // namespace
