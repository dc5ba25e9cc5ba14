// The machine's verifier: every kernel-rule violation the stand-in can see ends in Stop(). By default a stop
// prints a report and aborts, as a bug check would; tests capture stops to check the verifier itself, and
// the gtest helper (verifier_gtest.h) turns an unexpected stop into a test failure.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace platform::verifier {

enum class StopCode : unsigned {
  IrqlNotGreaterOrEqual,     // KeRaiseIrql to a lower level
  IrqlNotLessOrEqual,        // KeLowerIrql to a higher level, or a routine called above its maximum level
  DpcIrqlMismatch,           // a DPC routine returned at another IRQL than DISPATCH_LEVEL
  WaitAtDispatch,            // a wait that may block at DISPATCH_LEVEL or above
  SpinLockRecursive,         // a spin lock acquired again by its owner
  SpinLockNotOwner,          // a spin lock released by a thread that does not hold it
  SpinLockIrql,              // an ...AtDpcLevel form called below DISPATCH_LEVEL
  SemaphoreLimitExceeded,    // KeReleaseSemaphore past the limit
  MutexNotOwner,             // KeReleaseMutex by a thread that does not own it
  MutexIrql,                 // a kernel mutex waited for above APC_LEVEL
  MutexHeldAtThreadExit,     // a thread ended holding a kernel mutex
  PoolDoubleFree,            // a pool block freed twice
  PoolBadPointer,            // a free of something that is not a pool block
  PoolTagMismatch,           // ExFreePoolWithTag with another non-zero tag than the block's
  PoolCorruption,            // the guard around a pool block was overwritten
  PoolIrql,                  // paged pool above APC_LEVEL, or any pool above DISPATCH_LEVEL
  PoolZeroSize,              // a request for zero bytes
  PoolLeak,                  // blocks still owned by a driver when it unloads
  PoolFreeActiveTimer,       // freed memory holds a timer still set
  PoolFreeQueuedDpc,         // freed memory holds a DPC still queued
  ListCorruption,            // a doubly linked list entry whose neighbours do not point back
  UninitializedObject,       // a dispatcher object used before its KeInitialize call
  TooManyWaitObjects,        // a multiple wait beyond the thread's blocks without a wait block array
  ObjectReferenceUnderflow,  // ObDereferenceObject on an object without references
  BadObject,                 // an object the object manager does not know
  BadHandle,                 // ZwClose of a handle that is not open
  ThreadTerminateMisuse,     // PsTerminateSystemThread outside a system thread
  LookasideMisuse,           // a lookaside list used after delete, or freed into the wrong list
  IrpDoubleCompletion,       // an IRP completed twice
  IrpCancelRoutineSet,       // an IRP completed with its cancel routine still set
  IrpOutstandingAtUnload,    // an IRP of a driver still outstanding when it unloads
  TraceRegistrationLeak,     // a trace provider still registered when its driver unloads
  HandleLeak,                // a handle still open when its owner ends (a driver unloads, a process exits)
  TimerSetAtUnload,          // a timer set by a driver still set when it unloads
  ThreadRunningAtUnload,     // a system thread started by a driver still running when it unloads
  TimerResolutionAtUnload,   // an ExSetTimerResolution request a driver never cleared before unloading
  DpcHoldsSpinLock,          // a DPC routine returned with a spin lock still held
  CriticalSectionNotOwner,   // LeaveCriticalSection by a thread that does not own the section
  IrpMisuse,                 // any other I/O-manager rule broken (the text says which)
  WaitNextNotFollowed,       // KeSetEvent(..., Wait=TRUE) not followed at once by a wait
  DeviceDeleted,             // a request sent to a device object after IoDeleteDevice
  UseAfterFree,              // freed pool, a freed MDL or a freed device object handed to a routine
  Other,
  Count_
};

// Stop names, indexed by StopCode: the names a report prints.
inline constexpr const char* kStopNames[] = {"IRQL_NOT_GREATER_OR_EQUAL",
                                             "IRQL_NOT_LESS_OR_EQUAL",
                                             "DPC_IRQL_MISMATCH",
                                             "WAIT_AT_DISPATCH_LEVEL",
                                             "SPIN_LOCK_ALREADY_OWNED",
                                             "SPIN_LOCK_NOT_OWNED",
                                             "SPIN_LOCK_IRQL",
                                             "SEMAPHORE_LIMIT_EXCEEDED",
                                             "MUTEX_NOT_OWNED",
                                             "MUTEX_WAIT_ABOVE_APC",
                                             "THREAD_TERMINATE_HELD_MUTEX",
                                             "POOL_DOUBLE_FREE",
                                             "POOL_BAD_POINTER",
                                             "POOL_TAG_MISMATCH",
                                             "POOL_CORRUPTION",
                                             "POOL_IRQL",
                                             "POOL_ZERO_SIZE",
                                             "POOL_LEAK_AT_UNLOAD",
                                             "POOL_FREE_ACTIVE_TIMER",
                                             "POOL_FREE_QUEUED_DPC",
                                             "LIST_ENTRY_CORRUPTED",
                                             "UNINITIALIZED_DISPATCHER_OBJECT",
                                             "TOO_MANY_WAIT_OBJECTS",
                                             "OBJECT_REFERENCE_UNDERFLOW",
                                             "BAD_OBJECT",
                                             "INVALID_KERNEL_HANDLE",
                                             "THREAD_TERMINATE_MISUSE",
                                             "LOOKASIDE_MISUSE",
                                             "IRP_COMPLETED_TWICE",
                                             "IRP_CANCEL_ROUTINE_SET",
                                             "IRP_OUTSTANDING_AT_UNLOAD",
                                             "TRACE_REGISTRATION_LEAK",
                                             "HANDLE_LEAK",
                                             "TIMER_SET_AT_UNLOAD",
                                             "SYSTEM_THREAD_RUNNING_AT_UNLOAD",
                                             "TIMER_RESOLUTION_NOT_CLEARED",
                                             "DPC_RETURNED_HOLDING_SPIN_LOCK",
                                             "CRITICAL_SECTION_NOT_OWNED",
                                             "IRP_MISUSE",
                                             "WAIT_NEXT_NOT_FOLLOWED_BY_WAIT",
                                             "IO_CALL_DRIVER_DELETED_DEVICE",
                                             "USE_AFTER_FREE",
                                             "VERIFIER_STOP"};
static_assert(std::size(kStopNames) == static_cast<std::size_t>(StopCode::Count_));

inline const char* StopName(StopCode code) {
  auto i = static_cast<std::size_t>(code);
  return i < std::size(kStopNames) ? kStopNames[i] : "VERIFIER_STOP";
}

struct StopRecord {
  StopCode code;
  std::string text;
};

// Reports a violation. Returns only when a capture or a handler took it; the caller then carries on as
// safely as it can (the faulty request is refused or ignored).
void Stop(StopCode code, const std::string& text);

// Records every stop while alive, instead of the default action. Nested captures: the innermost records.
// Stops raised on any thread (DPC threads, timer thread) are captured.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  std::vector<StopRecord> Stops() const;
  std::size_t Count(StopCode code) const;
  bool Empty() const;
  void Clear();

 private:
  friend void Stop(StopCode, const std::string&);
  void Record(StopRecord record);
  struct State;
  State* state_;
};

// Replaces the default action (report and abort) for stops no capture takes; an empty function restores
// it. The gtest helper installs one that fails the running test.
using Handler = std::function<void(const StopRecord&)>;
void SetHandler(Handler handler);

// Writes the report the default action prints (name, text, call stack) to stderr.
void PrintReport(const StopRecord& record);

// The calling thread's stack, one frame a line as "module!function+0xoffset", innermost first, without
// the frames of this function and the `skip` callers above it.
std::string CallStack(int skip = 0);

// Memory the kernel stand-in holds back after a free (pool blocks, device objects) is poisoned, so under
// AddressSanitizer a driver's own access to it ends in the sanitizer's report. Each describer names what
// an address belonged to (empty when not its memory); that report is then preceded by a verifier report
// USE_AFTER_FREE with the name. Without the sanitizer describers are kept but never asked.
using FreedMemoryDescriber = std::string (*)(const void* address);
void AddFreedMemoryDescriber(FreedMemoryDescriber describe);

// Every stop since start (or since ResetTotal), captured or not: lets a run end with "verifier clean".
std::size_t TotalStops();
void ResetTotal();

}  // namespace platform::verifier
