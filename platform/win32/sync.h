// Events, mutexes and semaphores, named or not. Each is a kernel dispatcher object (a Win32 event is a
// kernel event, a Win32 mutex a kernel mutant): ownership of a mutex is per thread and recursive, and a
// mutex whose owner ended is abandoned. Creating an existing named object opens it and reports
// ERROR_ALREADY_EXISTS; every open checks the object's descriptor against the caller's account.
#pragma once

#include "platform/win32/objects.h"
#include "platform/win32/win_types.h"

inline constexpr DWORD CREATE_MUTEX_INITIAL_OWNER = 0x1;
inline constexpr DWORD CREATE_EVENT_MANUAL_RESET = 0x1;
inline constexpr DWORD CREATE_EVENT_INITIAL_SET = 0x2;

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES sa, BOOL manualReset, BOOL initialState, LPCWSTR name);
HANDLE CreateEventExW(LPSECURITY_ATTRIBUTES sa, LPCWSTR name, DWORD flags, DWORD desiredAccess);
HANDLE OpenEventW(DWORD desiredAccess, BOOL inherit, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES sa, BOOL initialOwner, LPCWSTR name);
HANDLE CreateMutexExW(LPSECURITY_ATTRIBUTES sa, LPCWSTR name, DWORD flags, DWORD desiredAccess);
HANDLE OpenMutexW(DWORD desiredAccess, BOOL inherit, LPCWSTR name);
BOOL ReleaseMutex(HANDLE mutex);

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES sa, LONG initialCount, LONG maximumCount, LPCWSTR name);
HANDLE OpenSemaphoreW(DWORD desiredAccess, BOOL inherit, LPCWSTR name);
BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LONG* previousCount);

namespace platform::win32 {

// Sets an event object held without a handle (registry notifications keep the object they signal).
void SetEventObject(const ObjectRef& event);
// Whether the object is a mutex (its successful waits make the waiter an owner).
bool IsMutexObject(const Object& object);

}  // namespace platform::win32
