// Cancel-safe queues of a private-channel client's READ and WRITE requests, linked through the IRP's own
// list entry. Every queued request carries a cancel routine; whoever takes a request off a queue first
// clears that routine, so a request is completed exactly once whether it is cancelled, served or flushed.
// The caller holds the queue's lock around every call.
#pragma once

#include "platform/km/wdm.h"

// Marks `irp` pending and appends it with `cancel` as its cancel routine. False when the request was
// cancelled before it could be queued: it is not on the queue and the caller completes it.
bool QueueClientIrp(LIST_ENTRY* queue, PIRP irp, PDRIVER_CANCEL cancel);
// Puts a request taken by TakeClientIrp back at the head. False as for QueueClientIrp.
bool RequeueClientIrp(LIST_ENTRY* queue, PIRP irp, PDRIVER_CANCEL cancel);
// The first request whose cancel routine could still be cleared, off the queue; null when none. A request
// being cancelled stays for its cancel routine to take.
PIRP TakeClientIrp(LIST_ENTRY* queue);
// Called from a cancel routine (cancel spin lock already released) with the queue's lock held.
void RemoveCancelledIrp(PIRP irp);
// Completes a request with `status`, no data and the sound boost when it succeeded.
void CompleteClientIrp(PIRP irp, NTSTATUS status);
