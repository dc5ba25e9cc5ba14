// A test knob: holds a DPC routine just after it has signalled an object and let go of its spin locks.
// That is as long as a routine that has reported its work done can still be running (on a machine, an
// interrupt may take its processor there for any length of time), and teardown must not free what the
// routine touches on its way out. A test arms the knob, tears down while the routine is held and releases
// it. KeFlushQueuedDpcs waits for a held routine as for any running one, so it lets the routine go on.
#pragma once

namespace platform::km::dpc_signal_hold {

// The next DPC routine to signal `object` (an event set) is held. One hold at a time.
void Arm(const void* object);
// A routine is held now.
bool Holding();
// A routine signalled the armed object and has not been let go: held, or on its way to its hold.
bool Caught();
// A routine signalled the armed object since the last Arm.
bool Reached();
// Lets a held routine (or one on its way to its hold) go on, and disarms.
void Release();

namespace detail {
// This thread is a DPC routine that signalled the armed object and still holds a spin lock.
inline thread_local bool pending = false;
// KeSetEvent, as it signals the object (under the dispatcher lock: a waiter it wakes, and a flush that
// waiter starts, find the routine pending).
void Signalled(const void* object);
void HoldIfFree();  // KeSetEvent once its lock is gone, with `pending` set
void HoldNow();     // a spin lock release that left `pending` holding none
void Flushing();                     // KeFlushQueuedDpcs, before it waits
}  // namespace detail

}  // namespace platform::km::dpc_signal_hold
