// A test knob: holds IoCancelIrp once it has taken a request's cancel routine, before it calls it. That is
// as long as the routine's first instructions can be kept from running (on a machine, an interrupt may take
// the processor there): the request is the routine's now, whoever else empties the queue leaves it, and a
// driver that frees what the routine will touch frees it under the routine. A test arms the knob, cancels
// on a thread of its own, drives the driver while that cancellation is held and releases it.
#pragma once

namespace platform::km::cancel_hold {

// The next cancellation of a request of `fileObject` that takes a cancel routine is held. One at a time.
void Arm(const void* fileObject);
// A cancellation is held now.
bool Holding();
// Lets the held cancellation call its routine, and disarms.
void Release();

namespace detail {
// IoCancelIrp, with the routine taken and the cancel spin lock held.
void RoutineTaken(const void* fileObject);
}  // namespace detail

}  // namespace platform::km::cancel_hold
