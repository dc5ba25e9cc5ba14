// A streaming interface's pipe as the streaming paths read it at up to DISPATCH_LEVEL while selections
// run at PASSIVE_LEVEL. The published pointer addresses one of the interface's own two copies of the
// bus's pipe record, so a new selection (which frees the bus's old record) never leaves it dangling.
#pragma once

#include "platform/km/rtl_memory.h"
#include "platform/usb/usb.h"

inline PUSBD_PIPE_INFORMATION LoadPipe(PUSBD_PIPE_INFORMATION const& published) {
  return __atomic_load_n(&published, __ATOMIC_ACQUIRE);
}
inline void PublishPipe(PUSBD_PIPE_INFORMATION& published, PUSBD_PIPE_INFORMATION pipe) {
  __atomic_store_n(&published, pipe, __ATOMIC_RELEASE);
}

// Publishes a copy of `found` (null: no pipe) in the slot nobody reads. An unchanged pipe (another
// interface was selected) is left alone: its direction may be streaming.
inline void PublishPipeCopy(PUSBD_PIPE_INFORMATION& published, USBD_PIPE_INFORMATION (&slots)[2], ULONG& slot,
                            const USBD_PIPE_INFORMATION* found) {
  if (found == nullptr) {
    PublishPipe(published, nullptr);
    return;
  }
  const USBD_PIPE_INFORMATION* current = LoadPipe(published);
  if (current != nullptr && RtlEqualMemory(current, found, sizeof(*found))) return;
  slot ^= 1;
  slots[slot] = *found;
  PublishPipe(published, &slots[slot]);
}
