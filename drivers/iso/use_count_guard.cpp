/*
 * Counts uses under a queued spin lock and keeps a notification event signalled exactly while the
 * count is zero. TryAcquire admits a use only while the door is open, and CloseAndWait shuts the
 * door before it waits on that event, so no new use can start while it waits. The event starts
 * signalled, so closing an unused guard returns at once.
 */
#include "drivers/iso/use_count_guard.h"

namespace drivers::iso {

void UseCountGuard::Initialise(bool open) {
  KeInitializeSpinLock(&lock);
  KeInitializeEvent(&drained, NotificationEvent, TRUE);
  count = 0;
  closed = open ? 0 : 1;
}

void UseCountGuard::Open() {
  KLOCK_QUEUE_HANDLE handle;
  KeAcquireInStackQueuedSpinLock(&lock, &handle);
  closed = 0;
  KeReleaseInStackQueuedSpinLock(&handle);
}

bool UseCountGuard::TryAcquire() {
  KLOCK_QUEUE_HANDLE handle;
  KeAcquireInStackQueuedSpinLock(&lock, &handle);
  const bool taken = closed == 0;
  // Only the first use, when the count goes from 0 to 1, clears the event.
  if (taken && count++ == 0) KeClearEvent(&drained);
  KeReleaseInStackQueuedSpinLock(&handle);
  return taken;
}

void UseCountGuard::Release() {
  KLOCK_QUEUE_HANDLE handle;
  KeAcquireInStackQueuedSpinLock(&lock, &handle);
  // A release without a use would wrap the count and leave the drained event clear for good.
  if (count != 0 && --count == 0) KeSetEvent(&drained, IO_NO_INCREMENT, FALSE);
  KeReleaseInStackQueuedSpinLock(&handle);
}

void UseCountGuard::CloseAndWait() {
  KLOCK_QUEUE_HANDLE handle;
  KeAcquireInStackQueuedSpinLock(&lock, &handle);
  closed = 1;
  KeReleaseInStackQueuedSpinLock(&handle);
  KeWaitForSingleObject(&drained, Executive, KernelMode, FALSE, nullptr);
}

}  // namespace drivers::iso
