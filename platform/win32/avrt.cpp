/*
 * Simulates MMCSS with one process-wide State behind a mutex, holding live registrations keyed by
 * handle value, per-task join counts and the configured refusal. A thread joins with
 * AvSetMmThreadCharacteristicsW, adjusts its entry with AvSetMmThreadPriority and leaves with
 * AvRevertMmThreadCharacteristics; MembershipOf and JoinCount expose the result.
 */
#include "platform/win32/avrt.h"

#include <map>
#include <mutex>

#include "platform/win32/last_error.h"
#include "platform/win32/process.h"
#include "platform/win32/strings.h"

namespace platform::win32::mmcss {

namespace {

// Lowercase so a lowered task name compares directly; "Pro Audio" and "pro audio" both match.
constexpr std::u16string_view kTasks[] = {u"audio",   u"capture",   u"distribution",  u"games",
                                          u"playback", u"pro audio", u"window manager"};

struct Registration {
  DWORD threadId;
  Membership membership;
};

struct State {
  std::mutex lock;
  Refusal refusal = Refusal::None;
  std::map<ULONG_PTR, Registration> handles;
  std::map<std::u16string, unsigned> joins;
  ULONG_PTR next = 0xA7000;
};

State& Mm() {
  // Allocated once and never destroyed, so calls made during static destruction still find it.
  static auto* state = new State;
  return *state;
}

}  // namespace

void SetRefusal(Refusal refusal) {
  std::lock_guard guard(Mm().lock);
  Mm().refusal = refusal;
}

Membership MembershipOf(DWORD threadId) {
  std::lock_guard guard(Mm().lock);
  // Map order is by handle value, so a thread holding several registrations reports the
  // lowest-valued one.
  for (auto& [h, r] : Mm().handles)
    if (r.threadId == threadId) return r.membership;
  return {};
}

unsigned JoinCount(std::u16string_view task) {
  std::lock_guard guard(Mm().lock);
  auto it = Mm().joins.find(ToLower(task));
  return it == Mm().joins.end() ? 0 : it->second;
}

}  // namespace platform::win32::mmcss

using namespace platform::win32::mmcss;

HANDLE AvSetMmThreadCharacteristicsW(LPCWSTR taskName, LPDWORD taskIndex) {
  if (taskName == nullptr || taskIndex == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::u16string task = platform::win32::ToLower(taskName);
  bool known = false;
  for (auto t : kTasks) known = known || t == task;
  if (!known) {
    SetLastError(ERROR_INVALID_TASK_NAME);
    return nullptr;
  }
  std::lock_guard guard(Mm().lock);
  // Refusal is checked after name validation, so an unknown name still fails with
  // ERROR_INVALID_TASK_NAME.
  if (Mm().refusal == Refusal::Join) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // A caller's nonzero index is kept; 0 becomes the live registration count plus one, e.g. 3 with
  // two handles open.
  if (*taskIndex == 0) *taskIndex = static_cast<DWORD>(Mm().handles.size() + 1);
  const ULONG_PTR value = Mm().next;
  Mm().next += 4;
  Mm().handles[value] = Registration{GetCurrentThreadId(), Membership{taskName, AVRT_PRIORITY_NORMAL}};
  // Counted under the lowered name and never decremented, so reverting does not lower JoinCount.
  ++Mm().joins[task];
  return reinterpret_cast<HANDLE>(value);
}

BOOL AvSetMmThreadPriority(HANDLE avrtHandle, AVRT_PRIORITY priority) {
  std::lock_guard guard(Mm().lock);
  auto it = Mm().handles.find(reinterpret_cast<ULONG_PTR>(avrtHandle));
  // An unknown handle is reported before a bad priority or a priority refusal.
  if (it == Mm().handles.end() || priority < AVRT_PRIORITY_VERYLOW || priority > AVRT_PRIORITY_CRITICAL) {
    SetLastError(it == Mm().handles.end() ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (Mm().refusal == Refusal::Priority) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  it->second.membership.priority = priority;
  return TRUE;
}

BOOL AvRevertMmThreadCharacteristics(HANDLE avrtHandle) {
  std::lock_guard guard(Mm().lock);
  if (Mm().handles.erase(reinterpret_cast<ULONG_PTR>(avrtHandle)) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}
