/*
 * Starts a system thread and keeps a referenced pointer to its object instead of its handle, so
 * the thread can later be waited on and released with WaitReferencedThread.
 */
#include "drivers/iso/thread_ref.h"

#include "drivers/common/driver_trace.h"

namespace drivers::iso {

NTSTATUS StartReferencedThread(PKSTART_ROUTINE routine, PVOID context, PKEVENT stop, PKTHREAD* thread) {
  *thread = nullptr;
  HANDLE handle = nullptr;
  NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine, context);
  if (!NT_SUCCESS(status)) return status;
  PVOID object = nullptr;
  status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &object, nullptr);
  if (!NT_SUCCESS(status)) {
    // The thread is already running with `context`, so it is told to stop and waited for by its
    // handle before the failure is returned.
    KeSetEvent(stop, IO_NO_INCREMENT, FALSE);
    DriverTrace(TRACE_LEVEL_ERROR, "thread object not referenced 0x%08x", status);
    ZwWaitForSingleObject(handle, FALSE, nullptr);
    ZwClose(handle);
    return status;
  }
  ZwClose(handle);
  *thread = static_cast<PKTHREAD>(object);
  return STATUS_SUCCESS;
}

void WaitReferencedThread(PKTHREAD thread) {
  if (thread == nullptr) return;
  KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
  ObDereferenceObject(thread);
}

}  // namespace drivers::iso
