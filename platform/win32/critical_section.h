// Critical sections: recursive per-thread locks held without a handle. A thread waiting to enter one
// waits like every Win32 wait, so a thread of an ending process stops there too.
#pragma once

#include "platform/win32/win_types.h"

struct CRITICAL_SECTION {
  PVOID DebugInfo;  // the section's waiting room
  LONG LockCount;
  LONG RecursionCount;
  HANDLE OwningThread;  // thread ID of the owner
  HANDLE LockSemaphore;
  ULONG_PTR SpinCount;
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;
static_assert(sizeof(CRITICAL_SECTION) == 40);

void InitializeCriticalSection(LPCRITICAL_SECTION section);
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spinCount);
void DeleteCriticalSection(LPCRITICAL_SECTION section);
void EnterCriticalSection(LPCRITICAL_SECTION section);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);
