// Spin locks: the lock word holds its owner's thread record while taken, 0 while free.
#include "platform/km/spin_lock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/km/dpc_signal_hold.h"
#include "platform/km/thread_record.h"
#include "platform/km/verifier.h"

namespace {

// The locks the calling thread holds, so a DPC routine that returns holding one is caught.
thread_local std::vector<PKSPIN_LOCK> tHeld;

// A taken lock word holds its owner's thread record address, so ownership checks compare the word
// with this value.
ULONG_PTR Self() { return reinterpret_cast<ULONG_PTR>(platform::km::detail::CurrentThread()); }

std::string Describe(const KSPIN_LOCK* lock) {
  char text[40];
  std::snprintf(text, sizeof text, "spin lock %p", static_cast<const void*>(lock));
  return text;
}

// The one lock whose holds are timed (benchmarks), when its holder took it, and the longest hold seen, in
// nanoseconds of real time.
std::atomic<const KSPIN_LOCK*> gWatched{nullptr};
std::atomic<LONGLONG> gLongestHold{0};
// Per thread: a hold is timed from acquire to release on one thread, and ReleaseSpinLockRaw lets
// only the owner release.
thread_local std::chrono::steady_clock::time_point tWatchedSince;

void SpinAcquire(PKSPIN_LOCK lock, ULONG_PTR self) {
  std::atomic_ref<ULONG_PTR> word(*lock);
  // Test-and-test-and-set: the relaxed load skips the exchange while the word is taken, and
  // expected is reset each pass because a failed exchange overwrites it. After 64 passes the
  // thread yields.
  for (unsigned spins = 0;; ++spins) {
    ULONG_PTR expected = 0;
    if (word.load(std::memory_order_relaxed) == 0 &&
        word.compare_exchange_weak(expected, self, std::memory_order_acquire, std::memory_order_relaxed)) {
      tHeld.push_back(lock);
      if (gWatched.load(std::memory_order_relaxed) == lock) tWatchedSince = std::chrono::steady_clock::now();
      return;
    }
    if (spins > 64) std::this_thread::yield();
  }
}

void NoteReleased(PKSPIN_LOCK lock) {
  if (gWatched.load(std::memory_order_relaxed) == lock) {
    const LONGLONG held = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now() - tWatchedSince).count();
    LONGLONG longest = gLongestHold.load(std::memory_order_relaxed);
    // Keeps the maximum across threads: a failed exchange reloads longest, and the loop ends once
    // held is no longer larger. Example: with longest 500 and held 800, the exchange stores 800;
    // if another thread stored 900 first, the retry sees 900 and stops.
    while (held > longest && !gLongestHold.compare_exchange_weak(longest, held, std::memory_order_relaxed)) {
    }
  }
  // Only the most recent entry for this lock is removed; std::next(it).base() turns the reverse
  // iterator into a forward one at the same element.
  auto it = std::find(tHeld.rbegin(), tHeld.rend(), lock);
  if (it != tHeld.rend()) tHeld.erase(std::next(it).base());
}

void RequireDispatch(const char* what) {
  KIRQL irql = KeGetCurrentIrql();
  if (irql < DISPATCH_LEVEL) {
    platform::verifier::Stop(
        platform::verifier::StopCode::SpinLockIrql,
        std::string(what) + " at IRQL " + std::to_string(irql) + ", below DISPATCH_LEVEL");
  }
}

KIRQL RaiseToDispatch(const char* what) {
  KIRQL old = KeGetCurrentIrql();
  // Above DISPATCH_LEVEL the IRQL is not lowered, and the current value is returned for the
  // matching release to restore.
  if (old > DISPATCH_LEVEL) {
    platform::verifier::Stop(
        platform::verifier::StopCode::IrqlNotLessOrEqual,
        std::string(what) + " at IRQL " + std::to_string(old) + ", above DISPATCH_LEVEL");
    return old;
  }
  platform::km::SetCurrentIrql(DISPATCH_LEVEL);
  return old;
}

}  // namespace

namespace platform::km {

void AcquireSpinLockRaw(PKSPIN_LOCK SpinLock, const char* what) {
  ULONG_PTR self = Self();
  // Retaking a lock this thread owns would spin forever, since only this thread could clear the
  // word, so it is reported and not taken.
  if (std::atomic_ref<ULONG_PTR>(*SpinLock).load(std::memory_order_relaxed) == self) {
    verifier::Stop(verifier::StopCode::SpinLockRecursive,
                   std::string(what) + ": " + Describe(SpinLock) + " is already held by this thread");
    return;
  }
  SpinAcquire(SpinLock, self);
}

void ReleaseSpinLockRaw(PKSPIN_LOCK SpinLock, const char* what) {
  ULONG_PTR self = Self();
  std::atomic_ref<ULONG_PTR> word(*SpinLock);
  ULONG_PTR owner = word.load(std::memory_order_relaxed);
  if (owner != self) {
    verifier::Stop(verifier::StopCode::SpinLockNotOwner,
                   std::string(what) + ": " + Describe(SpinLock) +
                       (owner == 0 ? " is not held" : " is held by another thread"));
    return;
  }
  NoteReleased(SpinLock);
  word.store(0, std::memory_order_release);
  // A pending signal hold is entered only once this thread holds no spin lock, so it is never
  // parked while others spin on a lock it owns.
  if (dpc_signal_hold::detail::pending && tHeld.empty()) dpc_signal_hold::detail::HoldNow();
}

std::vector<PKSPIN_LOCK> SpinLocksHeldByCurrentThread() { return tHeld; }

void WatchSpinLockHolds(const KSPIN_LOCK* SpinLock) {
  gWatched.store(SpinLock);
  gLongestHold.store(0);
}

LONGLONG LongestWatchedSpinLockHold() { return gLongestHold.load(); }

// No owner check: this clears the word whoever holds it, and drops the lock only from the calling
// thread's tHeld.
void ForceReleaseSpinLock(PKSPIN_LOCK SpinLock) {
  NoteReleased(SpinLock);
  std::atomic_ref<ULONG_PTR>(*SpinLock).store(0, std::memory_order_release);
}

bool SpinLockHeldByCurrentThread(const KSPIN_LOCK* SpinLock) {
  return std::atomic_ref<ULONG_PTR>(*const_cast<KSPIN_LOCK*>(SpinLock)).load(std::memory_order_relaxed) ==
         Self();
}

}  // namespace platform::km

void KeInitializeSpinLock(PKSPIN_LOCK SpinLock) {
  std::atomic_ref<ULONG_PTR>(*SpinLock).store(0, std::memory_order_release);
}

void KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) {
  *OldIrql = KeAcquireSpinLockRaiseToDpc(SpinLock);
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock) {
  // The IRQL is raised before spinning, so this path holds the lock only at DISPATCH_LEVEL; the
  // returned value goes to KeReleaseSpinLock.
  KIRQL old = RaiseToDispatch("KeAcquireSpinLock");
  platform::km::AcquireSpinLockRaw(SpinLock, "KeAcquireSpinLock");
  return old;
}

void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
  // The lock is released before lowering, so it is not held below DISPATCH_LEVEL here and the
  // signal hold check runs at that level.
  platform::km::ReleaseSpinLockRaw(SpinLock, "KeReleaseSpinLock");
  KeLowerIrql(NewIrql);
}

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
  RequireDispatch("KeAcquireSpinLockAtDpcLevel");
  platform::km::AcquireSpinLockRaw(SpinLock, "KeAcquireSpinLockAtDpcLevel");
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
  RequireDispatch("KeReleaseSpinLockFromDpcLevel");
  platform::km::ReleaseSpinLockRaw(SpinLock, "KeReleaseSpinLockFromDpcLevel");
}

BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
  RequireDispatch("KeTryToAcquireSpinLockAtDpcLevel");
  ULONG_PTR expected = 0;
  // One strong exchange is used, since a weak one could fail on a free lock and report it busy; a
  // lock already held, by this thread too, gives FALSE.
  if (!std::atomic_ref<ULONG_PTR>(*SpinLock).compare_exchange_strong(expected, Self(), std::memory_order_acquire,
                                                                      std::memory_order_relaxed))
    return FALSE;
  tHeld.push_back(SpinLock);
  return TRUE;
}

BOOLEAN KeTestSpinLock(PKSPIN_LOCK SpinLock) {
  return static_cast<BOOLEAN>(std::atomic_ref<ULONG_PTR>(*SpinLock).load(std::memory_order_relaxed) == 0);
}

void KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle) {
  // The handle records the lock so the release needs only the handle; Next stays null because
  // waiters spin on the lock word, not in a queue.
  LockHandle->LockQueue.Next = nullptr;
  LockHandle->LockQueue.Lock = SpinLock;
  LockHandle->OldIrql = RaiseToDispatch("KeAcquireInStackQueuedSpinLock");
  platform::km::AcquireSpinLockRaw(SpinLock, "KeAcquireInStackQueuedSpinLock");
}

void KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle) {
  platform::km::ReleaseSpinLockRaw(LockHandle->LockQueue.Lock, "KeReleaseInStackQueuedSpinLock");
  KeLowerIrql(LockHandle->OldIrql);
}

void KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle) {
  RequireDispatch("KeAcquireInStackQueuedSpinLockAtDpcLevel");
  LockHandle->LockQueue.Next = nullptr;
  LockHandle->LockQueue.Lock = SpinLock;
  // The caller is already at DISPATCH_LEVEL, and the FromDpcLevel release does not lower IRQL.
  LockHandle->OldIrql = DISPATCH_LEVEL;
  platform::km::AcquireSpinLockRaw(SpinLock, "KeAcquireInStackQueuedSpinLockAtDpcLevel");
}

void KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE LockHandle) {
  RequireDispatch("KeReleaseInStackQueuedSpinLockFromDpcLevel");
  platform::km::ReleaseSpinLockRaw(LockHandle->LockQueue.Lock, "KeReleaseInStackQueuedSpinLockFromDpcLevel");
}
