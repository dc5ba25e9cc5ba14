// A guard that lets one party close a door and wait until everyone inside has left: removal waits for the
// private channel's calls in progress, a stream's teardown for the engine's uses of it. Its operations
// may be called at any IRQL up to DISPATCH_LEVEL but CloseAndWait, which waits (PASSIVE_LEVEL).
#pragma once

#include "platform/km/wdm.h"

namespace drivers::iso {

class UseCountGuard {
 public:
  // `open` false: TryAcquire fails until Open.
  void Initialise(bool open);
  void Open();
  // True when the door is open; the caller then owes one Release.
  bool TryAcquire();
  void Release();
  // Closes the door, then waits for the last use to be given back.
  void CloseAndWait();

  ULONG Count() const { return count; }
  bool IsClosed() const { return closed != 0; }

 private:
  KSPIN_LOCK lock = 0;
  KEVENT drained{};
  ULONG count = 0;
  UCHAR closed = 1;
};

}  // namespace drivers::iso
