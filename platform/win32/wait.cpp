/*
 * Turns Win32 waits and sleeps into kernel waits on dispatcher objects. WaitForMultipleObjectsEx
 * resolves each handle to its dispatcher object, holds a reference to each for the whole wait,
 * calls WaitDispatcherObjects and maps the kernel status to a WAIT_ code, noting mutex ownership
 * when one is acquired. WaitDispatcherObjects adds the caller's stop object to wait-any waits that
 * have room for it; other waits run in short slices and look for a stop between them.
 */
#include "platform/win32/wait.h"

#include <algorithm>
#include <vector>

#include "platform/km/clock.h"
#include "platform/win32/last_error.h"
#include "platform/win32/objects.h"
#include "platform/win32/process.h"
#include "platform/win32/sync.h"

namespace platform::win32 {

namespace {

// A negative value asks the kernel wait for a relative timeout; 20 ms becomes -20 ×
// kTicksPerMillisecond ticks.
LARGE_INTEGER RelativeTimeout(DWORD milliseconds) {
  LARGE_INTEGER t;
  t.QuadPart = -static_cast<LONGLONG>(milliseconds) * platform::km::clock::kTicksPerMillisecond;
  return t;
}

// How often a wait-all looks whether its thread must stop (the stop object cannot join a wait-all).
constexpr DWORD kWaitAllSliceMs = 20;

}  // namespace

NTSTATUS WaitDispatcherObjects(ULONG count, void* const* objects, bool waitAll, DWORD milliseconds,
                               bool alertable) {
  // Checked before blocking so a thread already asked to stop does not begin a new wait.
  StopCurrentThreadIfRequested();
  auto self = CurrentThreadObject();
  KWAIT_BLOCK blocks[MAXIMUM_WAIT_OBJECTS + 1];
  std::vector<void*> list(objects, objects + count);
  LARGE_INTEGER timeout = RelativeTimeout(milliseconds);
  PLARGE_INTEGER timeoutArg = milliseconds == INFINITE ? nullptr : &timeout;
  // The stop object fits only when fewer than MAXIMUM_WAIT_OBJECTS objects are given. With count
  // 0, as from SleepEx, the list holds just the stop object.
  if (!waitAll && count < MAXIMUM_WAIT_OBJECTS) {
    // The thread's stop object comes last, so any signalled object wins over it.
    list.push_back(self->StopObject());
    NTSTATUS status =
        KeWaitForMultipleObjects(static_cast<ULONG>(list.size()), list.data(), WaitAny, UserRequest, UserMode,
                                 alertable ? TRUE : FALSE, timeoutArg, blocks);
    // Index count is the stop object: with three objects, STATUS_WAIT_0 + 3 means a stop was
    // requested rather than an object signalled.
    if (status == STATUS_WAIT_0 + static_cast<NTSTATUS>(count)) StopCurrentThreadIfRequested();
    return status;
  }
  const LONGLONG due =
      milliseconds == INFINITE
          ? 0
          : platform::km::clock::Now() + LONGLONG{milliseconds} * platform::km::clock::kTicksPerMillisecond;
  for (;;) {
    DWORD slice = kWaitAllSliceMs;
    if (milliseconds != INFINITE) {
      LONGLONG left = due - platform::km::clock::Now();
      // Remaining ticks round up to whole milliseconds, capped at the slice: 2.5 ms left gives a 3
      // ms slice, never a 0 ms poll while time remains.
      slice = left <= 0 ? 0
                        : static_cast<DWORD>(std::min<LONGLONG>(
                              kWaitAllSliceMs, (left + platform::km::clock::kTicksPerMillisecond - 1) /
                                                   platform::km::clock::kTicksPerMillisecond));
    }
    LARGE_INTEGER part = RelativeTimeout(slice);
    NTSTATUS status = KeWaitForMultipleObjects(count, list.data(), waitAll ? WaitAll : WaitAny, UserRequest,
                                               UserMode, alertable ? TRUE : FALSE, &part, blocks);
    // A signal, abandonment or APC ends the wait; only a slice timeout loops.
    if (status != STATUS_TIMEOUT) return status;
    StopCurrentThreadIfRequested();
    // With INFINITE the loop ends only through a non-timeout status or a stop.
    if (milliseconds != INFINITE && platform::km::clock::Now() >= due) return STATUS_TIMEOUT;
  }
}

}  // namespace platform::win32

using namespace platform::win32;

DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds,
                               BOOL alertable) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  // refs keeps every object referenced until return, so its dispatcher object outlives the wait.
  std::vector<ObjectRef> refs;
  std::vector<void*> objects;
  for (DWORD i = 0; i < count; ++i) {
    ObjectRef object = ReferenceHandle(handles[i], ObjectType::Other, SYNCHRONIZE);
    if (!object) return WAIT_FAILED;
    void* dispatcher = object->WaitObject();
    if (dispatcher == nullptr) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    // Wait-all rejects the same dispatcher object twice, even through two different handles;
    // wait-any accepts duplicates.
    if (waitAll && std::find(objects.begin(), objects.end(), dispatcher) != objects.end()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return WAIT_FAILED;
    }
    refs.push_back(std::move(object));
    objects.push_back(dispatcher);
  }
  NTSTATUS status = WaitDispatcherObjects(count, objects.data(), waitAll != 0, milliseconds, alertable != 0);
  // A wait-all acquires every object at once, so each mutex among them is noted as owned; a
  // wait-any notes only the one at the reported index.
  auto acquired = [&](DWORD index) {
    if (waitAll) {
      for (auto& r : refs)
        if (IsMutexObject(*r)) NoteMutexAcquired(r);
    } else if (IsMutexObject(*refs[index])) {
      NoteMutexAcquired(refs[index]);
    }
  };
  // The kernel index maps straight through: STATUS_WAIT_0 + 2 becomes WAIT_OBJECT_0 + 2.
  if (status >= STATUS_WAIT_0 && status < STATUS_WAIT_0 + static_cast<NTSTATUS>(count)) {
    acquired(static_cast<DWORD>(status - STATUS_WAIT_0));
    return WAIT_OBJECT_0 + static_cast<DWORD>(status - STATUS_WAIT_0);
  }
  if (status >= STATUS_ABANDONED_WAIT_0 && status < STATUS_ABANDONED_WAIT_0 + static_cast<NTSTATUS>(count)) {
    acquired(static_cast<DWORD>(status - STATUS_ABANDONED_WAIT_0));
    return WAIT_ABANDONED_0 + static_cast<DWORD>(status - STATUS_ABANDONED_WAIT_0);
  }
  if (status == STATUS_TIMEOUT) return WAIT_TIMEOUT;
  if (status == STATUS_USER_APC) return WAIT_IO_COMPLETION;
  SetLastError(ERROR_INVALID_HANDLE);
  return WAIT_FAILED;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  return WaitForMultipleObjectsEx(count, handles, waitAll, milliseconds, FALSE);
}

DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable) {
  return WaitForMultipleObjectsEx(1, &handle, FALSE, milliseconds, alertable);
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  return WaitForMultipleObjectsEx(1, &handle, FALSE, milliseconds, FALSE);
}

DWORD SignalObjectAndWait(HANDLE toSignal, HANDLE toWaitOn, DWORD milliseconds, BOOL alertable) {
  // Referenced with no access right, only to read the object's type before choosing the signalling
  // call.
  ObjectRef object = ReferenceHandle(toSignal, ObjectType::Other, 0);
  if (!object) return WAIT_FAILED;
  BOOL ok = FALSE;
  switch (object->Type()) {
    case ObjectType::Event:
      ok = SetEvent(toSignal);
      break;
    case ObjectType::Mutex:
      ok = ReleaseMutex(toSignal);
      break;
    case ObjectType::Semaphore:
      ok = ReleaseSemaphore(toSignal, 1, nullptr);
      break;
    // Other object types leave ok FALSE, so the call fails without waiting.
    default:
      SetLastError(ERROR_INVALID_HANDLE);
  }
  if (!ok) return WAIT_FAILED;
  return WaitForSingleObjectEx(toWaitOn, milliseconds, alertable);
}

DWORD SleepEx(DWORD milliseconds, BOOL alertable) {
  // Only the thread's stop object and APCs can end the sleep early.
  NTSTATUS status = WaitDispatcherObjects(0, nullptr, false, milliseconds, alertable != 0);
  // A timeout and a stop both report 0; only an APC is told apart.
  return status == STATUS_USER_APC ? WAIT_IO_COMPLETION : 0;
}

void Sleep(DWORD milliseconds) { SleepEx(milliseconds, FALSE); }

DWORD QueueUserAPC(PAPCFUNC routine, HANDLE thread, ULONG_PTR data) {
  auto t = std::static_pointer_cast<Thread>(ReferenceHandle(thread, ObjectType::Thread, 0x0010));
  if (!t || routine == nullptr) return 0;
  auto* k = static_cast<PKTHREAD>(t->KernelThread());
  // An ended thread, one without a kernel thread, or a refused kernel APC fails with
  // ERROR_INVALID_HANDLE.
  if (k == nullptr || t->Ended() || !platform::km::QueueApc(k, [routine, data] { routine(data); })) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return 1;
}
