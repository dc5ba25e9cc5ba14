// Internal to the kernel core: the thread record behind KTHREAD. Every thread that touches the kernel gets
// one (system threads at creation, any other thread on first use); it is a counted object of type
// PsThreadType, signalled when the thread ends.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <set>

#include "platform/km/dispatcher.h"

struct KTHREAD {
  DISPATCHER_HEADER Header;  // first: a KTHREAD* is a waitable object

  // Guarded by the dispatcher lock.
  std::condition_variable wake;
  KWAIT_BLOCK builtinBlocks[THREAD_WAIT_OBJECTS];
  KWAIT_BLOCK* waitBlocks = nullptr;
  ULONG waitCount = 0;
  bool waiting = false;
  bool alertable = false;
  NTSTATUS waitStatus = STATUS_SUCCESS;
  bool timed = false;
  std::multimap<LONGLONG, KTHREAD*>::iterator timedEntry;
  std::deque<std::function<void()>> apcs;
  LIST_ENTRY ownedMutants;
  KPRIORITY priority = 8;
  NTSTATUS exitStatus = STATUS_PENDING;
  bool terminated = false;
  // A DPC thread, or a thread parked for good: it idles outside dispatcher waits and quiescence skips it.
  bool service = false;

  // Fixed at creation.
  bool system = false;
  ULONG_PTR id = 0;
  const void* ownerModule = nullptr;   // load address of the module that started a system thread
  const void* startRoutine = nullptr;  // its routine
};

namespace platform::km::detail {
KTHREAD* CurrentThread();                 // creates the calling thread's record on first use
KTHREAD* CurrentThreadIfAny();            // without creating it: null for a thread that has none
KTHREAD* NewThreadRecord(bool system);    // a counted object with one reference
void AdoptThreadRecord(KTHREAD* thread);  // the calling thread takes `thread` (and its reference) as its own
void EndThread(KTHREAD* thread, NTSTATUS status);  // signals it, abandons what it owns; idempotent
// With the dispatcher lock held: every record created and not yet ended.
const std::set<KTHREAD*>& LiveThreadsLocked();
void MarkServiceThread();  // the calling thread's record is skipped by quiescence from now on
}  // namespace platform::km::detail
