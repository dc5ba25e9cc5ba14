// Multimedia class scheduling: a thread joins a task class ("Pro Audio", "Audio", ...) and may then raise
// its priority within it. The machine can be told to refuse either step, as a busy or restricted scheduler
// service does; what each thread holds can be inspected.
#pragma once

#include <string>

#include "platform/win32/win_types.h"

enum AVRT_PRIORITY {
  AVRT_PRIORITY_VERYLOW = -2,
  AVRT_PRIORITY_LOW = -1,
  AVRT_PRIORITY_NORMAL = 0,
  AVRT_PRIORITY_HIGH = 1,
  AVRT_PRIORITY_CRITICAL = 2,
};

inline constexpr LONG ERROR_INVALID_TASK_NAME = 1550;
inline constexpr LONG ERROR_INVALID_TASK_INDEX = 1551;

HANDLE AvSetMmThreadCharacteristicsW(LPCWSTR taskName, LPDWORD taskIndex);
BOOL AvSetMmThreadPriority(HANDLE avrtHandle, AVRT_PRIORITY priority);
BOOL AvRevertMmThreadCharacteristics(HANDLE avrtHandle);

namespace platform::win32::mmcss {

enum class Refusal { None, Join, Priority };
// What the scheduler refuses from now on (None by default).
void SetRefusal(Refusal refusal);

struct Membership {
  std::u16string task;  // empty: the thread is in no class
  AVRT_PRIORITY priority = AVRT_PRIORITY_NORMAL;
};
Membership MembershipOf(DWORD threadId);
// Threads that ever joined `task` since start (joins counted, not threads).
unsigned JoinCount(std::u16string_view task);

}  // namespace platform::win32::mmcss
