/*
 * Exercises events, semaphores, mutexes and mutants, along with APC delivery, timeouts and thread
 * objects. Most tests use a KernelThread, which runs a body on another thread that the test can
 * wait on until it blocks and then join. Parameterised tables cover which index WaitAny picks and
 * how semaphore releases honour the limit. The timeout tests drive a manual clock forward in exact
 * steps so that expiry is deterministic. Verifier stops are read through ScopedCapture.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "tests/platform/km/km_test_support.h"

namespace {

using km_test::KernelThread;
using km_test::kMs;

// One WaitAny case: a name, the event indexes set before polling, and the status expected.
struct WaitAnyCase {
  const char* name;
  std::vector<int> signalled;  // indexes of the synchronisation events set before the wait
  NTSTATUS expected;
};
// Prints the case name in gtest failure output instead of raw bytes.
void PrintTo(const WaitAnyCase& c, std::ostream* os) { *os << c.name; }

class WaitAnyTable : public ::testing::TestWithParam<WaitAnyCase> {};

TEST_P(WaitAnyTable, ReturnsLowestSignalledIndexAndTakesOnlyThatObject) {
  const WaitAnyCase& c = GetParam();
  KEVENT events[3];
  PVOID objects[3];
  for (int i = 0; i < 3; ++i) {
    KeInitializeEvent(&events[i], SynchronizationEvent, FALSE);
    objects[i] = &events[i];
  }
  // Synchronisation events reset themselves when a wait takes them, so only the event that
  // satisfies the wait loses its signal.
  for (int i : c.signalled) KeSetEvent(&events[i], IO_NO_INCREMENT, FALSE);
  // A zero timeout polls: the wait returns at once, with STATUS_TIMEOUT if nothing is signalled.
  LARGE_INTEGER poll{};
  NTSTATUS status =
      KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &poll, nullptr);
  EXPECT_EQ(status, c.expected);
  for (int i = 0; i < 3; ++i) {
    bool wasSet = std::find(c.signalled.begin(), c.signalled.end(), i) != c.signalled.end();
    bool taken = status == STATUS_WAIT_0 + i;
    // Only the event the wait took is reset. For middle_and_last, the wait returns STATUS_WAIT_0 +
    // 1, event 1 reads 0, and event 2 still reads 1.
    EXPECT_EQ(KeReadStateEvent(&events[i]), wasSet && !taken ? 1 : 0) << "event " << i;
  }
}

// first_and_last sets index 2 before 0, which shows that the lowest index wins regardless of the
// order the events were set.
INSTANTIATE_TEST_SUITE_P(Cases, WaitAnyTable,
                         ::testing::Values(WaitAnyCase{"none", {}, STATUS_TIMEOUT},
                                           WaitAnyCase{"only_last", {2}, STATUS_WAIT_0 + 2},
                                           WaitAnyCase{"middle_and_last", {1, 2}, STATUS_WAIT_0 + 1},
                                           WaitAnyCase{"all", {0, 1, 2}, STATUS_WAIT_0},
                                           WaitAnyCase{"first_and_last", {2, 0}, STATUS_WAIT_0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WaitAnyBlocked, WaiterIsSatisfiedByTheObjectThatWasSignalled) {
  KEVENT a, b;
  KeInitializeEvent(&a, SynchronizationEvent, FALSE);
  KeInitializeEvent(&b, SynchronizationEvent, FALSE);
  std::atomic<NTSTATUS> result{STATUS_PENDING};
  KernelThread waiter([&] {
    PVOID objects[2] = {&a, &b};
    result = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
  });
  // The event is set only after the waiter blocks, so the wake-up path is tested rather than a
  // poll.
  waiter.WaitUntilBlocked();
  KeSetEvent(&b, IO_NO_INCREMENT, FALSE);
  waiter.Join();
  // b is index 1 in the objects array.
  EXPECT_EQ(result.load(), STATUS_WAIT_1);
  EXPECT_EQ(KeReadStateEvent(&b), 0);  // consumed by the waiter
}

TEST(Events, NotificationEventStaysSignalledAndReleasesEveryWaiterEvenIfResetAtOnce) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  std::atomic<int> released{0};
  std::vector<std::unique_ptr<KernelThread>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(std::make_unique<KernelThread>([&] {
      if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr) == STATUS_WAIT_0) ++released;
    }));
  }
  for (auto& w : waiters) w->WaitUntilBlocked();
  KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
  // The waiters are released by the set itself, so resetting straight away must not strand any of
  // them.
  KeResetEvent(&event);  // the waiters were satisfied by the set itself
  for (auto& w : waiters) w->Join();
  EXPECT_EQ(released.load(), 3);

  // With no waiters, a notification event stays signalled through every poll, unlike a
  // synchronisation event.
  KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
  LARGE_INTEGER poll{};
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_WAIT_0);
  EXPECT_EQ(KeReadStateEvent(&event), 1);
}

TEST(Events, SynchronisationEventReleasesOneWaiterPerSet) {
  KEVENT event;
  KeInitializeEvent(&event, SynchronizationEvent, FALSE);
  std::atomic<int> released{0};
  KernelThread first([&] {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    ++released;
  });
  KernelThread second([&] {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    ++released;
  });
  first.WaitUntilBlocked();
  second.WaitUntilBlocked();
  // KeSetEvent returns the event's previous state, which is 0 here.
  EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
  // One set releases one waiter and the event is consumed, so it reads 0 and the other thread is
  // still waiting.
  km_test::WaitFor([&] { return released.load() == 1; });
  EXPECT_EQ(KeReadStateEvent(&event), 0);
  EXPECT_TRUE(platform::km::ThreadWaiting(first.Record()) || platform::km::ThreadWaiting(second.Record()));
  // The second set releases the remaining waiter.
  KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
  first.Join();
  second.Join();
  EXPECT_EQ(released.load(), 2);
  EXPECT_EQ(KeReadStateEvent(&event), 0);
}

TEST(Events, SetReturnsPreviousStateAndPollTakesSynchronisationEvent) {
  KEVENT event;
  KeInitializeEvent(&event, SynchronizationEvent, TRUE);
  // The event starts signalled, so the set reports a previous state of 1.
  EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 1);
  LARGE_INTEGER poll{};
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_WAIT_0);
  // The first poll consumed the signal, so a second poll times out.
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
  // KeResetEvent also returns the previous state, 0 because the poll took the signal.
  EXPECT_EQ(KeResetEvent(&event), 0);
}

TEST(WaitAll, SatisfiesEveryObjectAtOnceAndTakesNothingBefore) {
  KEVENT event;
  KSEMAPHORE semaphore;
  KeInitializeEvent(&event, SynchronizationEvent, FALSE);
  KeInitializeSemaphore(&semaphore, 0, 4);
  std::atomic<NTSTATUS> result{STATUS_PENDING};
  KernelThread waiter([&] {
    PVOID objects[2] = {&event, &semaphore};
    result = KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, nullptr, nullptr);
  });
  waiter.WaitUntilBlocked();
  KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
  EXPECT_EQ(KeReadStateEvent(&event), 1);  // not taken while the semaphore is still empty
  EXPECT_TRUE(platform::km::ThreadWaiting(waiter.Record()));
  // Raising the count to 2 lets the WaitAll complete; it takes the event and one unit, leaving a
  // count of 1.
  KeReleaseSemaphore(&semaphore, IO_NO_INCREMENT, 2, FALSE);
  waiter.Join();
  EXPECT_EQ(result.load(), STATUS_WAIT_0);
  EXPECT_EQ(KeReadStateEvent(&event), 0);
  EXPECT_EQ(KeReadStateSemaphore(&semaphore), 1);
}

// One release case: initial count, limit, release adjustment, whether a SemaphoreLimitExceeded
// stop is expected, and the count afterwards.
struct SemaphoreCase {
  const char* name;
  LONG count;
  LONG limit;
  LONG adjustment;
  bool stops;
  LONG countAfter;
};
void PrintTo(const SemaphoreCase& c, std::ostream* os) { *os << c.name; }

class SemaphoreRelease : public ::testing::TestWithParam<SemaphoreCase> {};

TEST_P(SemaphoreRelease, HonoursTheLimit) {
  const SemaphoreCase& c = GetParam();
  KSEMAPHORE semaphore;
  KeInitializeSemaphore(&semaphore, c.count, c.limit);
  platform::verifier::ScopedCapture capture;
  // The previous count is returned even when the release is refused.
  EXPECT_EQ(KeReleaseSemaphore(&semaphore, IO_NO_INCREMENT, c.adjustment, FALSE), c.count);
  EXPECT_EQ(capture.Count(platform::verifier::StopCode::SemaphoreLimitExceeded), c.stops ? 1u : 0u);
  EXPECT_EQ(KeReadStateSemaphore(&semaphore), c.countAfter);
}

// A release may reach the limit (1 + 2 = 3). Going past it (2 + 2 = 4 > 3, or 8 + 1 > 8) raises
// one stop and leaves the count unchanged.
INSTANTIATE_TEST_SUITE_P(Cases, SemaphoreRelease,
                         ::testing::Values(SemaphoreCase{"below_limit", 0, 3, 1, false, 1},
                                           SemaphoreCase{"up_to_limit", 1, 3, 2, false, 3},
                                           SemaphoreCase{"past_limit", 2, 3, 2, true, 2},
                                           SemaphoreCase{"at_limit", 8, 8, 1, true, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Semaphore, EachUnitReleasesOneWait) {
  KSEMAPHORE semaphore;
  KeInitializeSemaphore(&semaphore, 2, 8);
  LARGE_INTEGER poll{};
  // Each satisfied wait takes one unit, so a count of 2 allows two polls and the third times out.
  EXPECT_EQ(KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, &poll), STATUS_WAIT_0);
  EXPECT_EQ(KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, &poll), STATUS_WAIT_0);
  EXPECT_EQ(KeWaitForSingleObject(&semaphore, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
}

TEST(Mutex, RecursiveForOwnerAndFreedByLastRelease) {
  KMUTEX mutex;
  KeInitializeMutex(&mutex, 0);
  // An unowned mutex reads as signalled.
  EXPECT_EQ(KeReadStateMutex(&mutex), 1);
  EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
  // The owner may acquire the mutex again without blocking.
  EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
  EXPECT_EQ(mutex.OwnerThread, KeGetCurrentThread());

  std::atomic<NTSTATUS> other{STATUS_PENDING};
  // Another thread polling the owned mutex times out instead of blocking.
  KernelThread contender([&] {
    LARGE_INTEGER poll{};
    other = KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &poll);
  });
  contender.Join();
  EXPECT_EQ(other.load(), STATUS_TIMEOUT);

  // Releases match acquisitions: this release returns -1 with the mutex still owned, and the last
  // one returns 0 and clears the owner.
  EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), -1);
  EXPECT_EQ(mutex.OwnerThread, KeGetCurrentThread());
  EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), 0);
  EXPECT_EQ(mutex.OwnerThread, nullptr);
  EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

TEST(Mutex, ReleaseByAnotherThreadIsAStopAndLeavesTheOwner) {
  KMUTEX mutex;
  KeInitializeMutex(&mutex, 0);
  KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
  platform::verifier::ScopedCapture capture;
  // A release from a thread that does not own the mutex raises MutexNotOwner and leaves ownership
  // unchanged.
  KernelThread intruder([&] { KeReleaseMutex(&mutex, FALSE); });
  intruder.Join();
  EXPECT_EQ(capture.Count(platform::verifier::StopCode::MutexNotOwner), 1u);
  EXPECT_EQ(mutex.OwnerThread, KeGetCurrentThread());
  // The owner's own release is legitimate, so the single stop from the intruder is still the only
  // one.
  KeReleaseMutex(&mutex, FALSE);
  EXPECT_TRUE(capture.Stops().size() == 1);
}

TEST(Mutex, WaiterGetsItWhenOwnerReleases) {
  KMUTEX mutex;
  KeInitializeMutex(&mutex, 0);
  KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
  std::atomic<PKTHREAD> owner{nullptr};
  KernelThread waiter([&] {
    KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
    owner = mutex.OwnerThread;
    KeReleaseMutex(&mutex, FALSE);
  });
  // When the test thread releases, ownership passes to the waiter, which records itself as owner
  // and then releases before ending.
  waiter.WaitUntilBlocked();
  KeReleaseMutex(&mutex, FALSE);
  waiter.Join();
  EXPECT_EQ(owner.load(), waiter.Record());
}

TEST(Mutant, OwnerEndingAbandonsItAndTheNextAcquirerOwnsIt) {
  KMUTANT mutant;
  KeInitializeMutant(&mutant, FALSE);
  // The owner thread acquires the mutant and ends without releasing it, which abandons it.
  KernelThread owner([&] { KeWaitForSingleObject(&mutant, Executive, UserMode, FALSE, nullptr); });
  owner.Join();
  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  // never is never set, so only the mutant (index 1) can satisfy the wait, and the status carries
  // the abandoned flag.
  PVOID objects[2] = {&never, &mutant};
  EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAny, UserRequest, UserMode, FALSE, nullptr, nullptr),
            STATUS_ABANDONED_WAIT_0 + 1);
  EXPECT_EQ(mutant.OwnerThread, KeGetCurrentThread());
  // Acquiring the abandoned mutant makes this thread the owner and clears Abandoned.
  EXPECT_EQ(mutant.Abandoned, FALSE);
  EXPECT_EQ(platform::km::TryReleaseMutant(&mutant, nullptr), STATUS_SUCCESS);
  // After the release, a normal acquire returns STATUS_WAIT_0, so abandonment is reported only to
  // the first acquirer.
  EXPECT_EQ(KeWaitForSingleObject(&mutant, UserRequest, UserMode, FALSE, nullptr), STATUS_WAIT_0);
  EXPECT_EQ(platform::km::TryReleaseMutant(&mutant, nullptr), STATUS_SUCCESS);
}

TEST(Mutant, ExplicitAbandonWakesWaiterWithAbandonedStatus) {
  KMUTANT mutant;
  // TRUE makes the calling test thread the initial owner.
  KeInitializeMutant(&mutant, TRUE);
  std::atomic<NTSTATUS> result{STATUS_PENDING};
  KernelThread waiter([&] {
    result = KeWaitForSingleObject(&mutant, UserRequest, UserMode, FALSE, nullptr);
    platform::km::TryReleaseMutant(&mutant, nullptr);
  });
  waiter.WaitUntilBlocked();
  // Abandoning the test thread's mutants wakes the waiter with STATUS_ABANDONED_WAIT_0; the waiter
  // releases before ending, so no owner remains.
  platform::km::AbandonOwnedMutants(KeGetCurrentThread());
  waiter.Join();
  EXPECT_EQ(result.load(), STATUS_ABANDONED_WAIT_0);
  EXPECT_EQ(mutant.OwnerThread, nullptr);
}

TEST(Mutant, ReleaseByNonOwnerReportsStatusWithoutStop) {
  KMUTANT mutant;
  KeInitializeMutant(&mutant, FALSE);
  platform::verifier::ScopedCapture capture;
  LONG previous = 0;
  // A release by a thread that does not own the mutant returns STATUS_MUTANT_NOT_OWNED with the
  // previous state 1 and raises no stop.
  EXPECT_EQ(platform::km::TryReleaseMutant(&mutant, &previous), STATUS_MUTANT_NOT_OWNED);
  EXPECT_EQ(previous, 1);
  EXPECT_TRUE(capture.Empty());
}

TEST(Apc, AlertableWaitRunsQueuedApcAndReturnsUserApc) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  std::atomic<PKTHREAD> ranOn{nullptr};
  std::atomic<NTSTATUS> result{STATUS_PENDING};
  // The APC can only interrupt the wait because it is alertable and in user mode.
  KernelThread waiter([&] { result = KeWaitForSingleObject(&event, UserRequest, UserMode, TRUE, nullptr); });
  waiter.WaitUntilBlocked();
  // The APC runs on the waiter's thread, which ends the wait with STATUS_USER_APC.
  EXPECT_TRUE(platform::km::QueueApc(waiter.Record(), [&] { ranOn = KeGetCurrentThread(); }));
  waiter.Join();
  EXPECT_EQ(result.load(), STATUS_USER_APC);
  EXPECT_EQ(ranOn.load(), waiter.Record());
}

TEST(Apc, NonAlertableWaitLeavesApcQueuedAndApcQueuedBeforeAlertableWaitRunsAtOnce) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  std::atomic<int> runs{0};
  std::atomic<NTSTATUS> first{STATUS_PENDING};
  std::atomic<NTSTATUS> second{STATUS_PENDING};
  std::atomic<bool> queued{false};
  KernelThread waiter([&] {
    first = KeWaitForSingleObject(&event, UserRequest, UserMode, FALSE, nullptr);
    // Holds back the alertable wait until the test has checked that the APC stayed queued across
    // the first wait.
    km_test::WaitFor([&] { return queued.load(); });
    second = KeWaitForSingleObject(&event, UserRequest, UserMode, TRUE, nullptr);
  });
  waiter.WaitUntilBlocked();
  platform::km::QueueApc(waiter.Record(), [&] { ++runs; });
  EXPECT_TRUE(platform::km::ThreadWaiting(waiter.Record()));  // not woken: the wait is not alertable
  EXPECT_EQ(platform::km::PendingApcs(waiter.Record()), 1u);
  // The event ends the first wait normally; the queued APC still has not run.
  KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
  km_test::WaitFor([&] { return first.load() != STATUS_PENDING; });
  EXPECT_EQ(first.load(), STATUS_WAIT_0);
  EXPECT_EQ(runs.load(), 0);
  // Lets the waiter start its second, alertable wait, with the APC still queued and the event
  // still signalled.
  queued = true;
  waiter.Join();
  // The event is signalled too, but queued APCs come first.
  EXPECT_EQ(second.load(), STATUS_USER_APC);
  EXPECT_EQ(runs.load(), 1);
}

TEST(Timeouts, AbsoluteTimeoutWithManualClockFiresOnlyOnceDue) {
  platform::km::clock::ScopedManual manual;
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  for (bool reachDue : {false, true}) {
    // Each round must start with the event unsignalled.
    KeResetEvent(&event);
    // The deadline is 10 ms past the manual clock's current time.
    LARGE_INTEGER due = km_test::AbsoluteAfter(10 * kMs);
    std::atomic<NTSTATUS> result{STATUS_PENDING};
    KernelThread waiter([&] { result = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &due); });
    // In the first round the clock stops one tick short of the deadline, so the event decides the
    // wait; in the second it reaches the deadline exactly and the wait times out.
    platform::km::clock::Advance(reachDue ? 10 * kMs : 10 * kMs - 1);
    if (!reachDue) KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    waiter.Join();
    EXPECT_EQ(result.load(), reachDue ? STATUS_TIMEOUT : STATUS_WAIT_0) << "reach due " << reachDue;
  }
}

TEST(Timeouts, RelativeTimeoutAndDelayWithManualClock) {
  platform::km::clock::ScopedManual manual;
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  std::atomic<NTSTATUS> waitResult{STATUS_PENDING};
  std::atomic<NTSTATUS> delayResult{STATUS_PENDING};
  KernelThread waiter([&] {
    // A relative interval counts from when the wait starts, so both threads are blocked before the
    // clock moves.
    LARGE_INTEGER timeout = km_test::Relative(5 * kMs);
    waitResult = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
  });
  KernelThread sleeper([&] {
    LARGE_INTEGER interval = km_test::Relative(8 * kMs);
    delayResult = KeDelayExecutionThread(KernelMode, FALSE, &interval);
  });
  waiter.WaitUntilBlocked();
  sleeper.WaitUntilBlocked();
  // One tick short of 5 ms keeps the waiter blocked; the next tick reaches the interval exactly.
  platform::km::clock::Advance(5 * kMs - 1);
  EXPECT_TRUE(platform::km::ThreadWaiting(waiter.Record()));
  platform::km::clock::Advance(1);
  waiter.Join();
  EXPECT_EQ(waitResult.load(), STATUS_TIMEOUT);
  EXPECT_TRUE(platform::km::ThreadWaiting(sleeper.Record()));
  // The total of 5 + 3 = 8 ms reaches the sleeper's interval, and the delay returns
  // STATUS_SUCCESS.
  platform::km::clock::Advance(3 * kMs);
  sleeper.Join();
  EXPECT_EQ(delayResult.load(), STATUS_SUCCESS);
}

TEST(Timeouts, ZeroTimeoutPollsAndRealTimeoutExpires) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  LARGE_INTEGER poll{};
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
  // No manual clock is installed here, so this wait runs against real time.
  LARGE_INTEGER shortWait = km_test::Relative(1 * kMs);
  LONGLONG before = platform::km::clock::Now();
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &shortWait), STATUS_TIMEOUT);
  EXPECT_GE(platform::km::clock::Now() - before, 1 * kMs);  // the clock moved at least as far as the wait
}

TEST(Threads, ThreadObjectIsSignalledWhenTheThreadEnds) {
  std::atomic<bool> go{false};
  // The thread keeps running until go is set, so the first poll sees it alive.
  PKTHREAD thread = platform::km::threads::Start([&] { km_test::WaitFor([&] { return go.load(); }); });
  ASSERT_NE(thread, nullptr);
  LARGE_INTEGER poll{};
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
  go = true;
  // A thread object becomes signalled when the thread ends, so this wait returns once the body
  // finishes.
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
  EXPECT_TRUE(platform::km::ThreadTerminated(thread));
  EXPECT_EQ(platform::km::ThreadExitStatus(thread), STATUS_SUCCESS);
  // Drops the reference the test holds on the thread object once it is done with it.
  ObDereferenceObject(thread);
}

TEST(Waits, MoreObjectsThanBuiltInBlocksUseTheCallersArray) {
  KEVENT events[5];
  PVOID objects[5];
  for (int i = 0; i < 5; ++i) {
    KeInitializeEvent(&events[i], NotificationEvent, TRUE);
    objects[i] = &events[i];
  }
  // Five wait blocks from the caller, one for each object; all five events start signalled, so the
  // WaitAll returns at once.
  KWAIT_BLOCK blocks[5];
  EXPECT_EQ(KeWaitForMultipleObjects(5, objects, WaitAll, Executive, KernelMode, FALSE, nullptr, blocks),
            STATUS_WAIT_0);
}

}  // namespace
