#include "tools/orvane-sim/machine_clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/km/clock.h"
#include "platform/km/dispatcher.h"
#include "tools/orvane-sim/stage_time.h"

namespace orvane_sim {
namespace {

namespace clk = platform::km::clock;

// The longest single move: pollers that read the clock between waits see it move at least this often.
constexpr LONGLONG kMaxStep = clk::kTicksPerMillisecond;
// A machine busy this long in wall time without reaching a wait has a thread spinning on the clock
// outside any wait (a device model stretching a control request): it gets a small move.
constexpr auto kSpinPatience = std::chrono::milliseconds(200);
constexpr LONGLONG kNudge = 10 * clk::kTicksPerMicrosecond;
// Looks at a busy machine this many times, yielding, before sleeping between looks: the pump must not take
// a core from the threads it waits for on a host with two.
constexpr int kYieldingLooks = 64;
constexpr auto kIdleLook = std::chrono::microseconds(50);

}  // namespace

struct MachineClock::Pump {
  std::atomic<bool> stop{false};
  Counts counts;
  std::thread thread;

  void Loop() {
    auto busySince = std::chrono::steady_clock::now();
    int looks = 0;
    while (!stop.load(std::memory_order_acquire)) {
      if (!clk::Quiescent()) {
        if (std::chrono::steady_clock::now() - busySince < kSpinPatience) {
          if (++looks < kYieldingLooks)
            std::this_thread::yield();
          else
            std::this_thread::sleep_for(kIdleLook);
          continue;
        }
        clk::Advance(kNudge);
        ++counts.nudges;
        looks = 0;
        busySince = std::chrono::steady_clock::now();
        continue;
      }
      const LONGLONG now = clk::Now();
      clk::AdvanceTo(std::min(std::max(clk::NextDue(), now), now + kMaxStep));
      ++counts.advances;
      looks = 0;
      busySince = std::chrono::steady_clock::now();
    }
  }
};

MachineClock::MachineClock(bool simulated) {
  if (!simulated) return;
  clk::SetManual(true);
  pump_ = std::make_unique<Pump>();
  pump_->thread = std::thread([pump = pump_.get()] { pump->Loop(); });
}

MachineClock::~MachineClock() { Stop(); }

MachineClock::Counts MachineClock::Stop() {
  if (pump_ == nullptr) return {};
  pump_->stop.store(true, std::memory_order_release);
  pump_->thread.join();
  const Counts counts = pump_->counts;
  pump_.reset();
  clk::SetManual(false);
  return counts;
}

void Pause(double seconds) {
  LARGE_INTEGER interval;
  interval.QuadPart = -std::max<LONGLONG>(1, static_cast<LONGLONG>(seconds * clk::kTicksPerSecond));
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

double MachineSeconds() { return static_cast<double>(clk::Now()) / clk::kTicksPerSecond; }

bool OnMachineClock() { return clk::IsManual(); }

StageTime RealTime() {
  return {[](const std::function<void()>& call) { call(); }, [] { Pause(0.001); }};
}

}  // namespace orvane_sim
