// The machine's one monotonic clock, in 100 ns ticks since boot. It feeds the performance counter
// (10 MHz), interrupt time, system time, tick count, timers and wait time-outs, and device models pace
// their endpoints from it. Real time by default; in manual mode time moves only when a test advances it,
// and every timer and time-out that falls due fires on the advance, in due order.
#pragma once

#include "platform/km/nt_types.h"

using PULONG64 = ULONG64*;

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency);  // 10 MHz
ULONGLONG KeQueryInterruptTime();
ULONGLONG KeQueryInterruptTimePrecise(PULONG64 QpcTimeStamp);
ULONGLONG KeQueryUnbiasedInterruptTime();
void KeQuerySystemTime(PLARGE_INTEGER CurrentTime);  // 100 ns since 1601-01-01, as FILETIME
void KeQuerySystemTimePrecise(PLARGE_INTEGER CurrentTime);
void KeQueryTickCount(PLARGE_INTEGER TickCount);
ULONG KeQueryTimeIncrement();  // 100 ns units per clock tick: 156250
// Spins on the clock; returns at once in manual mode, where only a test moves time.
void KeStallExecutionProcessor(ULONG MicroSeconds);

namespace platform::km::clock {

inline constexpr LONGLONG kTicksPerSecond = 10'000'000;
inline constexpr LONGLONG kTicksPerMillisecond = 10'000;
inline constexpr LONGLONG kTicksPerMicrosecond = 10;
inline constexpr ULONG kTimeIncrement = 156'250;  // 15.625 ms, the default clock tick

LONGLONG Now();         // interrupt time: 100 ns since boot
LONGLONG SystemTime();  // Now() plus the wall-clock time of boot, in FILETIME units

// Manual mode freezes time at its current value; leaving it resumes real time from where it stood.
void SetManual(bool manual);
bool IsManual();
// Moves time forward (either mode); in manual mode, timers and wait time-outs that fall due fire in order,
// each at its own due time, before this returns. DPCs they queue run on the DPC threads afterwards:
// KeFlushQueuedDpcs waits for them.
void Advance(LONGLONG ticks);
// Advances to an absolute interrupt time (no-op when it is not ahead).
void AdvanceTo(LONGLONG interruptTime);

// For a runner that moves the manual clock itself, as a discrete-event machine: the machine is quiescent
// when every thread that has touched the kernel, the caller aside, is blocked in a dispatcher wait (or
// has ended) and no DPC is queued or running: nothing will happen until time moves or something outside
// the kernel acts.
bool Quiescent();
// Waits, without moving time, until the machine is quiescent: everything due at this instant (the DPCs,
// work items and threads the last move set going, and what they set going in turn) has run on to its
// next wait. For a test that steps the manual clock from the calling thread.
void WaitQuiescent();
// The interrupt time of the next timer or wait time-out due; a far-off value when none is.
LONGLONG NextDue();

// Converts a kernel time-out argument (negative relative, positive absolute system time, 0 now) to the
// interrupt time when it falls due.
LONGLONG DueTimeFromTimeout(LONGLONG timeout);

class ScopedManual {
 public:
  ScopedManual() : was_(IsManual()) { SetManual(true); }
  ~ScopedManual() { SetManual(was_); }
  ScopedManual(const ScopedManual&) = delete;
  ScopedManual& operator=(const ScopedManual&) = delete;

 private:
  bool was_;
};

}  // namespace platform::km::clock
