// Spin locks. KSPIN_LOCK is one pointer-sized word that holds its owner thread while taken, so a lock
// embeds in driver structures as on Windows. Acquisition raises to DISPATCH_LEVEL; locks are not
// recursive: taking a held lock again on the same thread, or releasing one held by another thread, is a
// verifier stop (and the faulty call returns without touching the lock).
#pragma once

#include <vector>

#include "platform/km/irql.h"
#include "platform/km/nt_types.h"

using KSPIN_LOCK = ULONG_PTR;
using PKSPIN_LOCK = KSPIN_LOCK*;

struct KSPIN_LOCK_QUEUE {
  KSPIN_LOCK_QUEUE* volatile Next;
  PKSPIN_LOCK volatile Lock;
};
using PKSPIN_LOCK_QUEUE = KSPIN_LOCK_QUEUE*;

struct KLOCK_QUEUE_HANDLE {
  KSPIN_LOCK_QUEUE LockQueue;
  KIRQL OldIrql;
};
using PKLOCK_QUEUE_HANDLE = KLOCK_QUEUE_HANDLE*;

void KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
void KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql);
KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock);
void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);
BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
BOOLEAN KeTestSpinLock(PKSPIN_LOCK SpinLock);  // TRUE when the lock is free

void KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle);
void KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle);
void KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle);
void KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE LockHandle);

namespace platform::km {
// Takes and drops the lock word without touching IRQL, with the same ownership checks: the
// ExInterlocked* list routines and IO's cancel lock build on these.
void AcquireSpinLockRaw(PKSPIN_LOCK SpinLock, const char* what);
void ReleaseSpinLockRaw(PKSPIN_LOCK SpinLock, const char* what);
// TRUE when the calling thread holds the lock.
bool SpinLockHeldByCurrentThread(const KSPIN_LOCK* SpinLock);
// Every lock the calling thread holds, oldest first.
std::vector<PKSPIN_LOCK> SpinLocksHeldByCurrentThread();
// Times every hold of one lock (null: none) from now on, for benchmarks: the longest, in nanoseconds of
// real time, from its taking to its release.
void WatchSpinLockHolds(const KSPIN_LOCK* SpinLock);
LONGLONG LongestWatchedSpinLockHold();
// Frees a lock the calling thread holds without the release's checks (the verifier's recovery).
void ForceReleaseSpinLock(PKSPIN_LOCK SpinLock);
}  // namespace platform::km
