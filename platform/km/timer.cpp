// Kernel timers. Set timers sit in one queue ordered by due time, under the dispatcher lock. In real time
// the timer thread sleeps until the first is due; in manual time clock::Advance expires them. The timer
// thread is the clock interrupt of one simulated processor: the DPCs of the timers it expires run on that
// processor, by the timer thread itself when the processor has nothing else to do.
#include "platform/km/timer.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/km/clock.h"
#include "platform/km/dpc_interrupt.h"
#include "platform/km/kernel_lock.h"
#include "platform/km/module_owner.h"
#include "platform/km/thread_record.h"
#include "platform/km/verifier.h"

namespace {

using platform::km::detail::DispatcherLock;

// The timer thread's sleep, rung under the dispatcher lock by whoever changes what it waits for. A
// condition variable would take the lock back on the way out of every wait marked as contended, so each
// tick's next unlock would cost a futex wake for nobody; the thread sleeps on a word instead, the lock let
// go, and only a ring that finds it asleep makes a system call.
class Doorbell {
 public:
  // With the lock held, before letting it go to sleep until interrupt time `until` (kNever: no deadline):
  // a ring from here on ends the sleep.
  std::uint32_t Arm(LONGLONG until) {
    sleeping_ = true;
    until_ = until;
    return std::atomic_ref<std::uint32_t>(word_).load(std::memory_order_acquire);
  }
  // Without the lock, until rung after Arm or until `deadline` (none: until rung).
  void Sleep(std::uint32_t armed, const std::chrono::steady_clock::time_point* deadline) {
    timespec until{};
    if (deadline != nullptr) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
      until.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      until.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    }
    // An absolute deadline on the monotonic clock, which the steady clock reads.
    syscall(SYS_futex, &word_, FUTEX_WAIT_BITSET_PRIVATE, armed, deadline != nullptr ? &until : nullptr, nullptr,
            FUTEX_BITSET_MATCH_ANY);
  }
  // With the lock held, once awake.
  void Disarm() { sleeping_ = false; }
  // With the lock held.
  void Ring() {
    std::atomic_ref<std::uint32_t>(word_).fetch_add(1, std::memory_order_release);
    if (sleeping_) syscall(SYS_futex, &word_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
  // With the lock held, when something falls due at interrupt time `due`: a sleeper that wakes by then
  // anyway is left to sleep (a woken thread arms a timer again for the same deadline, the costly part of
  // a wake); one that is not asleep reads the queue before it sleeps again.
  void RingBefore(LONGLONG due) {
    if (sleeping_ && due < until_) Ring();
  }

 private:
  std::uint32_t word_ = 0;  // the futex: bumped by every ring
  bool sleeping_ = false;   // under the lock
  LONGLONG until_ = 0;      // under the lock: the interrupt time the sleep ends by itself
};

struct TimerQueue {
  std::multimap<LONGLONG, KTIMER*> due;
  // Who set each timer in `due`, kept apart from the timer: a driver's checks at unload must not read
  // timer memory it may have freed.
  std::unordered_map<const KTIMER*, platform::km::timers::SetTimer> setters;
  Doorbell wake;  // the timer thread's
  bool threadStarted = false;
};

TimerQueue& Q() {
  static auto* queue = new TimerQueue;  // never destroyed: the timer thread runs until the process ends
  return *queue;
}

void RemoveLocked(KTIMER* timer) {
  auto range = Q().due.equal_range(static_cast<LONGLONG>(timer->DueTime));
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == timer) {
      Q().due.erase(it);
      break;
    }
  }
  Q().setters.erase(timer);
  timer->Inserted = FALSE;
}

void InsertLocked(KTIMER* timer, LONGLONG due) {
  timer->DueTime = static_cast<ULONGLONG>(due);
  timer->Inserted = TRUE;
  Q().due.emplace(due, timer);
}

void TimerThread() {
  platform::km::dpc::detail::CountAsServiceThread();
  // Idle outside every dispatcher wait, as a DPC thread is, and runs DPCs as one: the clock's quiescence
  // reads the timers and DPC queues instead.
  platform::km::detail::MarkServiceThread();
  std::unique_lock<std::mutex> lock(DispatcherLock());
  const auto sleep = [&lock](LONGLONG until, const std::chrono::steady_clock::time_point* deadline) {
    Doorbell& bell = Q().wake;
    const std::uint32_t armed = bell.Arm(until);
    lock.unlock();
    bell.Sleep(armed, deadline);
    lock.lock();
    bell.Disarm();
  };
  for (;;) {
    TimerQueue& q = Q();
    if (platform::km::clock::IsManual() || q.due.empty()) {
      sleep(platform::km::detail::kNever, nullptr);
      continue;
    }
    LONGLONG next = q.due.begin()->first;
    LONGLONG now = platform::km::clock::Now();
    if (next <= now) {
      {
        platform::km::dpc::Interrupt interrupt;
        platform::km::detail::ExpireTimers(now);
      }
      // The timers' DPCs, when they claimed this thread's idle processor, run here: no other thread wakes.
      lock.unlock();
      platform::km::dpc::RunClaimedQueue();
      lock.lock();
      continue;
    }
    const auto deadline = platform::km::detail::RealTimeAt(next);
    sleep(next, &deadline);
  }
}

void StartTimerThreadLocked() {
  if (Q().threadStarted) return;
  Q().threadStarted = true;
  std::thread(TimerThread).detach();
}

struct Resolution {
  std::mutex lock;
  std::vector<std::pair<const void*, ULONG>> requests;  // (owner module base, requested 100 ns units)
};

Resolution& R() {
  static auto* resolution = new Resolution;
  return *resolution;
}

ULONG CurrentResolutionLocked() {
  ULONG finest = platform::km::clock::kTimeIncrement;
  for (const auto& [owner, value] : R().requests) finest = std::min(finest, value);
  return finest;
}

}  // namespace

namespace platform::km::detail {

// On the manual clock the timer thread has nothing to do (clock::Advance expires the timers) and is woken
// only when the clock turns real again.
void WakeTimerThread() {
  if (!platform::km::clock::IsManual()) Q().wake.Ring();
}

LONGLONG NextTimerDue() { return Q().due.empty() ? kNever : Q().due.begin()->first; }

void ExpireTimers(LONGLONG now) {
  TimerQueue& q = Q();
  while (!q.due.empty() && q.due.begin()->first <= now) {
    // Taken out as a node: a periodic timer goes back in with it, no allocation per expiry.
    auto node = q.due.extract(q.due.begin());
    KTIMER* timer = node.mapped();
    LONGLONG due = node.key();
    timer->Inserted = FALSE;
    timer->Header.SignalState = 1;
    WakeWaiters(&timer->Header);
    if (timer->Period > 0) {
      LONGLONG next = due + static_cast<LONGLONG>(timer->Period) * clock::kTicksPerMillisecond;
      if (next <= now) next = now + static_cast<LONGLONG>(timer->Period) * clock::kTicksPerMillisecond;
      timer->DueTime = static_cast<ULONGLONG>(next);
      timer->Inserted = TRUE;
      node.key() = next;
      q.due.insert(std::move(node));
    } else {
      q.setters.erase(timer);
    }
    if (timer->Dpc != nullptr) {
      LONGLONG systemTime = now + (clock::SystemTime() - clock::Now());
      KeInsertQueueDpc(timer->Dpc, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(systemTime & 0xFFFFFFFF)),
                       reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(systemTime >> 32)));
    }
  }
  WakeTimerThread();
}

}  // namespace platform::km::detail

void KeInitializeTimer(PKTIMER Timer) { KeInitializeTimerEx(Timer, NotificationTimer); }

void KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
  std::lock_guard<std::mutex> guard(DispatcherLock());
  platform::km::detail::InitHeader(
      &Timer->Header, Type == NotificationTimer ? TimerNotificationObject : TimerSynchronizationObject,
      sizeof(KTIMER), 0);
  Timer->DueTime = 0;
  Timer->TimerListEntry.Flink = Timer->TimerListEntry.Blink = nullptr;
  Timer->Dpc = nullptr;
  Timer->Period = 0;
  Timer->Inserted = FALSE;
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) {
  return KeSetTimerEx(Timer, DueTime, 0, Dpc);
}

namespace {

// With `setter` the module the timer is set on behalf of.
BOOLEAN SetFor(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc, const void* setter) {
  std::lock_guard<std::mutex> guard(DispatcherLock());
  LONGLONG due = platform::km::clock::DueTimeFromTimeout(DueTime.QuadPart);
  BOOLEAN wasSet = Timer->Inserted;
  if (wasSet) RemoveLocked(Timer);
  Timer->Header.SignalState = 0;
  Timer->Dpc = Dpc;
  Timer->Period = Period < 0 ? 0 : Period;
  InsertLocked(Timer, due);
  Q().setters[Timer] = platform::km::timers::SetTimer{
      Timer, Timer->Period, Dpc != nullptr ? reinterpret_cast<const void*>(Dpc->DeferredRoutine) : nullptr,
      setter};
  StartTimerThreadLocked();
  // Only a due time ahead of the timer thread's own deadline needs it awake; the manual clock's advances
  // expire timers themselves.
  if (!platform::km::clock::IsManual()) Q().wake.RingBefore(due);
  return wasSet;
}

}  // namespace

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
  if (!platform::km::CheckDispatcherObject(Timer, "KeSetTimerEx")) return FALSE;
  // Finding the setter walks the stack and asks the loader about addresses it has not seen (the first walk
  // in a process loads the unwinder too): milliseconds a relative due time must not lose. The clock is read
  // after it, under the lock, so neither that nor an advance of the clock comes between the due time and
  // the queue.
  return SetFor(Timer, DueTime, Period, Dpc, platform::km::detail::CallingModule());
}

BOOLEAN KeCancelTimer(PKTIMER Timer) {
  if (!platform::km::CheckDispatcherObject(Timer, "KeCancelTimer")) return FALSE;
  std::lock_guard<std::mutex> guard(DispatcherLock());
  BOOLEAN wasSet = Timer->Inserted;
  if (wasSet) RemoveLocked(Timer);
  return wasSet;
}

BOOLEAN KeReadStateTimer(PKTIMER Timer) {
  if (!platform::km::CheckDispatcherObject(Timer, "KeReadStateTimer")) return FALSE;
  std::lock_guard<std::mutex> guard(DispatcherLock());
  return static_cast<BOOLEAN>(Timer->Header.SignalState != 0);
}

__attribute__((noinline)) ULONG ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution) {
  const void* owner = platform::km::detail::ModuleOf(__builtin_return_address(0)).base;
  Resolution& r = R();
  std::lock_guard<std::mutex> guard(r.lock);
  if (SetResolution != 0) {
    ULONG value = std::max(DesiredTime, platform::km::timers::kMinimumResolution);
    value = std::min(value, platform::km::clock::kTimeIncrement);
    r.requests.emplace_back(owner, value);
  } else {
    // A clear withdraws the caller's latest request; a clear without one changes nothing.
    for (auto it = r.requests.rbegin(); it != r.requests.rend(); ++it) {
      if (it->first == owner) {
        r.requests.erase(std::next(it).base());
        break;
      }
    }
  }
  return CurrentResolutionLocked();
}

namespace platform::km::timers {

BOOLEAN SetOwnTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) {
  static const void* const self = detail::ModuleBaseOf(reinterpret_cast<const void*>(&KeSetTimerEx));
  if (!CheckDispatcherObject(Timer, "KeSetTimerEx")) return FALSE;
  return SetFor(Timer, DueTime, 0, Dpc, self);
}

ULONG CurrentResolution() {
  std::lock_guard<std::mutex> guard(R().lock);
  return CurrentResolutionLocked();
}

ULONG ResolutionRequests() {
  std::lock_guard<std::mutex> guard(R().lock);
  return static_cast<ULONG>(R().requests.size());
}

std::vector<SetTimer> CancelSetBy(const void* addressInModule) {
  const void* base = detail::ModuleOf(addressInModule).base;
  std::vector<SetTimer> found;
  if (base == nullptr) return found;
  std::lock_guard<std::mutex> guard(DispatcherLock());
  TimerQueue& q = Q();
  for (auto it = q.due.begin(); it != q.due.end();) {
    auto setter = q.setters.find(it->second);
    if (setter == q.setters.end() || setter->second.owner != base) {
      ++it;
      continue;
    }
    found.push_back(setter->second);
    q.setters.erase(setter);
    it = q.due.erase(it);
  }
  return found;
}

std::size_t ClearResolutionRequestsOf(const void* addressInModule) {
  const void* base = detail::ModuleOf(addressInModule).base;
  if (base == nullptr) return 0;
  std::lock_guard<std::mutex> guard(R().lock);
  return std::erase_if(R().requests, [base](const auto& request) { return request.first == base; });
}

bool RangeHoldsActiveTimer(const void* address, SIZE_T size) {
  auto begin = static_cast<const char*>(address);
  std::lock_guard<std::mutex> guard(DispatcherLock());
  for (const auto& [due, timer] : Q().due) {
    auto p = reinterpret_cast<const char*>(timer);
    if (p >= begin && p < begin + size) return true;
  }
  return false;
}

}  // namespace platform::km::timers
