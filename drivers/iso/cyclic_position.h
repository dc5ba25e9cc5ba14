// CCyclicPosition: a Windows stream's byte offset in its cyclic buffer, moved by the bytes the engine
// reports delivered. The engine advances it at DPC level while the port reads it and state changes freeze
// it, so every field is read and written under its spin lock, and `frozen` atomically besides (it is
// tested before the lock is taken).
// Not the bulk driver's class of this name: drivers/common/README.md says how the two differ.
#pragma once

#include <atomic>

#include "platform/km/wdm.h"

namespace drivers::iso {

class CCyclicPosition {
 public:
  CCyclicPosition();

  // A buffer of `size` bytes (0 makes the tracker inert), frozen, at offset 0.
  void Init(ULONG size);
  void Reset();
  // Moves `bytes` on, round the buffer; ignored while frozen.
  void Advance(ULONG bytes);
  ULONG GetPosition();
  // The offset before the last advance.
  ULONG GetPreviousPosition();
  void Unfreeze();
  // Stops advances and returns the offset they stopped at.
  ULONG Freeze();
  bool IsFrozen() const { return frozen.load() != 0; }

 private:
  ULONG size;
  ULONG position;
  ULONG previousPosition;
  KSPIN_LOCK lock;
  std::atomic<UCHAR> frozen;
};

}  // namespace drivers::iso
