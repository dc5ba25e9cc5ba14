// Interrupt request level, kept per thread. Threads start at PASSIVE_LEVEL; DPC threads run routines at
// DISPATCH_LEVEL. Raising "down" or lowering "up" is a verifier stop.
#pragma once

#include "platform/km/nt_types.h"

using PKIRQL = KIRQL*;

inline constexpr KIRQL PASSIVE_LEVEL = 0;
inline constexpr KIRQL LOW_LEVEL = 0;
inline constexpr KIRQL APC_LEVEL = 1;
inline constexpr KIRQL DISPATCH_LEVEL = 2;
inline constexpr KIRQL HIGH_LEVEL = 15;

KIRQL KeGetCurrentIrql();
void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
void KeLowerIrql(KIRQL NewIrql);
KIRQL KeRaiseIrqlToDpcLevel();

// Critical regions disable normal kernel APCs; kept as a per-thread count.
void KeEnterCriticalRegion();
void KeLeaveCriticalRegion();
BOOLEAN KeAreApcsDisabled();

namespace platform::km {
// Stops with IrqlNotLessOrEqual when the current IRQL is above `maximum`; `what` names the routine.
// Returns false after a stop so the caller can refuse the request.
bool CheckIrqlAtMost(KIRQL maximum, const char* what);
// Sets the calling thread's IRQL without checks: for the machine's own threads (DPC threads).
void SetCurrentIrql(KIRQL irql);
// The calling thread's IRQL, read for the machine's own decisions: not a driver's look at it.
KIRQL PeekCurrentIrql();

// KeSetEvent with Wait TRUE: the caller (at PASSIVE_LEVEL) returns at DISPATCH_LEVEL and must call a
// KeWaitFor... routine next, which lowers the IRQL back. BeginWaitNext raises and remembers; EndWaitNext,
// at the start of a wait, lowers again (false when no wait-next was pending). Anything in between that
// looks at the IRQL (KeGetCurrentIrql, KeRaiseIrql, KeLowerIrql, an IRQL-checked routine, KeSetEvent)
// stops with WaitNextNotFollowed and gets the caller's IRQL back.
bool BeginWaitNext(const char* what);
bool EndWaitNext();
}  // namespace platform::km
