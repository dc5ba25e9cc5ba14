// The one clock. Real mode reads the steady clock (plus any advance a test made); manual mode holds a
// value that only Advance moves. Advance steps through every timer and wait time-out that falls due on
// the way, each at its own due time, under the dispatcher lock.
#include "platform/km/clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/km/dpc.h"
#include "platform/km/io.h"
#include "platform/km/kernel_lock.h"
#include "platform/km/thread_record.h"

namespace platform::km::clock {
namespace {

using Steady = std::chrono::steady_clock;

// 1601-01-01 to 1970-01-01 in 100 ns units.
constexpr LONGLONG kEpochDelta = 116444736000000000LL;

struct State {
  Steady::time_point start = Steady::now();
  std::atomic<bool> manual{false};
  std::atomic<LONGLONG> manualNow{0};
  std::atomic<LONGLONG> offset{0};  // added to the real elapsed time
  LONGLONG bootSystemTime = 0;      // system time when interrupt time was 0

  State() {
    auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    bootSystemTime =
        std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count() / 100 + kEpochDelta;
  }
};

State& S() {
  static auto* state = new State;  // never destroyed: timers and waits run until the process ends
  return *state;
}

LONGLONG RealElapsed(const State& s) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now() - s.start).count() / 100;
}

}  // namespace

LONGLONG Now() {
  State& s = S();
  if (s.manual.load(std::memory_order_acquire)) return s.manualNow.load(std::memory_order_acquire);
  return RealElapsed(s) + s.offset.load(std::memory_order_acquire);
}

LONGLONG SystemTime() { return Now() + S().bootSystemTime; }

void SetManual(bool manual) {
  State& s = S();
  std::lock_guard<std::mutex> guard(detail::DispatcherLock());
  if (manual == s.manual.load()) return;
  if (manual) {
    s.manualNow.store(RealElapsed(s) + s.offset.load());
    s.manual.store(true, std::memory_order_release);
  } else {
    s.offset.store(s.manualNow.load() - RealElapsed(s));
    s.manual.store(false, std::memory_order_release);
  }
  detail::NotifyTimeChanged();
}

bool IsManual() { return S().manual.load(std::memory_order_acquire); }

void AdvanceTo(LONGLONG interruptTime) {
  State& s = S();
  std::lock_guard<std::mutex> guard(detail::DispatcherLock());
  LONGLONG now = Now();
  if (interruptTime < now) interruptTime = now;
  if (s.manual.load()) {
    for (;;) {
      LONGLONG next = std::min(detail::NextTimerDue(), detail::NextWaitDue());
      if (next > interruptTime) break;
      if (next > s.manualNow.load()) s.manualNow.store(next, std::memory_order_release);
      LONGLONG at = s.manualNow.load();
      detail::ExpireWaits(at);
      detail::ExpireTimers(at);
    }
    s.manualNow.store(interruptTime, std::memory_order_release);
    // Nothing to wake: every wait and timer due by now was ended on the way, and on the manual clock the
    // others wait without a deadline of their own.
    return;
  }
  s.offset.fetch_add(interruptTime - now);
  detail::ExpireWaits(Now());
  detail::ExpireTimers(Now());
  detail::NotifyTimeChanged();
}

void Advance(LONGLONG ticks) {
  if (ticks < 0) ticks = 0;
  AdvanceTo(Now() + ticks);
}

bool Quiescent() {
  // Work items before and after: their queue's lock is never taken under the dispatcher lock.
  if (!platform::km::io::WorkItemsIdle()) return false;
  const KTHREAD* self = detail::CurrentThreadIfAny();
  {
    std::lock_guard<std::mutex> guard(detail::DispatcherLock());
    for (const KTHREAD* t : detail::LiveThreadsLocked())
      if (!t->waiting && !t->service && t != self) return false;
    // Under the dispatcher lock, so no routine can signal a thread between the two looks.
    if (!platform::km::dpc::QueuesIdle()) return false;
  }
  return platform::km::io::WorkItemsIdle();
}

void WaitQuiescent() {
  // Yields first, then sleeps between looks: on a host with two cores the waiter must not take one from
  // the threads it waits for.
  constexpr int kYieldingLooks = 64;
  for (int looks = 0; !Quiescent(); ++looks) {
    if (looks < kYieldingLooks)
      std::this_thread::yield();
    else
      std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

LONGLONG NextDue() {
  std::lock_guard<std::mutex> guard(detail::DispatcherLock());
  return std::min(detail::NextTimerDue(), detail::NextWaitDue());
}

LONGLONG DueTimeFromTimeout(LONGLONG timeout) {
  LONGLONG now = Now();
  if (timeout < 0) {
    if (timeout < -(detail::kNever - now)) return detail::kNever;
    return now - timeout;
  }
  if (timeout == 0) return now;
  LONGLONG due = timeout - S().bootSystemTime;
  return due < now ? now : due;
}

}  // namespace platform::km::clock

namespace platform::km::detail {

std::chrono::steady_clock::time_point RealTimeAt(LONGLONG interruptTime) {
  auto& s = clock::S();
  LONGLONG elapsed = interruptTime - s.offset.load();
  // Far-off deadlines are capped: the waiter re-checks when it wakes.
  constexpr LONGLONG kCap = 3600LL * clock::kTicksPerSecond;
  if (elapsed - clock::RealElapsed(s) > kCap) elapsed = clock::RealElapsed(s) + kCap;
  return s.start + std::chrono::nanoseconds(elapsed * 100);
}

}  // namespace platform::km::detail

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency) {
  if (PerformanceFrequency != nullptr) PerformanceFrequency->QuadPart = platform::km::clock::kTicksPerSecond;
  LARGE_INTEGER counter;
  counter.QuadPart = platform::km::clock::Now();
  return counter;
}

ULONGLONG KeQueryInterruptTime() { return static_cast<ULONGLONG>(platform::km::clock::Now()); }

ULONGLONG KeQueryInterruptTimePrecise(PULONG64 QpcTimeStamp) {
  LONGLONG now = platform::km::clock::Now();
  if (QpcTimeStamp != nullptr) *QpcTimeStamp = static_cast<ULONG64>(now);
  return static_cast<ULONGLONG>(now);
}

ULONGLONG KeQueryUnbiasedInterruptTime() { return KeQueryInterruptTime(); }

void KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
  CurrentTime->QuadPart = platform::km::clock::SystemTime();
}

void KeQuerySystemTimePrecise(PLARGE_INTEGER CurrentTime) { KeQuerySystemTime(CurrentTime); }

void KeQueryTickCount(PLARGE_INTEGER TickCount) {
  TickCount->QuadPart = platform::km::clock::Now() / platform::km::clock::kTimeIncrement;
}

ULONG KeQueryTimeIncrement() { return platform::km::clock::kTimeIncrement; }

void KeStallExecutionProcessor(ULONG MicroSeconds) {
  if (platform::km::clock::IsManual()) return;
  LONGLONG until = platform::km::clock::Now() + static_cast<LONGLONG>(MicroSeconds) * 10;
  while (platform::km::clock::Now() < until) std::this_thread::yield();
}
