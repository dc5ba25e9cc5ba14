// System threads. PsTerminateSystemThread throws a private exception that the thread's base catches, so
// the thread ends there whatever frames lie between (drivers built without exceptions included).
#include "platform/km/system_thread.h"

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/km/irql.h"
#include "platform/km/kernel_lock.h"
#include "platform/km/module_owner.h"
#include "platform/km/thread_record.h"
#include "platform/km/verifier.h"

namespace {

// Thrown only by PsTerminateSystemThread and caught only in ThreadBase, carrying the exit status
// across whatever driver frames lie between.
struct ThreadTermination {
  NTSTATUS status;
};

// Injected creation failures, set by FailCreations: `count` creations still to fail and the status
// they report.
struct CreationFailures {
  std::mutex lock;
  ULONG count = 0;
  NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
};

CreationFailures& F() {
  static auto* failures = new CreationFailures;
  return *failures;
}

// Raised in StartThread before the thread exists and lowered in ThreadBase once the routine ended,
// so it counts system threads whose routine is still running.
std::atomic<std::size_t> gRunningSystemThreads{0};

// System threads from their creation until their routine ended, for the checks at a driver's unload.
struct Running {
  std::mutex lock;
  std::set<KTHREAD*> threads;
};

Running& R() {
  static auto* running = new Running;  // never destroyed: threads may end during exit
  return *running;
}

// One armed start delay; `ticks` 0 means disarmed and `routine` is then null.
struct StartDelay {
  std::mutex lock;
  PKSTART_ROUTINE routine = nullptr;
  LONGLONG ticks = 0;
};

StartDelay& D() {
  static auto* delay = new StartDelay;
  return *delay;
}

// Consumes the delay only for the armed routine: after DelayNextStart(A, 500), a creation with B
// gets 0 and leaves it armed, and the next with A gets 500 and disarms it.
LONGLONG TakeStartDelay(PKSTART_ROUTINE routine) {
  StartDelay& d = D();
  std::lock_guard<std::mutex> guard(d.lock);
  if (d.ticks == 0 || d.routine != routine) return 0;
  const LONGLONG ticks = d.ticks;
  d.ticks = 0;
  d.routine = nullptr;
  return ticks;
}

// Each call uses up one failure: after FailCreations(2, s), two calls return true with `s`, the
// third returns false.
bool TakeInjectedFailure(NTSTATUS* status) {
  CreationFailures& f = F();
  std::lock_guard<std::mutex> guard(f.lock);
  if (f.count == 0) return false;
  --f.count;
  *status = f.status;
  return true;
}

// Takes over the record and the reference NewThreadRecord made for the thread; only
// ThreadTermination is caught here.
void ThreadBase(KTHREAD* thread, std::function<void()> body) {
  platform::km::detail::AdoptThreadRecord(thread);
  NTSTATUS status = STATUS_SUCCESS;
  try {
    body();
  } catch (const ThreadTermination& termination) {
    status = termination.status;
  }
  // The IRQL is put back to PASSIVE_LEVEL so EndThread and the thread's end run at passive
  // whatever the body left behind.
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
    platform::verifier::Stop(
        platform::verifier::StopCode::IrqlNotLessOrEqual,
        "thread " + std::to_string(thread->id) + " ended at IRQL " + std::to_string(KeGetCurrentIrql()));
    platform::km::SetCurrentIrql(PASSIVE_LEVEL);
  }
  // Dropped from the running set before EndThread signals, so a waiter woken by the thread's end
  // already sees it gone.
  if (thread->system) {
    gRunningSystemThreads.fetch_sub(1);
    std::lock_guard<std::mutex> guard(R().lock);
    R().threads.erase(thread);
  }
  // Signal now, not at thread-local teardown, so a waiter sees the thread end as soon as its routine did.
  {
    std::lock_guard<std::mutex> guard(platform::km::detail::DispatcherLock());
    // A status set by SetExitStatus (no longer STATUS_PENDING) wins over both success and the
    // PsTerminateSystemThread status; it is read under the lock SetExitStatus writes it under.
    if (thread->exitStatus != STATUS_PENDING) status = thread->exitStatus;
  }
  // Signals the thread object now; the thread-local holder's later EndThread finds it terminated
  // and only drops the reference.
  platform::km::detail::EndThread(thread, status);
}

PKTHREAD StartThread(std::function<void()> body, bool systemThread, const void* ownerModule,
                     const void* startRoutine) {
  NTSTATUS failure = STATUS_SUCCESS;
  // An injected failure makes no record at all, so nothing needs undoing.
  if (TakeInjectedFailure(&failure)) return nullptr;
  KTHREAD* thread = platform::km::detail::NewThreadRecord(systemThread);  // this reference goes to the thread
  ObfReferenceObject(thread);                                             // and this one to the caller
  thread->ownerModule = ownerModule;
  thread->startRoutine = startRoutine;
  if (systemThread) {
    gRunningSystemThreads.fetch_add(1);
    std::lock_guard<std::mutex> guard(R().lock);
    R().threads.insert(thread);
  }
  // Detached: callers wait on the thread object, never join.
  std::thread(ThreadBase, thread, std::move(body)).detach();
  return thread;
}

}  // namespace

namespace platform::km::threads {

PKTHREAD Start(std::function<void()> body, bool systemThread) {
  return StartThread(std::move(body), systemThread, nullptr, nullptr);
}

// Only threads started by PsCreateSystemThread carry an owner module; Start leaves it null, so
// they never match a loaded module's base.
std::vector<RunningThread> RunningStartedBy(const void* addressInModule) {
  const void* base = detail::ModuleOf(addressInModule).base;
  std::vector<RunningThread> found;
  if (base == nullptr) return found;
  std::lock_guard<std::mutex> guard(R().lock);
  for (KTHREAD* t : R().threads)
    if (t->ownerModule == base) found.push_back({t->id, t->startRoutine});
  return found;
}

std::thread StartKnown(std::function<void()> body, PKTHREAD* record) {
  KTHREAD* thread = detail::NewThreadRecord(false);  // its reference goes to the thread's holder
  if (record != nullptr) {
    ObfReferenceObject(thread);
    *record = thread;
  }
  // If the std::thread cannot be made, the record is ended and both references (the thread's and
  // the caller's) are dropped before the exception goes on.
  try {
    return std::thread([thread, body = std::move(body)] {
      detail::AdoptThreadRecord(thread);
      body();
    });
  } catch (...) {
    detail::EndThread(thread, STATUS_UNSUCCESSFUL);
    ObfDereferenceObject(thread);
    if (record != nullptr) {
      ObfDereferenceObject(thread);
      *record = nullptr;
    }
    throw;
  }
}

void SetExitStatus(NTSTATUS status) {
  KTHREAD* thread = detail::CurrentThread();
  std::lock_guard<std::mutex> guard(detail::DispatcherLock());
  thread->exitStatus = status;
}

// A zero `ticks` also clears the routine, leaving nothing armed.
void DelayNextStart(PKSTART_ROUTINE routine, LONGLONG ticks) {
  StartDelay& d = D();
  std::lock_guard<std::mutex> guard(d.lock);
  d.routine = ticks != 0 ? routine : nullptr;
  d.ticks = ticks;
}

// Replaces any failures still pending rather than adding to them.
void FailCreations(ULONG count, NTSTATUS status) {
  CreationFailures& f = F();
  std::lock_guard<std::mutex> guard(f.lock);
  f.count = count;
  f.status = status;
}

std::size_t RunningSystemThreads() { return gRunningSystemThreads.load(); }

}  // namespace platform::km::threads

NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG, POBJECT_ATTRIBUTES, HANDLE, PCLIENT_ID ClientId,
                              PKSTART_ROUTINE StartRoutine, PVOID StartContext) {
  if (!platform::km::CheckIrqlAtMost(PASSIVE_LEVEL, "PsCreateSystemThread"))
    return STATUS_INVALID_DEVICE_STATE;
  NTSTATUS failure = STATUS_SUCCESS;
  // The injected status is returned as is here; StartThread's own check then finds the count
  // already used.
  if (TakeInjectedFailure(&failure)) return failure;
  const LONGLONG delay = TakeStartDelay(StartRoutine);
  PKTHREAD thread = StartThread(
      [StartRoutine, StartContext, delay] {
        if (delay > 0) {
          LARGE_INTEGER wait;
          // A negative interval is relative: 500 ticks becomes -500.
          wait.QuadPart = -delay;
          KeDelayExecutionThread(KernelMode, FALSE, &wait);
        }
        StartRoutine(StartContext);
      },
      true,
                                platform::km::detail::CallingModule(), reinterpret_cast<const void*>(StartRoutine));
  if (thread == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  *ThreadHandle = platform::km::handles::Insert(thread, *PsThreadType);
  if (ClientId != nullptr) {
    ClientId->UniqueProcess = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(4));  // the System process
    // Ids times 4, as PsGetCurrentThreadId gives them: record 3 reports 12.
    ClientId->UniqueThread = reinterpret_cast<HANDLE>(platform::km::ThreadId(thread) * 4);
  }
  ObfDereferenceObject(thread);  // the handle holds it now
  return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus) {
  KTHREAD* thread = platform::km::detail::CurrentThread();
  if (!thread->system) {
    platform::verifier::Stop(platform::verifier::StopCode::ThreadTerminateMisuse,
                             "PsTerminateSystemThread called on a thread that is no system thread");
    return STATUS_INVALID_PARAMETER;
  }
  // IRQL is reset before the throw so ThreadBase does not report the same fault again.
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
    platform::verifier::Stop(platform::verifier::StopCode::IrqlNotLessOrEqual,
                             "PsTerminateSystemThread above PASSIVE_LEVEL");
    platform::km::SetCurrentIrql(PASSIVE_LEVEL);
  }
  throw ThreadTermination{ExitStatus};
}

PETHREAD PsGetCurrentThread() { return platform::km::detail::CurrentThread(); }

HANDLE PsGetCurrentThreadId() {
  return reinterpret_cast<HANDLE>(platform::km::ThreadId(platform::km::detail::CurrentThread()) * 4);
}

// `system` is set only for threads created with systemThread true.
BOOLEAN PsIsSystemThread(PETHREAD Thread) { return static_cast<BOOLEAN>(Thread->system); }
