#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/km/dpc_interrupt.h"
#include "platform/km/dpc_signal_hold.h"
#include "tests/platform/km/km_test_support.h"

namespace {

using km_test::kMs;

struct Counter {
  std::atomic<int> runs{0};
  std::atomic<int> wrongIrql{0};
  std::mutex lock;
  std::vector<LONGLONG> times;  // system time each run was queued for
};

void CountingDpc(KDPC*, PVOID context, PVOID argument1, PVOID argument2) {
  auto* c = static_cast<Counter*>(context);
  if (KeGetCurrentIrql() != DISPATCH_LEVEL) ++c->wrongIrql;
  LONGLONG time = static_cast<LONGLONG>(reinterpret_cast<ULONG_PTR>(argument1)) |
                  (static_cast<LONGLONG>(reinterpret_cast<ULONG_PTR>(argument2)) << 32);
  {
    std::lock_guard<std::mutex> guard(c->lock);
    c->times.push_back(time);
  }
  ++c->runs;
}

// Holds a processor's DPC thread busy until released, so DPCs queued behind it stay queued.
struct Blocker {
  KDPC dpc;
  std::atomic<bool> running{false};
  std::atomic<bool> release{false};
  explicit Blocker(CHAR processor) {
    KeInitializeDpc(&dpc, Run, this);
    KeSetTargetProcessorDpc(&dpc, processor);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    km_test::WaitFor([this] { return running.load(); });
  }
  ~Blocker() {
    release = true;
    KeFlushQueuedDpcs();
  }
  static void Run(KDPC*, PVOID context, PVOID, PVOID) {
    auto* self = static_cast<Blocker*>(context);
    self->running = true;
    km_test::WaitFor([self] { return self->release.load(); });
  }
};

TEST(Dpc, QueuedDpcIsNotQueuedTwiceAndCanBeRemoved) {
  Blocker blocker(0);
  Counter counter;
  KDPC dpc;
  KeInitializeDpc(&dpc, CountingDpc, &counter);
  KeSetTargetProcessorDpc(&dpc, 0);
  EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
  EXPECT_FALSE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
  EXPECT_TRUE(KeRemoveQueueDpc(&dpc));
  EXPECT_FALSE(KeRemoveQueueDpc(&dpc));
  EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
  EXPECT_FALSE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
  blocker.release = true;
  KeFlushQueuedDpcs();
  EXPECT_EQ(counter.runs.load(), 1);
  EXPECT_EQ(counter.wrongIrql.load(), 0);
}

// A held DPC stays queued without running, whichever way it is queued, and runs once on release; another
// DPC behind it on the same processor is not held up.
TEST(Dpc, HeldDpcStaysQueuedUntilReleased) {
  Counter held, other;
  KDPC dpc, next;
  KeInitializeDpc(&dpc, CountingDpc, &held);
  KeInitializeDpc(&next, CountingDpc, &other);
  KeSetTargetProcessorDpc(&dpc, 0);
  KeSetTargetProcessorDpc(&next, 0);
  platform::km::dpc::Hold(&dpc);
  EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
  EXPECT_TRUE(KeInsertQueueDpc(&next, nullptr, nullptr));
  KeFlushQueuedDpcs();
  EXPECT_EQ(held.runs.load(), 0);
  EXPECT_EQ(other.runs.load(), 1) << "the processor goes on with what is queued behind it";
  EXPECT_FALSE(KeInsertQueueDpc(&dpc, nullptr, nullptr)) << "still queued";
  EXPECT_TRUE(platform::km::dpc::RangeHoldsQueuedDpc(&dpc, sizeof dpc));
  // Taken out while held, it is gone: the release finds nothing to run.
  EXPECT_TRUE(KeRemoveQueueDpc(&dpc));
  EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
  KeFlushQueuedDpcs();
  EXPECT_EQ(held.runs.load(), 0);
  platform::km::dpc::Release(&dpc);
  KeFlushQueuedDpcs();
  EXPECT_EQ(held.runs.load(), 1);
  EXPECT_FALSE(platform::km::dpc::RangeHoldsQueuedDpc(&dpc, sizeof dpc));
  EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr)) << "released, it runs as any other";
  KeFlushQueuedDpcs();
  EXPECT_EQ(held.runs.load(), 2);
  EXPECT_EQ(held.wrongIrql.load(), 0);
}

TEST(Dpc, FlushWaitsForEveryDpcQueuedBeforeIt) {
  ULONG processors = KeQueryActiveProcessorCount(nullptr);
  ASSERT_GE(processors, 2u);
  constexpr int kPerProcessor = 16;
  std::vector<Counter> counters(processors * kPerProcessor);
  std::vector<KDPC> dpcs(counters.size());
  for (std::size_t i = 0; i < dpcs.size(); ++i) {
    KeInitializeDpc(&dpcs[i], CountingDpc, &counters[i]);
    KeSetTargetProcessorDpc(&dpcs[i], static_cast<CHAR>(i % processors));
    ASSERT_TRUE(KeInsertQueueDpc(&dpcs[i], nullptr, nullptr));
  }
  KeFlushQueuedDpcs();
  for (std::size_t i = 0; i < counters.size(); ++i) EXPECT_EQ(counters[i].runs.load(), 1) << "dpc " << i;
}

TEST(Dpc, HighImportanceGoesToTheFrontOfTheQueue) {
  Blocker blocker(1);
  std::mutex lock;
  std::vector<int> order;
  struct Tagged {
    int id;
    std::mutex* lock;
    std::vector<int>* order;
  };
  auto record = [](KDPC*, PVOID context, PVOID, PVOID) {
    auto* t = static_cast<Tagged*>(context);
    std::lock_guard<std::mutex> guard(*t->lock);
    t->order->push_back(t->id);
  };
  Tagged tags[3] = {{1, &lock, &order}, {2, &lock, &order}, {3, &lock, &order}};
  KDPC dpcs[3];
  for (int i = 0; i < 3; ++i) {
    KeInitializeDpc(&dpcs[i], record, &tags[i]);
    KeSetTargetProcessorDpc(&dpcs[i], 1);
  }
  KeSetImportanceDpc(&dpcs[2], HighImportance);
  for (auto& d : dpcs) KeInsertQueueDpc(&d, nullptr, nullptr);
  blocker.release = true;
  KeFlushQueuedDpcs();
  EXPECT_EQ(order, (std::vector<int>{3, 1, 2}));
}

TEST(Timer, PeriodicTimerQueuesItsDpcEveryPeriodWithManualClock) {
  platform::km::clock::ScopedManual manual;
  Counter counter;
  KDPC dpc;
  KTIMER timer;
  KeInitializeDpc(&dpc, CountingDpc, &counter);
  KeInitializeTimer(&timer);
  LONGLONG start = platform::km::clock::SystemTime();
  EXPECT_FALSE(KeSetTimerEx(&timer, km_test::Relative(1 * kMs), 1, &dpc));
  for (int i = 1; i <= 5; ++i) {
    platform::km::clock::Advance(1 * kMs);
    KeFlushQueuedDpcs();
    EXPECT_EQ(counter.runs.load(), i);
    EXPECT_TRUE(KeReadStateTimer(&timer));
  }
  EXPECT_TRUE(KeCancelTimer(&timer));
  EXPECT_FALSE(KeCancelTimer(&timer));
  platform::km::clock::Advance(10 * kMs);
  KeFlushQueuedDpcs();
  EXPECT_EQ(counter.runs.load(), 5);
  std::lock_guard<std::mutex> guard(counter.lock);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(counter.times[i], start + (i + 1) * kMs) << "run " << i;
}

TEST(Timer, OneAdvanceFiresEachTimerAtItsOwnDueTimeInOrder) {
  platform::km::clock::ScopedManual manual;
  Counter counters[3];
  KDPC dpcs[3];
  KTIMER timers[3];
  const LONGLONG dues[3] = {7 * kMs, 2 * kMs, 4 * kMs};
  LONGLONG start = platform::km::clock::SystemTime();
  for (int i = 0; i < 3; ++i) {
    KeInitializeDpc(&dpcs[i], CountingDpc, &counters[i]);
    KeInitializeTimerEx(&timers[i], SynchronizationTimer);
    KeSetTimer(&timers[i], km_test::Relative(dues[i]), &dpcs[i]);
  }
  platform::km::clock::Advance(10 * kMs);
  KeFlushQueuedDpcs();
  for (int i = 0; i < 3; ++i) {
    std::lock_guard<std::mutex> guard(counters[i].lock);
    ASSERT_EQ(counters[i].times.size(), 1u);
    EXPECT_EQ(counters[i].times[0], start + dues[i]);
  }
}

TEST(Timer, WaiterOnTimerIsReleasedWhenDueAndSynchronisationTimerResets) {
  platform::km::clock::ScopedManual manual;
  for (TIMER_TYPE type : {NotificationTimer, SynchronizationTimer}) {
    KTIMER timer;
    KeInitializeTimerEx(&timer, type);
    KeSetTimer(&timer, km_test::AbsoluteAfter(3 * kMs), nullptr);
    std::atomic<NTSTATUS> result{STATUS_PENDING};
    km_test::KernelThread waiter(
        [&] { result = KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr); });
    platform::km::clock::Advance(3 * kMs);
    waiter.Join();
    EXPECT_EQ(result.load(), STATUS_WAIT_0);
    EXPECT_EQ(KeReadStateTimer(&timer), type == NotificationTimer ? TRUE : FALSE);
  }
}

TEST(Timer, SettingAgainReplacesTheDueTimeAndClearsTheSignal) {
  platform::km::clock::ScopedManual manual;
  KTIMER timer;
  KeInitializeTimer(&timer);
  EXPECT_FALSE(KeSetTimer(&timer, km_test::Relative(1 * kMs), nullptr));
  platform::km::clock::Advance(1 * kMs);
  EXPECT_TRUE(KeReadStateTimer(&timer));
  EXPECT_FALSE(KeSetTimer(&timer, km_test::Relative(5 * kMs), nullptr));
  EXPECT_FALSE(KeReadStateTimer(&timer));
  EXPECT_TRUE(KeSetTimer(&timer, km_test::Relative(8 * kMs), nullptr));
  platform::km::clock::Advance(5 * kMs);
  EXPECT_FALSE(KeReadStateTimer(&timer));
  platform::km::clock::Advance(3 * kMs);
  EXPECT_TRUE(KeReadStateTimer(&timer));
}

TEST(Timer, CancelDoesNotWaitForARunningDpc) {
  std::atomic<bool> running{false};
  std::atomic<bool> release{false};
  struct Context {
    std::atomic<bool>* running;
    std::atomic<bool>* release;
  } context{&running, &release};
  KDPC dpc;
  KeInitializeDpc(
      &dpc,
      [](KDPC*, PVOID c, PVOID, PVOID) {
        auto* ctx = static_cast<Context*>(c);
        *ctx->running = true;
        km_test::WaitFor([ctx] { return ctx->release->load(); });
      },
      &context);
  platform::km::clock::ScopedManual manual;
  KTIMER timer;
  KeInitializeTimer(&timer);
  KeSetTimerEx(&timer, km_test::Relative(1 * kMs), 1, &dpc);
  platform::km::clock::Advance(1 * kMs);
  km_test::WaitFor([&] { return running.load(); });
  EXPECT_TRUE(KeCancelTimer(&timer));  // returns while the DPC still runs
  release = true;
  KeFlushQueuedDpcs();
}

TEST(Timer, TimerSetInManualTimeFiresInRealTimeAfterLeavingIt) {
  KTIMER timer;
  KeInitializeTimer(&timer);
  {
    platform::km::clock::ScopedManual manual;
    KeSetTimer(&timer, km_test::Relative(1 * kMs), nullptr);
  }
  EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
}

// In real time the timer thread sleeps until the head of the timer queue falls due. A timer set while it
// sleeps must still fire at its own due time, whether it lands ahead of that head (the sleeper must be
// woken), behind it or with it (the sleeper wakes for the head anyway), and so must the timer it sleeps for.
struct WhileAsleepCase {
  const char* name;
  LONGLONG head;    // due time of the timer the timer thread sleeps for, after the start
  LONGLONG second;  // due time set once it sleeps
  bool sameTimer;   // the head timer itself set again instead of a second one
};

TEST(Timer, ATimerSetWhileTheTimerThreadSleepsFiresAtItsOwnDueTime) {
  constexpr LONGLONG kNear = 60 * kMs;
  constexpr LONGLONG kFar = 600'000 * kMs;  // far beyond the guard below
  const WhileAsleepCase cases[] = {
      {"ahead of the head", kFar, kNear, false},
      {"the head itself, moved ahead", kFar, kNear, true},
      {"behind the head", kNear, kFar, false},
      {"with the head", kNear, kNear, false},
  };
  const auto at = [](LONGLONG systemTime) {
    LARGE_INTEGER t;
    t.QuadPart = systemTime;
    return t;
  };
  for (const WhileAsleepCase& c : cases) {
    SCOPED_TRACE(c.name);
    KTIMER head, other;
    KeInitializeTimer(&head);
    KeInitializeTimer(&other);
    const LONGLONG start = platform::km::clock::SystemTime();
    KeSetTimer(&head, at(start + c.head), nullptr);
    // Time for the timer thread to take the head and go to sleep on it: were it still running when the
    // second timer comes, it would read the queue again anyway, and the case would not show a lost wake.
    LARGE_INTEGER settle = km_test::Relative(20 * kMs);
    KeDelayExecutionThread(KernelMode, FALSE, &settle);
    KTIMER& second = c.sameTimer ? head : other;
    KeSetTimer(&second, at(start + c.second), nullptr);
    // A guard far short of the far due time tells a missed wake-up from a late one.
    LARGE_INTEGER guard = km_test::Relative(5'000 * kMs);
    const bool secondFirst = c.second <= c.head;
    EXPECT_EQ(KeWaitForSingleObject(secondFirst ? &second : &head, Executive, KernelMode, FALSE, &guard),
              STATUS_WAIT_0);
    if (c.second == c.head) {
      EXPECT_EQ(KeWaitForSingleObject(&head, Executive, KernelMode, FALSE, &guard), STATUS_WAIT_0);
    } else if (!c.sameTimer) {
      EXPECT_FALSE(KeReadStateTimer(secondFirst ? &head : &other)) << "the far timer fired";
    }
    // The timers live on this stack: nothing of them may stay queued.
    KeCancelTimer(&head);
    KeCancelTimer(&other);
  }
}

struct ResolutionStep {
  ULONG desired;
  BOOLEAN set;
  ULONG expected;
};

TEST(TimerResolution, RequestsAreCountedAndTheFinestHolds) {
  const ResolutionStep steps[] = {
      {10'000, TRUE, 10'000},  // 1 ms
      {20'000, TRUE, 10'000},  // a coarser request does not coarsen it
      {1'000, TRUE, 5'000},    // below the minimum: clamped
      {0, FALSE, 10'000},      // the latest request is withdrawn
      {0, FALSE, 10'000},
      {0, FALSE, platform::km::clock::kTimeIncrement},
      {0, FALSE, platform::km::clock::kTimeIncrement},  // a clear without a request changes nothing
  };
  for (const auto& step : steps) {
    EXPECT_EQ(ExSetTimerResolution(step.desired, step.set), step.expected)
        << "desired " << step.desired << " set " << static_cast<int>(step.set);
  }
  EXPECT_EQ(platform::km::timers::ResolutionRequests(), 0u);
}

TEST(Clock, CountersAgreeAndManualClockMovesOnlyOnAdvance) {
  platform::km::clock::ScopedManual manual;
  LARGE_INTEGER frequency;
  LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
  EXPECT_EQ(frequency.QuadPart, 10'000'000);
  EXPECT_EQ(static_cast<LONGLONG>(KeQueryInterruptTime()), counter.QuadPart);
  LARGE_INTEGER system1, system2, ticks;
  KeQuerySystemTime(&system1);
  platform::km::clock::Advance(156'250 * 3);
  KeQuerySystemTime(&system2);
  EXPECT_EQ(system2.QuadPart - system1.QuadPart, 156'250 * 3);
  EXPECT_EQ(KeQueryPerformanceCounter(nullptr).QuadPart - counter.QuadPart, 156'250 * 3);
  KeQueryTickCount(&ticks);
  EXPECT_EQ(ticks.QuadPart, platform::km::clock::Now() / KeQueryTimeIncrement());
}

}  // namespace

namespace {

// Takes a spin lock, signals its event under it, lets go and only then notes that it went on.
struct Signaller {
  KDPC dpc;
  KSPIN_LOCK lock = 0;
  KEVENT event;
  std::atomic<bool> wentOn{false};
  Signaller() {
    KeInitializeDpc(&dpc, Run, this);
    KeInitializeSpinLock(&lock);
    KeInitializeEvent(&event, NotificationEvent, FALSE);
  }
  static void Run(KDPC*, PVOID context, PVOID, PVOID) {
    auto* self = static_cast<Signaller*>(context);
    KIRQL old;
    KeAcquireSpinLock(&self->lock, &old);
    KeSetEvent(&self->event, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&self->lock, old);
    self->wentOn = true;
  }
};

}  // namespace

TEST(Dpc, AHeldRoutineStopsAfterItsSignalAndLocksUntilReleasedOrFlushed) {
  namespace hold = platform::km::dpc_signal_hold;
  for (const bool byFlush : {false, true}) {
    SCOPED_TRACE(byFlush ? "flush" : "release");
    Signaller s;
    hold::Arm(&s.event);
    KeInsertQueueDpc(&s.dpc, nullptr, nullptr);
    km_test::WaitFor([] { return hold::Holding(); });
    EXPECT_TRUE(hold::Reached());
    EXPECT_NE(KeReadStateEvent(&s.event), 0);
    EXPECT_TRUE(KeTestSpinLock(&s.lock)) << "held only once it holds no spin lock";
    EXPECT_FALSE(s.wentOn.load());
    if (!byFlush) hold::Release();
    KeFlushQueuedDpcs();
    EXPECT_TRUE(s.wentOn.load());
    EXPECT_FALSE(hold::Holding());
  }
  // Only a DPC routine is held: a thread signalling the armed event goes on.
  Signaller s;
  hold::Arm(&s.event);
  KeSetEvent(&s.event, IO_NO_INCREMENT, FALSE);
  EXPECT_FALSE(hold::Reached());
  hold::Release();
}

// A thread acting as an interrupt (the timer thread, a device's pacing thread) runs the DPCs it queued on
// its own idle processor itself, afterwards, in queue order and at DISPATCH_LEVEL, with those their routines
// queue there; a DPC another thread queues on that processor meanwhile is left to the processor's DPC
// thread, which does not run anything of it while the interrupt's thread holds it.
TEST(Dpc, AnInterruptRunsTheDpcsItQueuedOnItsOwnProcessorItself) {
  KeFlushQueuedDpcs();
  // A flush returns once its marker routine ran; the DPC thread may not yet have come back from it, and a
  // processor counts as idle only then.
  while (!platform::km::dpc::QueuesIdle()) std::this_thread::yield();
  struct Run {
    char name;
    std::thread::id thread;
    KIRQL irql;
  };
  struct Rig {
    std::mutex lock;
    std::vector<Run> runs;
    KDPC a, b, c, other;
    CHAR processor = 0;
    void Note(char name) {
      std::lock_guard<std::mutex> guard(lock);
      runs.push_back({name, std::this_thread::get_id(), KeGetCurrentIrql()});
    }
  } rig;
  // a queues c on its own processor, then `other` from another thread.
  KeInitializeDpc(&rig.a, [](KDPC*, PVOID context, PVOID, PVOID) {
    auto* r = static_cast<Rig*>(context);
    r->Note('a');
    KeInsertQueueDpc(&r->c, nullptr, nullptr);
    std::thread([r] {
      KeSetTargetProcessorDpc(&r->other, r->processor);
      KeInsertQueueDpc(&r->other, nullptr, nullptr);
    }).join();
  }, &rig);
  KeInitializeDpc(&rig.b, [](KDPC*, PVOID context, PVOID, PVOID) { static_cast<Rig*>(context)->Note('b'); }, &rig);
  KeInitializeDpc(&rig.c, [](KDPC*, PVOID context, PVOID, PVOID) { static_cast<Rig*>(context)->Note('c'); }, &rig);
  KeInitializeDpc(&rig.other, [](KDPC*, PVOID context, PVOID, PVOID) { static_cast<Rig*>(context)->Note('x'); },
                  &rig);
  rig.processor = static_cast<CHAR>(KeGetCurrentProcessorNumber());
  {
    platform::km::dpc::Interrupt interrupt;
    ASSERT_TRUE(KeInsertQueueDpc(&rig.a, nullptr, nullptr));
    ASSERT_TRUE(KeInsertQueueDpc(&rig.b, nullptr, nullptr));
  }
  // The processor's DPC thread leaves them to the interrupt's thread (a flush would wait for that thread).
  {
    std::lock_guard<std::mutex> guard(rig.lock);
    EXPECT_TRUE(rig.runs.empty());
  }
  platform::km::dpc::RunClaimedQueue();
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  KeFlushQueuedDpcs();
  std::lock_guard<std::mutex> guard(rig.lock);
  ASSERT_EQ(rig.runs.size(), 4u);
  std::string order;
  for (const Run& r : rig.runs) {
    order += r.name;
    EXPECT_EQ(r.irql, DISPATCH_LEVEL) << r.name;
    EXPECT_EQ(r.thread == std::this_thread::get_id(), r.name != 'x') << r.name;
  }
  EXPECT_EQ(order, "abcx");
}

// What a runner moving the clock on quiescence relies on: the machine counts as quiescent only while every
// other thread that touched the kernel waits and no DPC is queued or running, and the next due time is
// the earliest timer or time-out.
TEST(Clock, QuiescentOnlyWhileEveryOtherThreadWaitsAndNoDpcRuns) {
  platform::km::clock::ScopedManual manual;
  namespace clk = platform::km::clock;
  KEVENT release;
  KeInitializeEvent(&release, NotificationEvent, FALSE);
  std::atomic<bool> stop{false};
  {
    // A thread blocked in a wait leaves the machine quiescent; the caller's own record does not count.
    km_test::KernelThread waiter([&] { KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr); });
    waiter.WaitUntilBlocked();
    EXPECT_TRUE(clk::Quiescent());
    // A thread running outside any wait does not.
    km_test::KernelThread runner([&] { km_test::WaitFor([&] { return stop.load(); }); });
    EXPECT_FALSE(clk::Quiescent());
    stop = true;
    runner.Join();
    EXPECT_TRUE(clk::Quiescent()) << "an ended thread no longer counts";
    {
      // Nor does a DPC routine that has not returned.
      Blocker busy(0);
      EXPECT_FALSE(clk::Quiescent());
    }
    // The flush returns once the last routine has done its work, a moment before its thread is idle.
    km_test::WaitFor([] { return clk::Quiescent(); });
    KeSetEvent(&release, 0, FALSE);
  }
  // The next due time is the earliest timer or wait time-out.
  KTIMER timer;
  KeInitializeTimer(&timer);
  const LONGLONG now = clk::Now();
  LARGE_INTEGER due = km_test::Relative(5 * kMs);
  KeSetTimer(&timer, due, nullptr);
  EXPECT_EQ(clk::NextDue(), now + 5 * kMs);
  LARGE_INTEGER sooner = km_test::Relative(2 * kMs);
  km_test::KernelThread sleeper([&] { KeDelayExecutionThread(KernelMode, FALSE, &sooner); });
  sleeper.WaitUntilBlocked();
  EXPECT_EQ(clk::NextDue(), now + 2 * kMs);
  clk::AdvanceTo(clk::NextDue());
  sleeper.Join();
  EXPECT_EQ(clk::NextDue(), now + 5 * kMs);
  KeCancelTimer(&timer);
}

// A test stepping the clock waits for what the step set going: a timer's DPC wakes a thread, which does its
// work before the wait returns.
TEST(Clock, WaitQuiescentReturnsOnceWhatTheStepWokeHasRun) {
  platform::km::clock::ScopedManual manual;
  namespace clk = platform::km::clock;
  struct Chain {
    KEVENT wake;
    std::atomic<int> done{0};
  } chain;
  KeInitializeEvent(&chain.wake, SynchronizationEvent, FALSE);
  KDPC dpc;
  KeInitializeDpc(
      &dpc, [](KDPC*, PVOID context, PVOID, PVOID) { KeSetEvent(&static_cast<Chain*>(context)->wake, 0, FALSE); },
      &chain);
  KTIMER timer;
  KeInitializeTimer(&timer);
  km_test::KernelThread worker([&] {
    for (int i = 0; i < 3; ++i) {
      KeWaitForSingleObject(&chain.wake, Executive, KernelMode, FALSE, nullptr);
      chain.done.fetch_add(1);
    }
  });
  worker.WaitUntilBlocked();
  for (int i = 1; i <= 3; ++i) {
    LARGE_INTEGER due = km_test::Relative(kMs);
    KeSetTimer(&timer, due, &dpc);
    clk::Advance(kMs);
    clk::WaitQuiescent();
    EXPECT_EQ(chain.done.load(), i) << "step " << i;
  }
}

// The timer thread runs the DPCs of its own idle processor when timers fire in real time, and a routine
// that touches the kernel gives it a thread record there. It idles outside dispatcher waits all the same,
// so the machine stays quiescent for it, as for the DPC threads.
TEST(Clock, TheTimerThreadRunningADpcLeavesTheMachineQuiescent) {
  namespace clk = platform::km::clock;
  ASSERT_FALSE(clk::IsManual());
  const ULONG processors = platform::km::dpc::ProcessorCount();
  struct Shot {
    KTIMER timer;
    KDPC dpc;
    KEVENT ran;
  };
  std::vector<Shot> shots(processors);
  // One DPC on each processor, the timer thread's among them.
  for (ULONG i = 0; i < processors; ++i) {
    Shot& s = shots[i];
    KeInitializeEvent(&s.ran, NotificationEvent, FALSE);
    KeInitializeDpc(
        &s.dpc,
        [](KDPC*, PVOID context, PVOID, PVOID) {
          KeGetCurrentThread();
          KeSetEvent(&static_cast<Shot*>(context)->ran, 0, FALSE);
        },
        &s);
    KeSetTargetProcessorDpc(&s.dpc, static_cast<CHAR>(i));
    KeInitializeTimer(&s.timer);
    LARGE_INTEGER due = km_test::Relative(1);
    KeSetTimer(&s.timer, due, &s.dpc);
  }
  for (Shot& s : shots) KeWaitForSingleObject(&s.ran, Executive, KernelMode, FALSE, nullptr);
  km_test::WaitFor([] { return platform::km::dpc::QueuesIdle(); });
  EXPECT_TRUE(clk::Quiescent()) << "a platform thread that ran a DPC counts as busy for good";
}
