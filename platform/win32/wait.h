// Waiting on handles: the Win32 waits are the kernel's wait on the objects' dispatcher objects. Wait-any
// reports the lowest signalled index; a mutex left by an ended owner is reported as WAIT_ABANDONED_0 + index
// and is owned by the waiter from then on; alertable waits run the thread's queued APCs.
#pragma once

#include "platform/km/dispatcher.h"
#include "platform/win32/win_types.h"

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);
DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds,
                               BOOL alertable);
DWORD SignalObjectAndWait(HANDLE toSignal, HANDLE toWaitOn, DWORD milliseconds, BOOL alertable);
void Sleep(DWORD milliseconds);
DWORD SleepEx(DWORD milliseconds, BOOL alertable);

using PAPCFUNC = void (*)(ULONG_PTR);
DWORD QueueUserAPC(PAPCFUNC routine, HANDLE thread, ULONG_PTR data);

namespace platform::win32 {

// The kernel wait behind every Win32 wait of the calling thread: STATUS_WAIT_0 + i,
// STATUS_ABANDONED_WAIT_0 + i, STATUS_TIMEOUT or STATUS_USER_APC. A thread whose process ends while it
// waits never returns from here. Other stand-in layers (overlapped I/O, message queues) wait through it.
NTSTATUS WaitDispatcherObjects(ULONG count, void* const* objects, bool waitAll, DWORD milliseconds,
                               bool alertable);

}  // namespace platform::win32
