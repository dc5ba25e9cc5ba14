#include "platform/km/irql.h"

#include <string>

#include "platform/km/verifier.h"

namespace {
thread_local KIRQL tIrql = PASSIVE_LEVEL;
thread_local int tCriticalRegion = 0;

std::string LevelText(KIRQL from, KIRQL to) {
  return "from " + std::to_string(from) + " to " + std::to_string(to);
}
}  // namespace

KIRQL KeGetCurrentIrql() { return tIrql; }

void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
  KIRQL old = tIrql;
  *OldIrql = old;
  if (NewIrql < old) {
    platform::verifier::Stop(platform::verifier::StopCode::IrqlNotGreaterOrEqual,
                             "KeRaiseIrql to a lower level, " + LevelText(old, NewIrql));
    return;
  }
  tIrql = NewIrql;
}

void KeLowerIrql(KIRQL NewIrql) {
  KIRQL old = tIrql;
  if (NewIrql > old) {
    platform::verifier::Stop(platform::verifier::StopCode::IrqlNotLessOrEqual,
                             "KeLowerIrql to a higher level, " + LevelText(old, NewIrql));
    return;
  }
  tIrql = NewIrql;
}

KIRQL KeRaiseIrqlToDpcLevel() {
  KIRQL old = PASSIVE_LEVEL;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  return old;
}

void KeEnterCriticalRegion() { ++tCriticalRegion; }
void KeLeaveCriticalRegion() { --tCriticalRegion; }
BOOLEAN KeAreApcsDisabled() { return static_cast<BOOLEAN>(tCriticalRegion > 0 || tIrql >= APC_LEVEL); }

namespace platform::km {

bool CheckIrqlAtMost(KIRQL maximum, const char* what) {
  if (tIrql <= maximum) return true;
  verifier::Stop(verifier::StopCode::IrqlNotLessOrEqual, std::string(what) + " called at IRQL " +
                                                             std::to_string(tIrql) + ", above its maximum " +
                                                             std::to_string(maximum));
  return false;
}

void SetCurrentIrql(KIRQL irql) { tIrql = irql; }

}  // namespace platform::km
