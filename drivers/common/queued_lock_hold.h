// Holds a queued spin lock for a scope (an in-stack queue handle, at DISPATCH_LEVEL).
#pragma once

#include "platform/km/wdm.h"

class QueuedLockHold {
 public:
  explicit QueuedLockHold(PKSPIN_LOCK lock) { KeAcquireInStackQueuedSpinLock(lock, &handle_); }
  ~QueuedLockHold() { KeReleaseInStackQueuedSpinLock(&handle_); }
  QueuedLockHold(const QueuedLockHold&) = delete;
  QueuedLockHold& operator=(const QueuedLockHold&) = delete;

 private:
  KLOCK_QUEUE_HANDLE handle_;
};
