// A host's whole sequence on an ASIO driver with the device pulled at one step of it: init, the calls that
// describe the device, a rate change, buffers, start, streaming, stop and dispose. The host goes on to the
// end whatever each call answers; what every step after the pull answered is kept for the test to judge.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/asio/asio.h"
#include "platform/win32/windows.h"

namespace asio_test {

// Where the device goes: before the host step named, at the first wait for time of that step's call,
// inside the buffer switch, between two switches from the host's own thread, inside a reset request that a
// rate change with buffers made delivers, or once the sequence is over, before Release.
enum class PullAt { BeforeStep, DuringStep, InsideSwitch, BetweenSwitches, InsideResetRequest, BeforeRelease };

struct PullRow {
  const char* name;
  PullAt at;
  const char* step;            // PullAt::BeforeStep and PullAt::DuringStep only
  ASIOError disposeAfterPull;  // what the host's disposeBuffers after the pull answers
  std::size_t resets;          // reset requests the host sees in all
};
inline void PrintTo(const PullRow& row, std::ostream* os) { *os << row.name; }

// Every step a host's sequence can lose the device at. Buffers made and never disposed by the host are
// disposed when it asks; a stream that lost its device leaves them as `disposeMidStream` says (the driver's
// own error path may have disposed them already). `during` adds the driver's own rows for the calls that
// wait for time, where a pull can come inside the call.
inline std::vector<PullRow> PullRows(ASIOError disposeMidStream, std::initializer_list<PullRow> during) {
  std::vector<PullRow> rows = {
      {"AfterInit", PullAt::BeforeStep, "getChannels", ASE_NotPresent, 0},
      {"AfterChannelInfo", PullAt::BeforeStep, "getBufferSize", ASE_NotPresent, 0},
      {"BeforeRateChange", PullAt::BeforeStep, "canSampleRate", ASE_NotPresent, 0},
      {"AfterRateChange", PullAt::BeforeStep, "getLatencies", ASE_NotPresent, 0},
      {"AfterCreateBuffers", PullAt::BeforeStep, "start", ASE_OK, 0},
      {"JustAfterStart", PullAt::BeforeStep, "stream", disposeMidStream, 1},
      {"InsideSwitch", PullAt::InsideSwitch, nullptr, disposeMidStream, 1},
      {"BetweenSwitches", PullAt::BetweenSwitches, nullptr, disposeMidStream, 1},
      {"AfterStop", PullAt::BeforeStep, "disposeBuffers", ASE_OK, 0},
      {"BeforeRelease", PullAt::BeforeRelease, nullptr, ASE_OK, 0},
      {"InsideResetRequestOfARateChange", PullAt::InsideResetRequest, nullptr, ASE_OK, 1},
  };
  rows.insert(rows.end(), during.begin(), during.end());
  return rows;
}

// Runs `pull` from inside a host callback: on a thread of the calling process of its own, waited for, so
// the clock's stepping (which waits for every thread of the process) moves while the device goes.
inline void PullFromInsideACallback(void (*pull)()) {
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](LPVOID parameter) -> DWORD {
        (*static_cast<void (**)()>(parameter))();
        return 0;
      },
      &pull, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
}

// The switches the stream makes before a pull between or inside them.
inline constexpr int kSwitchesBeforePull = 4;

// How a suite runs the sequence on its machine.
struct PullHooks {
  // Runs a driver call on a host thread while the clock moves; fails the test when it does not return
  // within the machine time its waits allow.
  std::function<ASIOError(const std::function<ASIOError()>&)> call;
  // As `call`, with the pull at the call's first wait; `waited` says whether it waited at all.
  std::function<ASIOError(const std::function<ASIOError()>&, bool* waited)> callPulling;
  // Pulls the device from the test's thread.
  std::function<void()> pull;
  // Moves the clock until `done` holds; whether it did.
  std::function<bool(const std::function<bool()>&)> stepUntil;
  std::function<void(int ms)> runFor;
  std::function<int()> switches;
  std::function<std::size_t()> resets;
  std::function<bool()> pulled;
};

class PulledHostSequence {
 public:
  // `otherRate` is a rate the device has besides the one it runs at; buffers of `frames` for inputs and
  // outputs 0 and 1. With the rate change inside a reset request, canSampleRate and setSampleRate come
  // after createBuffers.
  PulledHostSequence(IASIO* driver, ASIOSampleRate otherRate, ASIOlong frames, ASIOCallbacks* callbacks,
                     bool rateChangeWithBuffers)
      : infos_{{ASIOTrue, 0, {}}, {ASIOTrue, 1, {}}, {ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}} {
    info_.channel = 0;
    info_.isInput = ASIOFalse;
    // A host asks for the channels again once the rate changed.
    std::vector<Step> rateChange = {
        {"canSampleRate", [=] { return driver->canSampleRate(otherRate); }},
        {"setSampleRate", [=] { return driver->setSampleRate(otherRate); }},
        {"getChannels after the rate change", [=, this] { return driver->getChannels(&a_, &b_); }},
        {"getChannelInfo after the rate change", [=, this] { return driver->getChannelInfo(&info_); }},
        {"canSampleRate after the rate change", [=] { return driver->canSampleRate(otherRate); }},
    };
    steps_ = {
        {"init", [=] { return driver->init(nullptr) == ASIOTrue ? ASE_OK : ASE_NotPresent; }},
        {"getChannels", [=, this] { return driver->getChannels(&a_, &b_); }},
        {"getChannelInfo", [=, this] { return driver->getChannelInfo(&info_); }},
        {"getBufferSize", [=, this] { return driver->getBufferSize(&a_, &b_, &c_, &d_); }},
        {"getLatencies", [=, this] { return driver->getLatencies(&inputLatency_, &outputLatency_); }},
        {"createBuffers",
         [=, this] {
           return driver->createBuffers(infos_.data(), static_cast<ASIOlong>(infos_.size()), frames, callbacks);
         }},
        {"start", [=] { return driver->start(); }},
        {"stream", nullptr},
        {"stop", [=] { return driver->stop(); }},
        {"disposeBuffers", [=] { return driver->disposeBuffers(); }},
    };
    const std::size_t at = rateChangeWithBuffers ? 6 : 4;
    steps_.insert(steps_.begin() + static_cast<std::ptrdiff_t>(at), rateChange.begin(), rateChange.end());
  }
  PulledHostSequence(const PulledHostSequence&) = delete;
  PulledHostSequence& operator=(const PulledHostSequence&) = delete;

  std::vector<ASIOBufferInfo>& infos() { return infos_; }
  const ASIOChannelInfo& channelInfo() const { return info_; }

  // Runs the sequence with the pull where `row` says; every step before the pull must succeed. Returns what
  // each step after the pull answered; a step the pull came in the middle of is named "<step> (pulled
  // during)".
  std::map<std::string, ASIOError> Run(const PullRow& row, const PullHooks& hooks) {
    std::map<std::string, ASIOError> after;
    bool started = false;
    for (const Step& step : steps_) {
      SCOPED_TRACE(step.name);
      if (row.at == PullAt::BeforeStep && step.name == row.step) hooks.pull();
      if (step.name == "stream") {
        if (started) Stream(row, hooks);
        if (::testing::Test::HasFatalFailure()) return after;
        continue;
      }
      const bool wasPulled = hooks.pulled();
      bool waited = false;
      const bool during = row.at == PullAt::DuringStep && step.name == row.step;
      const ASIOError e = during ? hooks.callPulling(step.run, &waited) : hooks.call(step.run);
      if (during) {
        EXPECT_TRUE(waited) << "the call never waited: there was no moment to pull the device in";
      }
      if (step.name == "start") started = e == ASE_OK;
      if (wasPulled) {
        after[step.name] = e;
      } else if (hooks.pulled()) {
        after[step.name + " (pulled during)"] = e;
      } else {
        EXPECT_EQ(e, ASE_OK) << "before the pull";
      }
    }
    if (row.at == PullAt::BeforeRelease) hooks.pull();
    EXPECT_TRUE(hooks.pulled());
    return after;
  }

  // What the steps after the pull answered, against `failing`: each call named there answers one of its
  // errors. Once the driver said it has no device, it vouches for no rate and no latency of one; the
  // latencies it does give are of something. disposeBuffers answers the row's, and the host saw the row's
  // reset requests.
  void Expect(const PullRow& row, const std::map<std::string, ASIOError>& after,
              const std::map<std::string, std::set<ASIOError>>& failing, std::size_t resets) const {
    const auto answered = [&](const char* name) {
      const auto it = after.find(name);
      return it == after.end() ? std::optional<ASIOError>() : std::optional<ASIOError>(it->second);
    };
    if (answered("getChannels after the rate change") == ASE_NotPresent) {
      EXPECT_NE(answered("canSampleRate after the rate change"), ASE_OK) << "a rate of no device";
      EXPECT_NE(answered("getLatencies"), ASE_OK) << "latencies of no device";
    }
    if (answered("getLatencies") == ASE_OK) {
      EXPECT_GT(inputLatency_, 0);
      EXPECT_GT(outputLatency_, 0);
    }
    for (const auto& [name, e] : after) {
      const auto rule = failing.find(name);
      if (rule != failing.end()) {
        EXPECT_EQ(rule->second.count(e), 1u) << name << " answered " << e;
      }
    }
    if (after.count("disposeBuffers") != 0) {
      EXPECT_EQ(after.at("disposeBuffers"), row.disposeAfterPull);
    }
    EXPECT_EQ(resets, row.resets);
  }

 private:
  struct Step {
    std::string name;
    std::function<ASIOError()> run;
  };

  // The stream switches; pulled before, inside or between switches, its error path asks the host for a
  // reset, and it switches no more.
  static void Stream(const PullRow& row, const PullHooks& hooks) {
    if (row.at == PullAt::BetweenSwitches) {
      ASSERT_TRUE(hooks.stepUntil([&] { return hooks.switches() >= kSwitchesBeforePull; }));
      hooks.pull();
    }
    if (row.at == PullAt::InsideSwitch) {
      ASSERT_TRUE(hooks.stepUntil([&] { return hooks.pulled(); }));
    }
    if (!hooks.pulled()) {
      ASSERT_TRUE(hooks.stepUntil([&] { return hooks.switches() >= kSwitchesBeforePull; }));
      return;
    }
    ASSERT_TRUE(hooks.stepUntil([&] { return hooks.resets() >= 1; })) << "no reset request";
    hooks.runFor(100);
    const int stopped = hooks.switches();
    hooks.runFor(500);
    EXPECT_EQ(hooks.switches(), stopped) << "switches after the reset request";
  }

  ASIOlong a_ = 0, b_ = 0, c_ = 0, d_ = 0;
  ASIOlong inputLatency_ = 0, outputLatency_ = 0;
  ASIOChannelInfo info_{};
  std::vector<ASIOBufferInfo> infos_;
  std::vector<Step> steps_;
};

}  // namespace asio_test
