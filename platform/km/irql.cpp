/*
 * Keeps an IRQL and a critical-region count per thread, and reports raise/lower and maximum-level
 * violations as verifier stops while leaving the level unchanged. BeginWaitNext raises the thread
 * to DISPATCH_LEVEL until EndWaitNext. KeGetCurrentIrql, KeRaiseIrql, KeLowerIrql and
 * CheckIrqlAtMost first call BreakWaitNext, which ends a pending wait-next with a stop and
 * restores the saved level.
 */
#include "platform/km/irql.h"

#include <string>

#include "platform/km/verifier.h"

namespace {
// Each thread starts at PASSIVE_LEVEL, independently of every other thread.
thread_local KIRQL tIrql = PASSIVE_LEVEL;
thread_local int tCriticalRegion = 0;
// Set between KeSetEvent(..., Wait=TRUE) and the wait that must follow: the IRQL to return to.
thread_local bool tWaitNext = false;
thread_local KIRQL tWaitNextIrql = PASSIVE_LEVEL;

std::string LevelText(KIRQL from, KIRQL to) {
  return "from " + std::to_string(from) + " to " + std::to_string(to);
}

// A routine other than a wait ran while a wait-next was pending: report it and give the caller back its
// IRQL, so the routine goes on as if the Wait argument had been FALSE.
void BreakWaitNext(const char* what) {
  if (!tWaitNext) return;
  tWaitNext = false;
  tIrql = tWaitNextIrql;
  platform::verifier::Stop(platform::verifier::StopCode::WaitNextNotFollowed,
                           std::string(what) + " called after KeSetEvent with Wait TRUE, which must be "
                                               "followed at once by KeWaitForSingleObject or "
                                               "KeWaitForMultipleObjects");
}
}  // namespace

KIRQL KeGetCurrentIrql() {
  BreakWaitNext("KeGetCurrentIrql");
  return tIrql;
}

void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
  BreakWaitNext("KeRaiseIrql");
  KIRQL old = tIrql;
  *OldIrql = old;
  // OldIrql is already written, so a caller that later lowers to it gets the unchanged level back.
  if (NewIrql < old) {
    platform::verifier::Stop(platform::verifier::StopCode::IrqlNotGreaterOrEqual,
                             "KeRaiseIrql to a lower level, " + LevelText(old, NewIrql));
    return;
  }
  tIrql = NewIrql;
}

void KeLowerIrql(KIRQL NewIrql) {
  BreakWaitNext("KeLowerIrql");
  KIRQL old = tIrql;
  if (NewIrql > old) {
    platform::verifier::Stop(platform::verifier::StopCode::IrqlNotLessOrEqual,
                             "KeLowerIrql to a higher level, " + LevelText(old, NewIrql));
    return;
  }
  tIrql = NewIrql;
}

// Already above DISPATCH_LEVEL, this stops and returns the current level unchanged.
KIRQL KeRaiseIrqlToDpcLevel() {
  KIRQL old = PASSIVE_LEVEL;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  return old;
}

// Unbalanced leaves drive the count below zero, which KeAreApcsDisabled treats as no region.
void KeEnterCriticalRegion() { ++tCriticalRegion; }
void KeLeaveCriticalRegion() { --tCriticalRegion; }
BOOLEAN KeAreApcsDisabled() { return static_cast<BOOLEAN>(tCriticalRegion > 0 || tIrql >= APC_LEVEL); }

namespace platform::km {

bool CheckIrqlAtMost(KIRQL maximum, const char* what) {
  BreakWaitNext(what);
  if (tIrql <= maximum) return true;
  verifier::Stop(verifier::StopCode::IrqlNotLessOrEqual, std::string(what) + " called at IRQL " +
                                                             std::to_string(tIrql) + ", above its maximum " +
                                                             std::to_string(maximum));
  return false;
}

void SetCurrentIrql(KIRQL irql) { tIrql = irql; }

KIRQL PeekCurrentIrql() { return tIrql; }

// Allowed only at PASSIVE_LEVEL. The level before raising is saved for EndWaitNext or
// BreakWaitNext to restore.
bool BeginWaitNext(const char* what) {
  BreakWaitNext(what);
  if (!CheckIrqlAtMost(PASSIVE_LEVEL, what)) return false;
  tWaitNextIrql = tIrql;
  tIrql = DISPATCH_LEVEL;
  tWaitNext = true;
  return true;
}

// Returns false, and changes nothing, when no wait-next is pending.
bool EndWaitNext() {
  if (!tWaitNext) return false;
  tWaitNext = false;
  tIrql = tWaitNextIrql;
  return true;
}

}  // namespace platform::km
