// The device pulled at every step of a host's sequence on the bulk ASIO driver, on the manual clock: the
// host goes on with its sequence to the end, every call returns within the machine time its waits allow,
// those that need the device fail, nothing is reported done that was not, the driver is released with
// every thread of it ended, and a device plugged back streams through a new driver object.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/win32/process.h"
#include "platform/win32/windows.h"
#include "tests/asio/bulk/driver_access.h"
#include "tests/asio/bulk/host_fixture.h"

namespace {

using namespace bulk_asio_test;
using platform::km::clock::kTicksPerMillisecond;

// Where the device goes: before the host step of that name, or from inside a host callback.
enum class PullAt { BeforeStep, InsideSwitch, BetweenSwitches, InsideResetRequest, BeforeRelease };

struct PullRow {
  const char* name;
  PullAt at;
  const char* beforeStep;  // PullAt::BeforeStep only
  // The host changes the rate with its buffers made (a reset request comes with it).
  bool rateChangeWithBuffers;
  ASIOError disposeAfterPull;  // what the host's disposeBuffers after the pull answers
  int resets;                  // reset requests the host sees in all
};
void PrintTo(const PullRow& row, std::ostream* os) { *os << row.name; }

constexpr int kSwitchesBeforePull = 4;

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

class BulkAsioPull : public BulkAsioHostTest, public testing::WithParamInterface<PullRow> {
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
  void PullFromTest() {
    RunWhileStepping([&] { Unplug(); });
    pulled = true;
  }
  ASIOError HostCall(const std::function<ASIOError()>& call) {
    ASIOError e = ASE_OK;
    ReturnsWithin([&] { e = call(); }, 3000);
    return e;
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

DWORD PullThread(LPVOID) {
  fixture.load()->PullOnThisThread();
  return 0;
}

void PullFromThisCallback() {
  HANDLE thread = CreateThread(nullptr, 0, &PullThread, nullptr, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
}

TEST_P(BulkAsioPull, TheHostsSequenceEndsWithClearErrorsAndAPlugBackStreams) {
  const PullRow& row = GetParam();
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  const size_t hostThreads = platform::win32::Process::Current().Threads().size();
  asio_ = CreateDriver();
  ASSERT_NE(asio_, nullptr);
  ASIOlong a = 0, b = 0, c = 0, d = 0;
  ASIOChannelInfo info{};
  std::vector<ASIOBufferInfo> infos = {{ASIOTrue, 0, {}}, {ASIOTrue, 1, {}}, {ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}};
  // The stored rate of a first use is 44100 Hz; the host moves to 48000 Hz.
  struct HostStep {
    std::string name;
    std::function<ASIOError()> run;
  };
  std::vector<HostStep> sequence = {
      {"init", [&] { return asio_->init(nullptr) == ASIOTrue ? ASE_OK : ASE_NotPresent; }},
      {"getChannels", [&] { return asio_->getChannels(&a, &b); }},
      {"getChannelInfo", [&] { return asio_->getChannelInfo(&info); }},
      {"getBufferSize", [&] { return asio_->getBufferSize(&a, &b, &c, &d); }},
      {"canSampleRate", [&] { return asio_->canSampleRate(48000); }},
      {"setSampleRate", [&] { return asio_->setSampleRate(48000); }},
      {"getLatencies", [&] { return asio_->getLatencies(&a, &b); }},
      {"createBuffers", [&] { return asio_->createBuffers(infos.data(), 4, 512, &callbacks); }},
      {"start", [&] { return asio_->start(); }},
      {"stream", nullptr},
      {"stop", [&] { return asio_->stop(); }},
      {"disposeBuffers", [&] { return asio_->disposeBuffers(); }},
  };
  if (row.rateChangeWithBuffers) {
    // canSampleRate and setSampleRate move behind createBuffers.
    const auto at = [&](const char* name) {
      for (size_t i = 0; i < sequence.size(); ++i)
        if (sequence[i].name == name) return i;
      return sequence.size();
    };
    const HostStep can = sequence[at("canSampleRate")], set = sequence[at("setSampleRate")];
    sequence.erase(sequence.begin() + static_cast<std::ptrdiff_t>(at("canSampleRate")),
                   sequence.begin() + static_cast<std::ptrdiff_t>(at("setSampleRate")) + 1);
    sequence.insert(sequence.begin() + static_cast<std::ptrdiff_t>(at("createBuffers")) + 1, {can, set});
  }
  pullInSwitch = row.at == PullAt::InsideSwitch;
  pullInReset = row.at == PullAt::InsideResetRequest;

  std::map<std::string, ASIOError> after;  // what each step after the pull answered
  bool started = false;
  for (const HostStep& step : sequence) {
    SCOPED_TRACE(step.name);
    if (row.at == PullAt::BeforeStep && step.name == row.beforeStep) PullFromTest();
    const bool wasPulled = pulled.load();
    ASIOError e = ASE_OK;
    if (step.name == "stream") {
      if (!started) continue;
      if (row.at == PullAt::BetweenSwitches) {
        ASSERT_TRUE(StepUntil([] { return switches.load() >= kSwitchesBeforePull; }));
        PullFromTest();
      }
      if (row.at == PullAt::InsideSwitch) {
        ASSERT_TRUE(StepUntil([] { return pulled.load(); }));
      }
      if (pulled) {
        // The stream's own error path asks the host for a reset and ends the stream; it switches no more.
        ASSERT_TRUE(StepUntil([] { return resets.load() >= 1; }));
        ASSERT_TRUE(RunFor(100));
        const int stopped = switches.load();
        ASSERT_TRUE(RunFor(500));
        EXPECT_EQ(switches.load(), stopped) << "switches after the reset request";
        continue;
      }
      ASSERT_TRUE(StepUntil([] { return switches.load() >= kSwitchesBeforePull; }));
      continue;
    }
    e = HostCall(step.run);
    if (step.name == "start") started = e == ASE_OK;
    if (wasPulled || (pulled && step.name == "setSampleRate")) {
      after[step.name] = e;
    } else {
      ASSERT_EQ(e, ASE_OK) << "before the pull";
    }
  }
  if (row.at == PullAt::BeforeRelease) PullFromTest();
  ASSERT_TRUE(pulled.load());

  // Calls that need the device fail; a stop finds no stream; what was never made is not disposed.
  const std::map<std::string, std::set<ASIOError>> failing = {
      {"getChannelInfo", {ASE_NotPresent}},
      {"canSampleRate", {ASE_NoClock}},
      {"setSampleRate", {ASE_NoClock, ASE_NotPresent}},
      {"createBuffers", {ASE_InvalidParameter, ASE_InvalidMode, ASE_NoMemory, ASE_NotPresent}},
      {"start", {ASE_NotPresent}},
      {"stop", {ASE_NotPresent}},
  };
  for (const auto& [name, e] : after) {
    const auto rule = failing.find(name);
    if (rule != failing.end()) {
      EXPECT_EQ(rule->second.count(e), 1u) << name << " answered " << e;
    }
  }
  if (after.count("disposeBuffers") != 0) {
    EXPECT_EQ(after.at("disposeBuffers"), row.disposeAfterPull);
  }
  EXPECT_EQ(resets.load(), row.resets);

  ReturnsWithin([&] { asio_->Release(); }, 3000);
  asio_ = nullptr;
  EXPECT_EQ(platform::win32::Process::Current().Threads().size(), hostThreads) << "a driver thread outlives Release";

  // A device plugged back: a new object inits and streams.
  manual_.reset();
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  ASSERT_NE(CreateAndInit(), nullptr);
  infos = {{ASIOTrue, 0, {}}, {ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}};
  ASIOError e = ASE_OK;
  Call([&] { e = asio_->createBuffers(infos.data(), 3, 512, &callbacks); });
  ASSERT_EQ(e, ASE_OK);
  ASSERT_EQ(StartDriver(), ASE_OK);
  const int before = switches.load();
  ASSERT_TRUE(StepUntil([&] { return switches.load() >= before + kSwitchesBeforePull; }));
  EXPECT_EQ(StopDriver(), ASE_OK);
  Call([&] { e = asio_->disposeBuffers(); });
  EXPECT_EQ(e, ASE_OK);
  EXPECT_EQ(resets.load(), row.resets) << "the new stream asked for no reset";
}

INSTANTIATE_TEST_SUITE_P(
    Steps, BulkAsioPull,
    testing::Values(
        PullRow{"AfterInit", PullAt::BeforeStep, "getChannels", false, ASE_NotPresent, 0},
        PullRow{"AfterChannelInfo", PullAt::BeforeStep, "getBufferSize", false, ASE_NotPresent, 0},
        PullRow{"BeforeRateChange", PullAt::BeforeStep, "canSampleRate", false, ASE_NotPresent, 0},
        PullRow{"AfterRateChange", PullAt::BeforeStep, "getLatencies", false, ASE_NotPresent, 0},
        PullRow{"AfterCreateBuffers", PullAt::BeforeStep, "start", false, ASE_OK, 0},
        PullRow{"JustAfterStart", PullAt::BeforeStep, "stream", false, ASE_NotPresent, 1},
        PullRow{"InsideSwitch", PullAt::InsideSwitch, nullptr, false, ASE_NotPresent, 1},
        PullRow{"BetweenSwitches", PullAt::BetweenSwitches, nullptr, false, ASE_NotPresent, 1},
        PullRow{"AfterStop", PullAt::BeforeStep, "disposeBuffers", false, ASE_OK, 0},
        PullRow{"BeforeRelease", PullAt::BeforeRelease, nullptr, false, ASE_OK, 0},
        PullRow{"InsideResetRequestOfARateChange", PullAt::InsideResetRequest, nullptr, true, ASE_OK, 1}),
    [](const testing::TestParamInfo<PullRow>& info) { return info.param.name; });

}  // namespace
