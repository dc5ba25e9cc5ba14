// The device pulled at every step of a host's sequence on the isochronous ASIO driver, through the
// isochronous kernel driver on the manual clock: the host goes on with its sequence to the end, every call
// returns within the machine time its wait for the device allows, those that need the device fail, the
// driver is released with every thread of it ended, and a device plugged back streams through a new
// driver object.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "platform/km/pnp.h"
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

void PullFromThisCallback() { asio_test::PullFromInsideACallback(SurpriseRemove); }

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
  hooks.callPulling = [&](const std::function<ASIOError()>& call, bool* waited) {
    const LONGLONG before = platform::km::clock::Now();
    ASIOError e = ASE_OK;
    Call([&] { e = call(); }, [&] {
      *waited = true;
      RunStepping(SurpriseRemove);
    });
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
    // The isochronous driver keeps the buffers of a stream that lost its device for the host's dispose. Its
    // start waits for the device's start, its stop for the stream thread: a start pulled inside fails and
    // leaves the buffers prepared; a stop pulled inside ends the stream it was ending.
    ::testing::ValuesIn(asio_test::PullRows(ASE_OK, {{"DuringStart", PullAt::DuringStep, "start", ASE_OK, 0},
                                                     {"DuringStop", PullAt::DuringStep, "stop", ASE_OK, 0}})),
    [](const ::testing::TestParamInfo<PullRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace testing_iso
