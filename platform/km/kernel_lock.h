// Internal to the kernel core: the one dispatcher lock and the hooks by which the clock, timers and waits
// share it. Lock order: dispatcher lock, then the DPC queue lock; the pool and object manager locks are
// never held while taking the dispatcher lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/km/dispatcher.h"

namespace platform::km::detail {

inline constexpr LONGLONG kNever = 0x7FFFFFFFFFFFFFFFLL;

std::mutex& DispatcherLock();

// With the dispatcher lock held.
void WakeWaiters(DISPATCHER_HEADER* object);
LONGLONG NextWaitDue();
void ExpireWaits(LONGLONG now);
LONGLONG NextTimerDue();
void ExpireTimers(LONGLONG now);
void NotifyTimeChanged();  // wakes the timer thread and every timed waiter to recompute its deadline
void WakeTimerThread();
void AbandonMutantLocked(KMUTANT* mutant);  // frees an owned mutant and marks it abandoned

// The real (steady) time at which the clock reads `interruptTime`, for waits with a real deadline.
std::chrono::steady_clock::time_point RealTimeAt(LONGLONG interruptTime);

inline constexpr UCHAR kInitialisedMark = 0x4B;

inline void InitHeader(DISPATCHER_HEADER* h, UCHAR type, std::size_t size, LONG state) {
  h->Type = type;
  h->Signalling = 0;
  h->Size = static_cast<UCHAR>(size / 4);
  h->Reserved1 = kInitialisedMark;
  h->SignalState = state;
  h->WaitListHead.Flink = h->WaitListHead.Blink = &h->WaitListHead;
}

}  // namespace platform::km::detail
