// The device pulled at every step of a host's sequence on the isochronous ASIO driver, through the
// isochronous kernel driver on the manual clock: the host goes on with its sequence to the end, every call
// returns within the machine time its wait for the device allows, those that need the device fail, the
// driver is released with every thread of it ended, and a device plugged back streams through a new
// driver object.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "platform/km/pnp.h"
#include "platform/win32/windows.h"
#include "tests/asio/common/pulled_host_sequence.h"
#include "tests/asio/iso/kernel_fixture.h"

namespace testing_iso {
namespace {

using asio_test::kSwitchesBeforePull;
using asio_test::PullAt;
using asio_test::PullRow;

std::atomic<PDEVICE_OBJECT> pulledPdo{nullptr};
std::atomic<bool> pulled{false};

void SurpriseRemove() {
  EXPECT_EQ(platform::km::pnp::DeviceSurpriseRemoved(pulledPdo.load()), STATUS_SUCCESS);
  pulled = true;
}

DWORD PullThread(LPVOID) {
  SurpriseRemove();
  return 0;
}

// From inside a host callback: on a thread of the host process of its own, which the clock's stepping
// waits for.
void PullFromThisCallback() {
  HANDLE thread = CreateThread(nullptr, 0, &PullThread, nullptr, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
}

class IsoAsioPull : public KernelAsioTest, public ::testing::WithParamInterface<PullRow> {
 protected:
  void SetUp() override {
    KernelAsioTest::SetUp();
    pulled = false;
  }
  void TearDown() override {
    Host().onReset = nullptr;
    KernelAsioTest::TearDown();
    pulledPdo = nullptr;
  }
};

TEST_P(IsoAsioPull, TheHostsSequenceEndsWithClearErrorsAndAPlugBackStreams) {
  const PullRow& row = GetParam();
  // The driver object only: init is the sequence's first step.
  Boot();
  ASSERT_FALSE(HasFatalFailure());
  Call([&] { driver_->Release(); });
  driver_ = NewDriver();
  ASSERT_NE(driver_, nullptr);
  pulledPdo = pdo_;
  if (row.at == PullAt::InsideSwitch) {
    Host().onSwitch = [](int n) {
      if (n + 1 == kSwitchesBeforePull) PullFromThisCallback();
    };
  }
  if (row.at == PullAt::InsideResetRequest) {
    Host().onReset = [] {
      if (!pulled) PullFromThisCallback();
    };
  }
  asio_test::PulledHostSequence sequence(driver_, 96000, 256, HostCallbacks(),
                                         row.at == PullAt::InsideResetRequest);
  asio_test::PullHooks hooks;
  hooks.call = [&](const std::function<ASIOError()>& call) {
    const LONGLONG before = platform::km::clock::Now();
    const ASIOError e = CallError(call);
    EXPECT_LE(platform::km::clock::Now() - before, 3000 * platform::km::clock::kTicksPerMillisecond);
    return e;
  };
  hooks.pull = [&] { RunStepping(SurpriseRemove); };
  hooks.stepUntil = [&](const std::function<bool()>& done) { return StreamUntil(done); };
  hooks.runFor = [&](int ms) { Stream(static_cast<ULONG>(ms)); };
  hooks.switches = [] { return Host().switches.load(); };
  hooks.resets = [&] { return Resets(); };
  hooks.pulled = [] { return pulled.load(); };
  const std::map<std::string, ASIOError> after = sequence.Run(row, hooks);
  ASSERT_FALSE(HasFatalFailure());
  // Calls that need the device fail. The channels are described from what the driver kept until a call
  // that needs the device found it gone; then there is no device, never a channel out of range.
  sequence.Expect(row, after,
                                        {{"getChannelInfo", {ASE_OK, ASE_NotPresent}},
                                         {"getChannelInfo after the rate change", {ASE_OK, ASE_NotPresent}},
                                         {"setSampleRate", {ASE_NotPresent, ASE_HWMalfunction}},
                                         {"createBuffers", {ASE_NotPresent, ASE_HWMalfunction}},
                                         {"start", {ASE_NotPresent, ASE_HWMalfunction}}},
                                        Resets());
  const std::size_t resets = Resets();
  Host().onSwitch = nullptr;
  Host().onReset = nullptr;
  Call([&] { driver_->Release(); });
  Host().driver = nullptr;
  driver_ = nullptr;
  EXPECT_TRUE(host_->Threads().empty()) << "a driver thread outlives Release";

  // A device plugged back: a new object inits and streams.
  Stop();
  manual_.reset();
  Boot();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(CreateBuffers({0, 1}, {0, 1}, 256), ASE_OK);
  ASSERT_EQ(CallError([&] { return driver_->start(); }), ASE_OK);
  const int before = Host().switches.load();
  ASSERT_TRUE(StreamUntil([&] { return Host().switches.load() >= before + kSwitchesBeforePull; }));
  EXPECT_EQ(CallError([&] { return driver_->stop(); }), ASE_OK);
  EXPECT_EQ(Resets(), resets) << "the new stream asked for no reset";
  CloseDriver();
}

INSTANTIATE_TEST_SUITE_P(
    Steps, IsoAsioPull,
    ::testing::Values(
        PullRow{"AfterInit", PullAt::BeforeStep, "getChannels", ASE_NotPresent, 0},
        PullRow{"AfterChannelInfo", PullAt::BeforeStep, "getBufferSize", ASE_NotPresent, 0},
        PullRow{"BeforeRateChange", PullAt::BeforeStep, "canSampleRate", ASE_NotPresent, 0},
        PullRow{"AfterRateChange", PullAt::BeforeStep, "getLatencies", ASE_NotPresent, 0},
        PullRow{"AfterCreateBuffers", PullAt::BeforeStep, "start", ASE_OK, 0},
        PullRow{"JustAfterStart", PullAt::BeforeStep, "stream", ASE_OK, 1},
        PullRow{"InsideSwitch", PullAt::InsideSwitch, nullptr, ASE_OK, 1},
        PullRow{"BetweenSwitches", PullAt::BetweenSwitches, nullptr, ASE_OK, 1},
        PullRow{"AfterStop", PullAt::BeforeStep, "disposeBuffers", ASE_OK, 0},
        PullRow{"BeforeRelease", PullAt::BeforeRelease, nullptr, ASE_OK, 0},
        PullRow{"InsideResetRequestOfARateChange", PullAt::InsideResetRequest, nullptr, ASE_OK, 1}),
    [](const ::testing::TestParamInfo<PullRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace testing_iso
