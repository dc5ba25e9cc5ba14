#include "tools/orvane-sim/machine_clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/km/clock.h"
#include "platform/km/dispatcher.h"

namespace orvane_sim {
namespace {

namespace clk = platform::km::clock;

// The longest single move: pollers that read the clock between waits see it move at least this often.
constexpr LONGLONG kMaxStep = clk::kTicksPerMillisecond;
// A machine busy this long in wall time without reaching a wait has a thread spinning on the clock
// outside any wait (a device model stretching a control request): it gets a small move.
constexpr auto kSpinPatience = std::chrono::milliseconds(200);
constexpr LONGLONG kNudge = 10 * clk::kTicksPerMicrosecond;

}  // namespace

struct MachineClock::Pump {
  std::atomic<bool> stop{false};
  Counts counts;
  std::thread thread;

  void Loop() {
    auto busySince = std::chrono::steady_clock::now();
    while (!stop.load(std::memory_order_acquire)) {
      if (!clk::Quiescent()) {
        if (std::chrono::steady_clock::now() - busySince < kSpinPatience) {
          std::this_thread::yield();
          continue;
        }
        clk::Advance(kNudge);
        ++counts.nudges;
        busySince = std::chrono::steady_clock::now();
        continue;
      }
      const LONGLONG now = clk::Now();
      clk::AdvanceTo(std::min(std::max(clk::NextDue(), now), now + kMaxStep));
      ++counts.advances;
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

}  // namespace orvane_sim
