// Dispatcher objects (events, semaphores, mutexes and mutants, timers, threads) and the waits on them.
// One dispatcher lock guards every object's state and wait list; a signal satisfies waiting threads the way
// the kernel does (a synchronisation event releases one waiter, a notification event all of them, even
// when it is reset at once). Any std::thread can wait: it gets a thread record on first use.
#pragma once

#include <functional>

#include "platform/km/nt_types.h"

struct KTHREAD;  // the thread record; waitable, signalled when the thread ends
using PKTHREAD = KTHREAD*;
using PRKTHREAD = KTHREAD*;
using ETHREAD = KTHREAD;
using PETHREAD = KTHREAD*;

using CCHAR = char;
using KPROCESSOR_MODE = CCHAR;
enum MODE { KernelMode, UserMode, MaximumMode };

enum EVENT_TYPE { NotificationEvent, SynchronizationEvent };
enum WAIT_TYPE { WaitAll, WaitAny };
enum KWAIT_REASON {
  Executive,
  FreePage,
  PageIn,
  PoolAllocation,
  DelayExecution,
  Suspended,
  UserRequest,
  WrExecutive,
  WrFreePage,
  WrPageIn,
  WrPoolAllocation,
  WrDelayExecution,
  WrSuspended,
  WrUserRequest,
};

// Object kinds kept in DISPATCHER_HEADER::Type.
enum KOBJECTS : UCHAR {
  EventNotificationObject = 0,
  EventSynchronizationObject = 1,
  MutantObject = 2,
  ProcessObject = 3,
  QueueObject = 4,
  SemaphoreObject = 5,
  ThreadObject = 6,
  GateObject = 7,
  TimerNotificationObject = 8,
  TimerSynchronizationObject = 9,
};

struct DISPATCHER_HEADER {
  UCHAR Type;  // KOBJECTS
  UCHAR Signalling;
  UCHAR Size;       // object size in 32-bit words
  UCHAR Reserved1;  // marks an initialised object
  LONG SignalState;
  LIST_ENTRY WaitListHead;  // KWAIT_BLOCKs of the threads waiting for this object
};

struct KWAIT_BLOCK {
  LIST_ENTRY WaitListEntry;
  KTHREAD* Thread;
  PVOID Object;
  USHORT WaitKey;  // index of the object in the wait
  UCHAR WaitType;  // WAIT_TYPE
  UCHAR BlockState;
};
using PKWAIT_BLOCK = KWAIT_BLOCK*;

inline constexpr ULONG THREAD_WAIT_OBJECTS = 3;  // waits on more need a wait block array
inline constexpr ULONG MAXIMUM_WAIT_OBJECTS = 64;

struct KEVENT {
  DISPATCHER_HEADER Header;
};
using PKEVENT = KEVENT*;
using PRKEVENT = KEVENT*;

struct KSEMAPHORE {
  DISPATCHER_HEADER Header;
  LONG Limit;
};
using PKSEMAPHORE = KSEMAPHORE*;
using PRKSEMAPHORE = KSEMAPHORE*;

// A kernel mutex is a mutant whose owner may not end holding it and that is waited for at PASSIVE_LEVEL
// or APC_LEVEL only. SignalState is 1 when free and goes down by one per (recursive) acquisition.
struct KMUTANT {
  DISPATCHER_HEADER Header;
  LIST_ENTRY MutantListEntry;  // in the owner thread's list of owned mutants
  KTHREAD* OwnerThread;
  BOOLEAN Abandoned;
  UCHAR ApcDisable;  // 1 for a kernel mutex (KeInitializeMutex)
};
using PKMUTANT = KMUTANT*;
using PRKMUTANT = KMUTANT*;
using KMUTEX = KMUTANT;
using PKMUTEX = KMUTANT*;
using PRKMUTEX = KMUTANT*;

// Priority increments (recorded only: the machine has no scheduler of its own).
inline constexpr KPRIORITY IO_NO_INCREMENT = 0;
inline constexpr KPRIORITY EVENT_INCREMENT = 1;
inline constexpr KPRIORITY SEMAPHORE_INCREMENT = 1;
inline constexpr KPRIORITY MUTANT_INCREMENT = 1;

inline constexpr KPRIORITY LOW_PRIORITY = 0;
inline constexpr KPRIORITY LOW_REALTIME_PRIORITY = 16;
inline constexpr KPRIORITY HIGH_PRIORITY = 31;
inline constexpr KPRIORITY MAXIMUM_PRIORITY = 32;

void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);  // previous state
LONG KeResetEvent(PRKEVENT Event);                                   // previous state
void KeClearEvent(PRKEVENT Event);
LONG KeReadStateEvent(PRKEVENT Event);

void KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit);
// Returns the previous count. Releasing past the limit is a verifier stop and changes nothing.
LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment, BOOLEAN Wait);
LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore);

void KeInitializeMutex(PRKMUTEX Mutex, ULONG Level);
// Returns the previous state. Release by a thread that does not own the mutex is a verifier stop.
LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait);
LONG KeReadStateMutex(PRKMUTEX Mutex);

void KeInitializeMutant(PRKMUTANT Mutant, BOOLEAN InitialOwner);
LONG KeReleaseMutant(PRKMUTANT Mutant, KPRIORITY Increment, BOOLEAN Abandoned, BOOLEAN Wait);
LONG KeReadStateMutant(PRKMUTANT Mutant);

// Time-outs in 100 ns units: negative relative, positive absolute system time, 0 polls, null waits forever.
// A wait that can block at DISPATCH_LEVEL or above is a verifier stop (and returns STATUS_TIMEOUT).
// Results: STATUS_WAIT_0 + index, STATUS_ABANDONED_WAIT_0 + index, STATUS_TIMEOUT, STATUS_USER_APC
// (alertable waits, after the thread's queued APCs ran).
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                               BOOLEAN Alertable, PLARGE_INTEGER Timeout);
NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON WaitReason,
                                  KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray);
inline NTSTATUS KeWaitForMutexObject(PVOID Mutex, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                     BOOLEAN Alertable, PLARGE_INTEGER Timeout) {
  return KeWaitForSingleObject(Mutex, WaitReason, WaitMode, Alertable, Timeout);
}
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval);

PKTHREAD KeGetCurrentThread();
KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority);  // previous priority
KPRIORITY KeQueryPriorityThread(PKTHREAD Thread);

namespace platform::km {

// Queues an APC to a thread: it runs on that thread, at PASSIVE_LEVEL, the next time the thread waits
// alertably (a waiting alertable thread wakes for it; the wait returns STATUS_USER_APC). False when the
// thread has ended.
bool QueueApc(PKTHREAD thread, std::function<void()> routine);
std::size_t PendingApcs(PKTHREAD thread);

// Releases as user mode does: no verifier stop, a status instead (STATUS_MUTANT_NOT_OWNED,
// STATUS_SEMAPHORE_LIMIT_EXCEEDED). `previous` may be null.
NTSTATUS TryReleaseMutant(PKMUTANT mutant, LONG* previous);
NTSTATUS TryReleaseSemaphore(PKSEMAPHORE semaphore, LONG adjustment, LONG* previous);

// Abandons a mutant whoever owns it: it becomes free and its next acquirer gets
// STATUS_ABANDONED_WAIT_0 + index and owns it. A thread that ends abandons what it still owns.
void AbandonMutant(PKMUTANT mutant);
// Abandons every mutant the thread owns (a simulated process ending while its threads live on).
void AbandonOwnedMutants(PKTHREAD thread);

// Thread records.
bool ThreadWaiting(PKTHREAD thread);  // blocked in a wait right now (lets tests wait for that state)
bool ThreadTerminated(PKTHREAD thread);
NTSTATUS ThreadExitStatus(PKTHREAD thread);  // STATUS_PENDING while it runs
ULONG_PTR ThreadId(PKTHREAD thread);         // unique, never 0
// The calling thread will not run code again (a stopped thread parked for good): the clock's quiescence
// no longer waits for it.
void ParkCurrentThread();

// Checks that an object pointer is an initialised dispatcher object (stop otherwise).
bool CheckDispatcherObject(const void* object, const char* what);

}  // namespace platform::km
