// Dispatcher objects and waits. One lock guards all object states and wait lists. A signal satisfies the
// waits it can at once, on behalf of the waiting threads (as the kernel does), so a synchronisation object
// goes to exactly one waiter and a notification event releases every waiter even if it is reset at once.
#include <string>

#include "platform/km/clock.h"
#include "platform/km/dma_sync.h"
#include "platform/km/dpc_signal_hold.h"
#include "platform/km/irql.h"
#include "platform/km/kernel_lock.h"
#include "platform/km/list_entry.h"
#include "platform/km/pool.h"
#include "platform/km/thread_record.h"
#include "platform/km/timer.h"
#include "platform/km/verifier.h"
#include "platform/km/work_item_signal_hold.h"

namespace platform::km::detail {
namespace {

// Timed waits ordered by due time, each mapped to its waiting thread; it is changed only with
// DispatcherLock held.
std::multimap<LONGLONG, KTHREAD*>& TimedWaits() {
  static auto* waits = new std::multimap<LONGLONG, KTHREAD*>;
  return *waits;
}

bool IsMutant(const DISPATCHER_HEADER* h) { return h->Type == MutantObject; }

// A mutant counts as signalled for its owner even at SignalState 0 or below, which is what lets
// the owner acquire it again recursively.
bool IsSignalledFor(const DISPATCHER_HEADER* h, const KTHREAD* thread) {
  if (IsMutant(h)) {
    auto* m = reinterpret_cast<const KMUTANT*>(h);
    return h->SignalState > 0 || m->OwnerThread == thread;
  }
  return h->SignalState > 0;
}

// Takes the object for `thread`. True when it was an abandoned mutant.
bool Satisfy(DISPATCHER_HEADER* h, KTHREAD* thread) {
  // Notification events and timers fall into default and keep their state, which is why one signal
  // releases all their waiters.
  switch (h->Type) {
    case EventSynchronizationObject:
    case TimerSynchronizationObject:
      h->SignalState = 0;
      return false;
    case SemaphoreObject:
      --h->SignalState;
      return false;
    // SignalState 1 means free; each acquisition lowers it, so one owner holding it twice gives
    // 1→0→−1. Only the first acquisition records the owner and links the mutant to the thread.
    case MutantObject: {
      auto* m = reinterpret_cast<KMUTANT*>(h);
      if (h->SignalState == 1) {
        m->OwnerThread = thread;
        InsertTailList(&thread->ownedMutants, &m->MutantListEntry);
      }
      --h->SignalState;
      // Abandoned is cleared here, so only the first thread to acquire the mutant after
      // abandonment is told.
      bool abandoned = m->Abandoned != 0;
      m->Abandoned = FALSE;
      return abandoned;
    }
    default:
      return false;
  }
}

DISPATCHER_HEADER* HeaderOf(PVOID object) { return static_cast<DISPATCHER_HEADER*>(object); }

// Reads the thread's queued wait blocks, so it is valid only while that thread is waiting.
bool AllSignalled(KTHREAD* thread) {
  for (ULONG i = 0; i < thread->waitCount; ++i) {
    if (!IsSignalledFor(HeaderOf(thread->waitBlocks[i].Object), thread)) return false;
  }
  return true;
}

// The first abandoned mutant decides the status: if objects 1 and 3 were abandoned the result is
// STATUS_ABANDONED_WAIT_0 + 1.
NTSTATUS SatisfyAll(KTHREAD* thread, ULONG count, PVOID objects[]) {
  NTSTATUS status = STATUS_WAIT_0;
  for (ULONG i = 0; i < count; ++i) {
    if (Satisfy(HeaderOf(objects[i]), thread) && status == STATUS_WAIT_0)
      status = STATUS_ABANDONED_WAIT_0 + i;
  }
  return status;
}

// Takes every block off its object's list and drops the thread's time-out entry, so neither a
// later signal nor ExpireWaits can reach the thread again.
void UnlinkWait(KTHREAD* thread) {
  for (ULONG i = 0; i < thread->waitCount; ++i) RemoveEntryList(&thread->waitBlocks[i].WaitListEntry);
  thread->waitCount = 0;
  if (thread->timed) {
    TimedWaits().erase(thread->timedEntry);
    thread->timed = false;
  }
}

// Ends a thread's wait with `status` and wakes it.
void Complete(KTHREAD* thread, NTSTATUS status) {
  // The status is stored under the lock; the woken thread reads it after it reacquires the lock.
  UnlinkWait(thread);
  thread->waitStatus = status;
  thread->waiting = false;
  thread->wake.notify_one();
}

}  // namespace

std::mutex& DispatcherLock() {
  static auto* lock = new std::mutex;  // never destroyed: threads end during exit
  return *lock;
}

// Serves waiters in list order, taking the object for each one it can satisfy. It restarts from
// the head after every satisfaction and ends once a full pass satisfies nobody.
void WakeWaiters(DISPATCHER_HEADER* h) {
  bool progress = true;
  while (progress) {
    progress = false;
    for (LIST_ENTRY* e = h->WaitListHead.Flink; e != &h->WaitListHead; e = e->Flink) {
      KWAIT_BLOCK* block = CONTAINING_RECORD(e, KWAIT_BLOCK, WaitListEntry);
      KTHREAD* thread = block->Thread;
      // For an event or semaphore, not signalled means the state is used up and nobody further can
      // be served; a mutant may still be signalled for a later waiter that owns it.
      if (!IsSignalledFor(h, thread)) {
        if (IsMutant(h)) continue;  // owned by someone else for this waiter
        return;
      }
      if (block->WaitType == WaitAny) {
        bool abandoned = Satisfy(h, thread);
        Complete(thread, (abandoned ? STATUS_ABANDONED_WAIT_0 : STATUS_WAIT_0) + block->WaitKey);
      } else {
        // A wait-all waiter whose other objects are not all signalled stays queued, and later
        // waiters may take this object ahead of it.
        if (!AllSignalled(thread)) continue;
        NTSTATUS status = STATUS_WAIT_0;
        for (ULONG i = 0; i < thread->waitCount; ++i) {
          if (Satisfy(HeaderOf(thread->waitBlocks[i].Object), thread) && status == STATUS_WAIT_0)
            status = STATUS_ABANDONED_WAIT_0 + i;
        }
        Complete(thread, status);
      }
      progress = true;  // the list changed under us: walk it again
      break;
    }
  }
}

// Earliest due time among timed waits, or kNever when there is none.
LONGLONG NextWaitDue() { return TimedWaits().empty() ? kNever : TimedWaits().begin()->first; }

// Each Complete erases the entry at begin(), so the loop advances; like every other use of
// TimedWaits, it expects DispatcherLock to be held.
void ExpireWaits(LONGLONG now) {
  auto& waits = TimedWaits();
  while (!waits.empty() && waits.begin()->first <= now) Complete(waits.begin()->second, STATUS_TIMEOUT);
}

// Every timed waiter rechecks its due time against the new clock, and the timer thread is woken
// too.
void NotifyTimeChanged() {
  for (auto& [due, thread] : TimedWaits()) thread->wake.notify_one();
  WakeTimerThread();
}

// Releases the mutant whatever its recursion depth by setting the state straight to 1, and marks
// it abandoned so that the next acquirer gets STATUS_ABANDONED_WAIT_0. An unowned mutant is left
// as it is.
void AbandonMutantLocked(KMUTANT* m) {
  if (m->OwnerThread == nullptr) return;
  RemoveEntryList(&m->MutantListEntry);
  m->OwnerThread = nullptr;
  m->Header.SignalState = 1;
  m->Abandoned = TRUE;
  WakeWaiters(&m->Header);
}

}  // namespace platform::km::detail

using platform::km::detail::DispatcherLock;
using platform::km::detail::HeaderOf;
using platform::km::detail::InitHeader;
using platform::km::detail::WakeWaiters;
using platform::verifier::Stop;
using platform::verifier::StopCode;

namespace {

std::string Ptr(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

// KeInitializeMutex sets ApcDisable to 1 and KeInitializeMutant to 0, which is what tells the two
// kinds apart.
bool IsKernelMutex(const DISPATCHER_HEADER* h) {
  return h->Type == MutantObject && reinterpret_cast<const KMUTANT*>(h)->ApcDisable != 0;
}

// Releases one acquisition of a mutant the caller owns (lock held). Returns the previous state.
LONG ReleaseOwned(KMUTANT* m) {
  // Each release undoes one acquisition: at −1 it goes to 0 and the mutant stays owned, and from 0
  // it goes to 1, when the owner is cleared and waiters are served.
  LONG previous = m->Header.SignalState;
  ++m->Header.SignalState;
  if (m->Header.SignalState == 1) {
    RemoveEntryList(&m->MutantListEntry);
    m->OwnerThread = nullptr;
    WakeWaiters(&m->Header);
  }
  return previous;
}

// Checks the arguments, then tries to satisfy the wait at once under DispatcherLock; otherwise it
// queues wait blocks and sleeps until Complete, an APC or the time-out ends the wait. Any queued
// APCs then run before it returns.
NTSTATUS Wait(ULONG count, PVOID objects[], WAIT_TYPE waitType, BOOLEAN alertable, PLARGE_INTEGER timeout,
              PKWAIT_BLOCK blocks, const char* what) {
  namespace d = platform::km::detail;
  // A zero time-out is a poll that never blocks, which is why it is allowed at DISPATCH_LEVEL.
  const bool poll = timeout != nullptr && timeout->QuadPart == 0;
  const KIRQL irql = KeGetCurrentIrql();
  if (irql >= DISPATCH_LEVEL && !poll) {
    Stop(StopCode::WaitAtDispatch,
         std::string(what) + " at IRQL " + std::to_string(irql) +
             (timeout == nullptr ? " without a time-out" : " with a non-zero time-out"));
    return STATUS_TIMEOUT;
  }
  // The thread's built-in blocks stand in when the caller passes none, so waits on more than
  // THREAD_WAIT_OBJECTS objects need the caller's array.
  if (count > MAXIMUM_WAIT_OBJECTS || (count > THREAD_WAIT_OBJECTS && blocks == nullptr)) {
    Stop(StopCode::TooManyWaitObjects, std::string(what) + " on " + std::to_string(count) + " objects" +
                                           (blocks == nullptr ? " without a wait block array" : ""));
    return STATUS_INVALID_PARAMETER;
  }
  for (ULONG i = 0; i < count; ++i) {
    if (!platform::km::CheckDispatcherObject(objects[i], what)) return STATUS_INVALID_PARAMETER;
    if (IsKernelMutex(HeaderOf(objects[i])) && irql > APC_LEVEL) {
      Stop(StopCode::MutexIrql,
           std::string(what) + " on kernel mutex " + Ptr(objects[i]) + " at IRQL " + std::to_string(irql));
      return STATUS_TIMEOUT;
    }
  }
  KTHREAD* thread = d::CurrentThread();
  if (blocks == nullptr) blocks = thread->builtinBlocks;
  const LONGLONG due =
      timeout == nullptr ? d::kNever : platform::km::clock::DueTimeFromTimeout(timeout->QuadPart);

  std::unique_lock<std::mutex> lock(DispatcherLock());
  NTSTATUS status = STATUS_PENDING;
  // An alertable wait with APCs already queued ends at once with STATUS_USER_APC, before any
  // object is looked at.
  if (alertable && !thread->apcs.empty()) {
    status = STATUS_USER_APC;
  } else if (waitType == WaitAny) {
    // The first signalled object in array order wins and only that one is taken: with objects 0
    // and 2 signalled the result is STATUS_WAIT_0 + 0.
    for (ULONG i = 0; i < count && status == STATUS_PENDING; ++i) {
      DISPATCHER_HEADER* h = HeaderOf(objects[i]);
      if (d::IsSignalledFor(h, thread))
        status = (d::Satisfy(h, thread) ? STATUS_ABANDONED_WAIT_0 : STATUS_WAIT_0) + i;
    }
  } else if (count > 0) {
    // Wait-all takes nothing unless every object is signalled for this thread.
    bool all = true;
    for (ULONG i = 0; i < count && all; ++i) all = d::IsSignalledFor(HeaderOf(objects[i]), thread);
    if (all) status = d::SatisfyAll(thread, count, objects);
  }
  // A poll, or a due time already past, ends with STATUS_TIMEOUT without queuing anything.
  if (status == STATUS_PENDING && (poll || (due != d::kNever && platform::km::clock::Now() >= due)))
    status = STATUS_TIMEOUT;

  if (status == STATUS_PENDING) {
    for (ULONG i = 0; i < count; ++i) {
      blocks[i].Thread = thread;
      blocks[i].Object = objects[i];
      blocks[i].WaitKey = static_cast<USHORT>(i);
      blocks[i].WaitType = static_cast<UCHAR>(waitType);
      blocks[i].BlockState = 0;
      // Blocks join their objects' lists at the tail, so WakeWaiters serves waiters in arrival
      // order.
      InsertTailList(&HeaderOf(objects[i])->WaitListHead, &blocks[i].WaitListEntry);
    }
    thread->waitBlocks = blocks;
    thread->waitCount = count;
    thread->alertable = alertable != 0;
    thread->waitStatus = STATUS_PENDING;
    thread->waiting = true;
    if (due != d::kNever) {
      thread->timedEntry = d::TimedWaits().emplace(due, thread);
      thread->timed = true;
    }
    // The loop rechecks APCs and the due time after every wake, so wakes that come early or from
    // elsewhere just go round again.
    while (thread->waiting) {
      if (thread->alertable && !thread->apcs.empty()) {
        d::Complete(thread, STATUS_USER_APC);
        break;
      }
      if (due != d::kNever && platform::km::clock::Now() >= due) {
        d::Complete(thread, STATUS_TIMEOUT);
        break;
      }
      // Under a manual clock real time says nothing about due times, so the thread sleeps until
      // notified, for instance by NotifyTimeChanged or ExpireWaits.
      if (due == d::kNever || platform::km::clock::IsManual()) {
        thread->wake.wait(lock);
      } else {
        thread->wake.wait_until(lock, d::RealTimeAt(due));
      }
    }
    status = thread->waitStatus;
    thread->alertable = false;
  }

  if (status == STATUS_USER_APC) {
    // APCs run at PASSIVE_LEVEL outside the lock, oldest first; any queued meanwhile run too.
    while (!thread->apcs.empty()) {
      // Each APC is removed from the queue under the lock before it runs unlocked, so a routine
      // may itself wait or queue more APCs.
      auto routine = std::move(thread->apcs.front());
      thread->apcs.pop_front();
      lock.unlock();
      routine();
      lock.lock();
    }
  }
  return status;
}

// A thread going on from a wait below DISPATCH_LEVEL may write what a device reads: reads that fell due
// happen first. (A poll at DISPATCH_LEVEL may hold spin locks; it goes on as it was.)
void GoingOn() {
  // Due DMA reads run before the thread goes on.
  if (KeGetCurrentIrql() < DISPATCH_LEVEL) platform::km::dma::RunDue();
}

}  // namespace

void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
  std::lock_guard<std::mutex> guard(DispatcherLock());
  InitHeader(&Event->Header, Type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject,
             sizeof(KEVENT), State != 0 ? 1 : 0);
}

// The event is set only when it was clear, so setting an already set event serves no waiters. A
// synchronisation event goes to one waiter, and its state returns to 0 if that waiter takes it.
LONG KeSetEvent(PRKEVENT Event, KPRIORITY, BOOLEAN Wait) {
  if (!platform::km::CheckDispatcherObject(Event, "KeSetEvent")) return 0;
  // Wait TRUE is for PASSIVE_LEVEL only (then it is set as if FALSE); the check also breaks a wait-next
  // still pending.
  if (Wait != 0 && !platform::km::CheckIrqlAtMost(PASSIVE_LEVEL, "KeSetEvent with Wait TRUE")) Wait = 0;
  // This check only reports; the event is set whatever the IRQL.
  if (Wait == 0) platform::km::CheckIrqlAtMost(DISPATCH_LEVEL, "KeSetEvent");
  LONG previous;
  {
    std::lock_guard<std::mutex> guard(DispatcherLock());
    previous = Event->Header.SignalState;
    if (previous == 0) {
      Event->Header.SignalState = 1;
      WakeWaiters(&Event->Header);
    }
    // The event is handed to the dpc_signal_hold and work_item_signal_hold hooks after the state
    // change, the first while the lock is still held.
    platform::km::dpc_signal_hold::detail::Signalled(Event);
  }
  if (platform::km::dpc_signal_hold::detail::pending) platform::km::dpc_signal_hold::detail::HoldIfFree();
  platform::km::work_item_signal_hold::detail::Signalled(Event);
  // The IRQL stays raised until the caller's next wait, as the dispatcher lock would.
  if (Wait != 0) platform::km::BeginWaitNext("KeSetEvent");
  return previous;
}

// Clears the state without touching waiters, and returns the state before the reset.
LONG KeResetEvent(PRKEVENT Event) {
  if (!platform::km::CheckDispatcherObject(Event, "KeResetEvent")) return 0;
  std::lock_guard<std::mutex> guard(DispatcherLock());
  LONG previous = Event->Header.SignalState;
  Event->Header.SignalState = 0;
  return previous;
}

void KeClearEvent(PRKEVENT Event) { KeResetEvent(Event); }

LONG KeReadStateEvent(PRKEVENT Event) {
  if (!platform::km::CheckDispatcherObject(Event, "KeReadStateEvent")) return 0;
  std::lock_guard<std::mutex> guard(DispatcherLock());
  return Event->Header.SignalState;
}

// Bad arguments are reported, then clamped and used: count 5 with limit 3 becomes 3, and limit 0
// becomes 1 with the count clamped to [0, 1].
void KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit) {
  if (Limit <= 0 || Count < 0 || Count > Limit) {
    Stop(StopCode::SemaphoreLimitExceeded,
         "KeInitializeSemaphore with count " + std::to_string(Count) + " and limit " + std::to_string(Limit));
    if (Limit <= 0) Limit = 1;
    Count = Count < 0 ? 0 : (Count > Limit ? Limit : Count);
  }
  std::lock_guard<std::mutex> guard(DispatcherLock());
  InitHeader(&Semaphore->Header, SemaphoreObject, sizeof(KSEMAPHORE), Count);
  Semaphore->Limit = Limit;
}

LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY, LONG Adjustment, BOOLEAN) {
  LONG previous = 0;
  NTSTATUS status = platform::km::TryReleaseSemaphore(Semaphore, Adjustment, &previous);
  if (status == STATUS_SEMAPHORE_LIMIT_EXCEEDED) {
    Stop(StopCode::SemaphoreLimitExceeded,
         "KeReleaseSemaphore of " + Ptr(Semaphore) + " by " + std::to_string(Adjustment) + " at count " +
             std::to_string(previous) + ", limit " + std::to_string(Semaphore->Limit));
  }
  return previous;
}

LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore) {
  if (!platform::km::CheckDispatcherObject(Semaphore, "KeReadStateSemaphore")) return 0;
  std::lock_guard<std::mutex> guard(DispatcherLock());
  return Semaphore->Header.SignalState;
}

// A kernel mutex starts free (state 1) and unowned; ApcDisable 1 marks it for the IRQL check in
// Wait.
void KeInitializeMutex(PRKMUTEX Mutex, ULONG) {
  std::lock_guard<std::mutex> guard(DispatcherLock());
  InitHeader(&Mutex->Header, MutantObject, sizeof(KMUTEX), 1);
  Mutex->MutantListEntry.Flink = Mutex->MutantListEntry.Blink = nullptr;
  Mutex->OwnerThread = nullptr;
  Mutex->Abandoned = FALSE;
  Mutex->ApcDisable = 1;
}

LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN) {
  LONG previous = 0;
  if (platform::km::TryReleaseMutant(Mutex, &previous) == STATUS_MUTANT_NOT_OWNED) {
    Stop(StopCode::MutexNotOwner, "KeReleaseMutex of " + Ptr(Mutex) + " by thread " +
                                      std::to_string(platform::km::ThreadId(KeGetCurrentThread())) +
                                      ", which does not own it");
  }
  return previous;
}

LONG KeReadStateMutex(PRKMUTEX Mutex) {
  if (!platform::km::CheckDispatcherObject(Mutex, "KeReadStateMutex")) return 0;
  std::lock_guard<std::mutex> guard(DispatcherLock());
  return Mutex->Header.SignalState;
}

void KeInitializeMutant(PRKMUTANT Mutant, BOOLEAN InitialOwner) {
  KTHREAD* owner = InitialOwner != 0 ? platform::km::detail::CurrentThread() : nullptr;
  std::lock_guard<std::mutex> guard(DispatcherLock());
  // With InitialOwner the creating thread owns it from the start at state 0 and is recorded as its
  // owner.
  InitHeader(&Mutant->Header, MutantObject, sizeof(KMUTANT), owner != nullptr ? 0 : 1);
  Mutant->MutantListEntry.Flink = Mutant->MutantListEntry.Blink = nullptr;
  Mutant->OwnerThread = owner;
  Mutant->Abandoned = FALSE;
  Mutant->ApcDisable = 0;
  if (owner != nullptr) InsertTailList(&owner->ownedMutants, &Mutant->MutantListEntry);
}

// Abandoned TRUE force-releases the mutant whoever owns it and returns the state from before; an
// unowned mutant is left unchanged.
LONG KeReleaseMutant(PRKMUTANT Mutant, KPRIORITY, BOOLEAN Abandoned, BOOLEAN) {
  if (Abandoned != 0) {
    if (!platform::km::CheckDispatcherObject(Mutant, "KeReleaseMutant")) return 0;
    std::lock_guard<std::mutex> guard(DispatcherLock());
    LONG previous = Mutant->Header.SignalState;
    platform::km::detail::AbandonMutantLocked(Mutant);
    return previous;
  }
  LONG previous = 0;
  if (platform::km::TryReleaseMutant(Mutant, &previous) == STATUS_MUTANT_NOT_OWNED) {
    Stop(StopCode::MutexNotOwner, "KeReleaseMutant of " + Ptr(Mutant) + " by a thread that does not own it");
  }
  return previous;
}

// State 1 means free, 0 held once, and a negative value held recursively.
LONG KeReadStateMutant(PRKMUTANT Mutant) { return KeReadStateMutex(Mutant); }

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN Alertable,
                               PLARGE_INTEGER Timeout) {
  // Ends the raised IRQL left by a KeSetEvent with Wait TRUE before this thread waits.
  platform::km::EndWaitNext();
  PVOID objects[1] = {Object};
  const NTSTATUS status = Wait(1, objects, WaitAny, Alertable, Timeout, nullptr, "KeWaitForSingleObject");
  GoingOn();
  return status;
}

NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON,
                                  KPROCESSOR_MODE, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray) {
  platform::km::EndWaitNext();
  if (Count == 0) {
    Stop(StopCode::TooManyWaitObjects, "KeWaitForMultipleObjects on no objects");
    return STATUS_INVALID_PARAMETER;
  }
  const NTSTATUS status =
      Wait(Count, Object, WaitType, Alertable, Timeout, WaitBlockArray, "KeWaitForMultipleObjects");
  GoingOn();
  return status;
}

// With no objects, only the time-out or an APC can end the wait; a null interval becomes zero,
// which is a poll that returns at once. The time-out is mapped to STATUS_SUCCESS.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN Alertable, PLARGE_INTEGER Interval) {
  LARGE_INTEGER zero{};
  NTSTATUS status = Wait(0, nullptr, WaitAny, Alertable, Interval != nullptr ? Interval : &zero, nullptr,
                         "KeDelayExecutionThread");
  GoingOn();
  return status == STATUS_TIMEOUT ? STATUS_SUCCESS : status;
}

PKTHREAD KeGetCurrentThread() { return platform::km::detail::CurrentThread(); }

KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority) {
  std::lock_guard<std::mutex> guard(DispatcherLock());
  KPRIORITY previous = Thread->priority;
  Thread->priority = Priority;
  return previous;
}

KPRIORITY KeQueryPriorityThread(PKTHREAD Thread) {
  std::lock_guard<std::mutex> guard(DispatcherLock());
  return Thread->priority;
}

namespace platform::km {

// Refuses a terminated thread. An alertable thread that is waiting is woken with STATUS_USER_APC,
// and its Wait then runs the queue.
bool QueueApc(PKTHREAD thread, std::function<void()> routine) {
  std::lock_guard<std::mutex> guard(DispatcherLock());
  if (thread->terminated) return false;
  thread->apcs.push_back(std::move(routine));
  if (thread->waiting && thread->alertable) detail::Complete(thread, STATUS_USER_APC);
  return true;
}

std::size_t PendingApcs(PKTHREAD thread) {
  std::lock_guard<std::mutex> guard(DispatcherLock());
  return thread->apcs.size();
}

// Only the owning thread may release; any other caller gets STATUS_MUTANT_NOT_OWNED with the
// current state and changes nothing.
NTSTATUS TryReleaseMutant(PKMUTANT mutant, LONG* previous) {
  if (!CheckDispatcherObject(mutant, "mutant release")) return STATUS_INVALID_PARAMETER;
  KTHREAD* self = detail::CurrentThread();
  std::lock_guard<std::mutex> guard(DispatcherLock());
  if (mutant->OwnerThread != self) {
    if (previous != nullptr) *previous = mutant->Header.SignalState;
    return STATUS_MUTANT_NOT_OWNED;
  }
  LONG was = ReleaseOwned(mutant);
  if (previous != nullptr) *previous = was;
  return STATUS_SUCCESS;
}

NTSTATUS TryReleaseSemaphore(PKSEMAPHORE semaphore, LONG adjustment, LONG* previous) {
  if (!CheckDispatcherObject(semaphore, "semaphore release")) return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::mutex> guard(DispatcherLock());
  LONG count = semaphore->Header.SignalState;
  if (previous != nullptr) *previous = count;
  // The count may not go past Limit: with limit 3 and count 2 an adjustment of 2 fails, and zero
  // or negative adjustments fail too, leaving the count as it was.
  if (adjustment <= 0 || adjustment > semaphore->Limit - count) return STATUS_SEMAPHORE_LIMIT_EXCEEDED;
  semaphore->Header.SignalState = count + adjustment;
  // Waiters are served only when the count rises from zero.
  if (count == 0) WakeWaiters(&semaphore->Header);
  return STATUS_SUCCESS;
}

void AbandonMutant(PKMUTANT mutant) {
  if (!CheckDispatcherObject(mutant, "AbandonMutant")) return;
  std::lock_guard<std::mutex> guard(DispatcherLock());
  detail::AbandonMutantLocked(mutant);
}

// Each AbandonMutantLocked unlinks the mutant at the head of the list, so the loop ends once the
// thread owns none.
void AbandonOwnedMutants(PKTHREAD thread) {
  std::lock_guard<std::mutex> guard(DispatcherLock());
  while (!IsListEmpty(&thread->ownedMutants)) {
    detail::AbandonMutantLocked(CONTAINING_RECORD(thread->ownedMutants.Flink, KMUTANT, MutantListEntry));
  }
}

bool ThreadWaiting(PKTHREAD thread) {
  std::lock_guard<std::mutex> guard(DispatcherLock());
  return thread->waiting;
}

bool ThreadTerminated(PKTHREAD thread) {
  std::lock_guard<std::mutex> guard(DispatcherLock());
  return thread->terminated;
}

NTSTATUS ThreadExitStatus(PKTHREAD thread) {
  std::lock_guard<std::mutex> guard(DispatcherLock());
  return thread->terminated ? thread->exitStatus : STATUS_PENDING;
}

ULONG_PTR ThreadId(PKTHREAD thread) { return thread->id; }

// Runs without the dispatcher lock; freed memory, a missing mark or an out-of-range type is
// reported and the caller is told to give up.
bool CheckDispatcherObject(const void* object, const char* what) {
  if (!pool::CheckNotFreed(object, sizeof(DISPATCHER_HEADER), what)) return false;
  auto* h = static_cast<const DISPATCHER_HEADER*>(object);
  // Only fields that nothing but initialisation writes: this runs outside the dispatcher lock.
  bool ok = h != nullptr && h->Reserved1 == detail::kInitialisedMark && h->Type <= TimerSynchronizationObject;
  if (!ok) {
    verifier::Stop(verifier::StopCode::UninitializedObject,
                   std::string(what) + " on " + Ptr(object) + ", which is no initialised dispatcher object");
  }
  return ok;
}

}  // namespace platform::km
