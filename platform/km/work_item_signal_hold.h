// A test knob: holds a work item routine right after it has signalled an object, with whatever spin locks
// it holds still held. A routine that has reported its work done can still be running there (its worker
// thread preempted before it lets go of its locks and returns), and no flush of DPCs waits for it: a driver
// that frees what the routine touches on its way out once the signal came frees it under the routine. A
// test arms the knob, tears down while the routine is held and releases it.
#pragma once

namespace platform::km::work_item_signal_hold {

// The next work item routine to signal `object` (an event set) is held. One hold at a time.
void Arm(const void* object);
// A routine is held now.
bool Holding();
// A routine signalled the armed object since the last Arm.
bool Reached();
// Lets a held routine go on, and disarms.
void Release();

namespace detail {
// This thread runs work item routines (set by the system worker thread).
inline thread_local bool workItemThread = false;
// KeSetEvent, once it has signalled the object and let go of the dispatcher lock.
void Signalled(const void* object);
}  // namespace detail

}  // namespace platform::km::work_item_signal_hold
