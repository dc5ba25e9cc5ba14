// Holds a spin lock for a scope (raising to DISPATCH_LEVEL, as KeAcquireSpinLock does).
#pragma once

#include "platform/km/wdm.h"

namespace drivers::bulk {

class SpinLockHold {
 public:
  explicit SpinLockHold(PKSPIN_LOCK lock) : lock_(lock) { KeAcquireSpinLock(lock_, &oldIrql_); }
  ~SpinLockHold() { KeReleaseSpinLock(lock_, oldIrql_); }
  SpinLockHold(const SpinLockHold&) = delete;
  SpinLockHold& operator=(const SpinLockHold&) = delete;

 private:
  PKSPIN_LOCK lock_;
  KIRQL oldIrql_ = PASSIVE_LEVEL;
};

}  // namespace drivers::bulk
