// Waits as Win32 code sees them: wait-any picks the lowest signalled index and satisfies only that object,
// mutexes are owned per thread and recursively, a mutex left by an ended owner is abandoned, alertable
// waits run queued APCs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ostream>
#include <vector>

#include "platform/km/clock.h"
#include "platform/km/verifier_gtest.h"
#include "platform/win32/windows.h"

namespace {

// One parameterised case: the indices of the events set before the wait, and the value
// WaitForMultipleObjects must then return.
struct WaitAnyCase {
  std::vector<int> signalled;
  DWORD expected;
};
// Names each instantiation by its signalled set, so a failing case shows which events were set.
void PrintTo(const WaitAnyCase& c, std::ostream* os) {
  *os << "signalled";
  for (int i : c.signalled) *os << " " << i;
}

class WaitAnyTest : public ::testing::TestWithParam<WaitAnyCase> {};

// All four events are auto-reset and unsignalled at first, so only the indices listed in the case
// can satisfy the zero-timeout wait.
TEST_P(WaitAnyTest, LowestSignalledIndexWinsAndOnlyItIsConsumed) {
  HANDLE events[4];
  for (auto& e : events) e = CreateEventW(nullptr, FALSE, FALSE, nullptr);  // auto reset
  // The order of signalling does not matter: for {2, 1, 3} the lowest index, 1, wins.
  for (int i : GetParam().signalled) SetEvent(events[i]);

  EXPECT_EQ(WaitForMultipleObjects(4, events, FALSE, 0), GetParam().expected);
  // The winner was reset by the wait; every other signalled event still is.
  for (int i = 0; i < 4; ++i) {
    // This probe consumes the auto-reset event it finds set, but each event is probed only once,
    // so the check stays valid.
    bool stillSet = WaitForSingleObject(events[i], 0) == WAIT_OBJECT_0;
    bool wasSet =
        std::find(GetParam().signalled.begin(), GetParam().signalled.end(), i) != GetParam().signalled.end();
    // An event stays set only if it was signalled and did not win. In the empty case the result is
    // WAIT_TIMEOUT, which matches no index, and nothing was set.
    EXPECT_EQ(stillSet, wasSet && WAIT_OBJECT_0 + static_cast<DWORD>(i) != GetParam().expected)
        << "event " << i;
  }
  for (auto e : events) CloseHandle(e);
}

INSTANTIATE_TEST_SUITE_P(Sets, WaitAnyTest,
                         ::testing::Values(WaitAnyCase{{3}, WAIT_OBJECT_0 + 3},
                                           WaitAnyCase{{1, 2}, WAIT_OBJECT_0 + 1},
                                           WaitAnyCase{{0, 3}, WAIT_OBJECT_0},
                                           WaitAnyCase{{2, 1, 3}, WAIT_OBJECT_0 + 1},
                                           WaitAnyCase{{}, WAIT_TIMEOUT}));

// In wait-all mode a wait that cannot take every object takes none of them.
TEST(Wait, WaitAllTakesEveryObjectAtOnce) {
  HANDLE events[2] = {CreateEventW(nullptr, FALSE, TRUE, nullptr),
                      CreateEventW(nullptr, FALSE, FALSE, nullptr)};
  // Only events[0] is set, so the zero-timeout wait-all times out.
  EXPECT_EQ(WaitForMultipleObjects(2, events, TRUE, 0), WAIT_TIMEOUT);
  // Not satisfied, so the first event was not consumed.
  EXPECT_EQ(WaitForSingleObject(events[0], 0), WAIT_OBJECT_0);
  // events[0] is still set, so setting it again is harmless; both events are now ready.
  SetEvent(events[0]);
  SetEvent(events[1]);
  // Both auto-reset events are consumed together, so both probes below time out.
  EXPECT_EQ(WaitForMultipleObjects(2, events, TRUE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(events[0], 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(events[1], 0), WAIT_TIMEOUT);
  for (auto e : events) CloseHandle(e);
}

// Every case must fail with WAIT_FAILED and the listed last error.
TEST(Wait, RefusesBadArgumentsAndHandlesWithoutSynchronize) {
  HANDLE e = CreateEventW(nullptr, TRUE, TRUE, u"Local\\wait-test-rights");
  // The second handle names the same event but carries only EVENT_MODIFY_STATE, with no right to
  // wait on it.
  HANDLE modifyOnly = OpenEventW(EVENT_MODIFY_STATE, FALSE, u"Local\\wait-test-rights");
  ASSERT_NE(modifyOnly, nullptr);
  struct Case {
    DWORD count;
    HANDLE handle;
    DWORD error;
  } cases[] = {
      {0, e, ERROR_INVALID_PARAMETER},
      {65, e, ERROR_INVALID_PARAMETER},
      {1, modifyOnly, ERROR_ACCESS_DENIED},
      {1, reinterpret_cast<HANDLE>(0x7777770), ERROR_INVALID_HANDLE},
  };
  for (const auto& c : cases) {
    // A count of 0 still passes a valid one-element array, so the refusal comes from the count
    // itself. A count of 65 is one past the 64-object limit.
    std::vector<HANDLE> handles(c.count ? c.count : 1, c.handle);
    // Clearing the last error first ensures the error checked below was set by this wait.
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(c.count, handles.data(), FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.error));
  }
  CloseHandle(modifyOnly);
  CloseHandle(e);
}

TEST(Mutex, OwnershipIsPerThreadAndRecursive) {
  HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
  // The second acquisition by the same thread succeeds at once, leaving the mutex held twice.
  ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // recursive

  // otherRelease starts at 1, so the check below shows ReleaseMutex really returned FALSE on the
  // other thread.
  std::atomic<DWORD> otherWait{0}, otherRelease{1}, otherError{0};
  // The checks read right after Call depend on the lambda having run on a different thread and
  // finished.
  platform::win32::Process::Current().Call([&] {
    otherWait = WaitForSingleObject(m, 0);
    otherRelease = ReleaseMutex(m);
    otherError = GetLastError();
  });
  EXPECT_EQ(otherWait, WAIT_TIMEOUT);
  EXPECT_EQ(otherRelease, 0u);
  EXPECT_EQ(otherError, static_cast<DWORD>(ERROR_NOT_OWNER));

  // One release of the two acquisitions; the probe below shows the mutex is still held.
  EXPECT_TRUE(ReleaseMutex(m));
  platform::win32::Process::Current().Call([&] { otherWait = WaitForSingleObject(m, 0); });
  EXPECT_EQ(otherWait, WAIT_TIMEOUT) << "one release left the mutex still held";
  EXPECT_TRUE(ReleaseMutex(m));
  // The acquisition count is now zero, so a third release fails.
  EXPECT_FALSE(ReleaseMutex(m));
  CloseHandle(m);
}

// A helper thread takes the mutex and ends without releasing it.
TEST(Mutex, AbandonedByAnEndedThreadIsReportedAndTaken) {
  HANDLE others[2] = {CreateEventW(nullptr, TRUE, FALSE, nullptr), CreateMutexW(nullptr, FALSE, nullptr)};
  HANDLE thread = CreateThread(
      nullptr, 0, [](LPVOID m) -> DWORD { return WaitForSingleObject(static_cast<HANDLE>(m), INFINITE); },
      others[1], 0, nullptr);
  // The thread's exit code is the result of its own wait, so WAIT_OBJECT_0 (0) proves it acquired
  // the mutex. code starts at 1 so that a failed GetExitCodeThread cannot pass as 0.
  ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  DWORD code = 1;
  GetExitCodeThread(thread, &code);
  ASSERT_EQ(code, WAIT_OBJECT_0);

  // The owner ended holding it: this wait gets it, reported as abandoned at its index.
  EXPECT_EQ(WaitForMultipleObjects(2, others, FALSE, 0), WAIT_ABANDONED_0 + 1);
  EXPECT_TRUE(ReleaseMutex(others[1])) << "an abandoned mutex is owned by the waiter that got it";
  // The waiter already owns the mutex, so this recursive acquisition succeeds normally. The next
  // line releases it again.
  EXPECT_EQ(WaitForSingleObject(others[1], 0), WAIT_OBJECT_0) << "abandonment is reported once";
  ReleaseMutex(others[1]);
  for (auto h : others) CloseHandle(h);
  CloseHandle(thread);
}

// The worker waits, alertably, on an event that is never set, so only a queued APC can end its
// wait.
TEST(Wait, AlertableWaitRunsQueuedApcsOnTheWaitingThread) {
  // Each thread has its own counter: the APC increments the worker's copy, and the main thread's
  // copy stays 0.
  static thread_local int ranHere = 0;
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  struct Shared {
    HANDLE never, ready;
    DWORD result = 0;
    int ran = 0;
  } shared{never, ready};
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* s = static_cast<Shared*>(p);
        // ready is set before the wait begins. An APC queued in that gap is still pending and runs
        // once the alertable wait starts.
        SetEvent(s->ready);
        s->result = WaitForSingleObjectEx(s->never, INFINITE, TRUE);
        // The worker's thread_local cannot be read from the main thread, so its value is copied
        // into the shared struct.
        s->ran = ranHere;
        return 0;
      },
      &shared, 0, nullptr);
  ASSERT_EQ(WaitForSingleObject(ready, INFINITE), WAIT_OBJECT_0);
  ASSERT_EQ(QueueUserAPC([](ULONG_PTR) { ++ranHere; }, thread, 0), 1u);
  ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  // WAIT_IO_COMPLETION means the wait ended because the APC ran, not because the event was
  // signalled.
  EXPECT_EQ(shared.result, WAIT_IO_COMPLETION);
  EXPECT_EQ(shared.ran, 1);
  EXPECT_EQ(ranHere, 0) << "the APC ran on the thread it was queued to";
  for (auto h : {never, ready, thread}) CloseHandle(h);
}

TEST(Wait, SemaphoreCountsAndRefusesPastItsLimit) {
  // The count starts at 1 with a maximum of 2.
  HANDLE s = CreateSemaphoreW(nullptr, 1, 2, nullptr);
  LONG previous = -1;
  // The release reports the count before it (1) and raises the count to 2.
  EXPECT_TRUE(ReleaseSemaphore(s, 1, &previous));
  EXPECT_EQ(previous, 1);
  // 2 + 1 would pass the maximum, so the release fails and the count stays at 2. That is why
  // exactly two waits succeed below.
  EXPECT_FALSE(ReleaseSemaphore(s, 1, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
  CloseHandle(s);
}

TEST(CriticalSection, RecursiveForItsOwnerClosedToOthers) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  // The owner may enter again without blocking; the section is now held twice.
  EXPECT_TRUE(TryEnterCriticalSection(&cs));
  std::atomic<BOOL> other{TRUE};
  platform::win32::Process::Current().Call([&] { other = TryEnterCriticalSection(&cs); });
  EXPECT_FALSE(other);
  LeaveCriticalSection(&cs);
  platform::win32::Process::Current().Call([&] { other = TryEnterCriticalSection(&cs); });
  // After two entries and one leave the section is still held, so the other thread still cannot
  // enter.
  EXPECT_FALSE(other) << "entered twice, left once";
  LeaveCriticalSection(&cs);

  // A waiter gets in once the owner leaves.
  std::atomic<int> inside{0};
  std::pair<CRITICAL_SECTION*, std::atomic<int>*> args{&cs, &inside};
  // The section is held before the worker starts, so the worker blocks in EnterCriticalSection
  // until the leave below.
  EnterCriticalSection(&cs);
  // args lives on this stack frame; the join below keeps it alive for as long as the worker uses
  // it.
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* args = static_cast<std::pair<CRITICAL_SECTION*, std::atomic<int>*>*>(p);
        EnterCriticalSection(args->first);
        ++*args->second;
        LeaveCriticalSection(args->first);
        return 0;
      },
      &args, 0, nullptr);
  LeaveCriticalSection(&cs);
  ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  // The worker's single pass incremented the counter once.
  EXPECT_EQ(inside, 1);
  CloseHandle(thread);
  DeleteCriticalSection(&cs);
}

TEST(Time, MultimediaTimerAndCounterFollowTheMachineClock) {
  // While this scope lives the clock moves only through Advance, so differences come out exact.
  platform::km::clock::ScopedManual manual;
  DWORD before = timeGetTime();
  LARGE_INTEGER c0, c1, f;
  QueryPerformanceCounter(&c0);
  platform::km::clock::Advance(1234 * platform::km::clock::kTicksPerMillisecond);
  // 1234 ms pass, so timeGetTime rises by exactly 1234.
  EXPECT_EQ(timeGetTime() - before, 1234u);
  QueryPerformanceCounter(&c1);
  QueryPerformanceFrequency(&f);
  EXPECT_EQ(f.QuadPart, 10'000'000);
  // At 10,000,000 counts per second, 1.234 s is 12,340,000 counts.
  EXPECT_EQ(c1.QuadPart - c0.QuadPart, 12'340'000);
}

}  // namespace
