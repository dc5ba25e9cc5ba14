// A system thread the driver waits for: created, its object referenced, its handle closed.
#pragma once

#include "platform/km/kernel.h"

namespace drivers::iso {

// On success `*thread` holds the referenced thread object. A thread whose object cannot be referenced is
// told to stop through `stop` and waited for by its handle.
NTSTATUS StartReferencedThread(PKSTART_ROUTINE routine, PVOID context, PKEVENT stop, PKTHREAD* thread);
// Waits for the thread to end and drops the reference; nothing when `thread` is null.
void WaitReferencedThread(PKTHREAD thread);

}  // namespace drivers::iso
