#include "drivers/iso/cyclic_position.h"

#include "drivers/common/queued_lock_hold.h"

namespace drivers::iso {

CCyclicPosition::CCyclicPosition() : size(0), position(0), previousPosition(0), lock(0), frozen(1) {
  KeInitializeSpinLock(&lock);
}

void CCyclicPosition::Init(ULONG bytes) {
  frozen.store(1);
  QueuedLockHold hold(&lock);
  size = bytes;
  position = previousPosition = 0;
}

void CCyclicPosition::Reset() {
  QueuedLockHold hold(&lock);
  position = previousPosition = 0;
}

void CCyclicPosition::Advance(ULONG bytes) {
  if (frozen.load() != 0) return;
  QueuedLockHold hold(&lock);
  // Tested again under the lock: a freeze that read the offset has the last word.
  if (size == 0 || frozen.load() != 0) return;
  previousPosition = position;
  position = static_cast<ULONG>((static_cast<ULONGLONG>(position) + bytes) % size);
}

ULONG CCyclicPosition::GetPosition() {
  QueuedLockHold hold(&lock);
  return position;
}

ULONG CCyclicPosition::GetPreviousPosition() {
  QueuedLockHold hold(&lock);
  return previousPosition;
}

void CCyclicPosition::Unfreeze() {
  frozen.store(0);
  Advance(0);
}

ULONG CCyclicPosition::Freeze() {
  // Frozen first: no advance lands after the offset handed back.
  frozen.store(1);
  return GetPosition();
}

}  // namespace drivers::iso
