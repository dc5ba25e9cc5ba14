/*
 * Recursive critical sections backed by a Room allocated at initialization and reached through
 * DebugInfo. A mutex guards the owner's thread ID, the nesting depth and the waiter count, and an
 * auto-reset signal wakes a blocked enterer when the owner's last leave frees the section. Publish
 * mirrors each change into the public fields.
 */
#include "platform/win32/critical_section.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "platform/km/verifier.h"
#include "platform/win32/process.h"
#include "platform/win32/signal.h"
#include "platform/win32/wait.h"

namespace {

// owner 0 means free; recursion counts the owner's nested enters; waiters counts threads blocked
// in EnterCriticalSection.
struct Room {
  std::mutex lock;
  platform::win32::WaitableSignal freed{false, false};  // auto reset: lets one waiter try again
  DWORD owner = 0;
  LONG recursion = 0;
  LONG waiters = 0;
};

Room& RoomOf(LPCRITICAL_SECTION s) { return *static_cast<Room*>(s->DebugInfo); }

// Mirrors the state into the public fields for code that looks at them.
void Publish(LPCRITICAL_SECTION s, const Room& r) {
  s->OwningThread = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(r.owner));
  s->RecursionCount = r.recursion;
  // LockCount reads -1 while the section is free and the number of blocked waiters while it is
  // owned.
  s->LockCount = r.owner == 0 ? -1 : r.waiters;
}

}  // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION section) {
  *section = CRITICAL_SECTION{new Room, -1, 0, nullptr, nullptr, 0};
}

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spinCount) {
  InitializeCriticalSection(section);
  // The spin count is only recorded; no entry path spins.
  section->SpinCount = spinCount;
  return TRUE;
}

void DeleteCriticalSection(LPCRITICAL_SECTION section) {
  delete static_cast<Room*>(section->DebugInfo);
  section->DebugInfo = nullptr;
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) {
  Room& r = RoomOf(section);
  DWORD me = GetCurrentThreadId();
  std::lock_guard guard(r.lock);
  if (r.owner != 0 && r.owner != me) return FALSE;
  r.owner = me;
  ++r.recursion;
  Publish(section, r);
  return TRUE;
}

void EnterCriticalSection(LPCRITICAL_SECTION section) {
  Room& r = RoomOf(section);
  DWORD me = GetCurrentThreadId();
  std::unique_lock guard(r.lock);
  for (;;) {
    if (r.owner == 0 || r.owner == me) {
      r.owner = me;
      ++r.recursion;
      Publish(section, r);
      return;
    }
    // The waiter is counted before the mutex is dropped, so a leaving owner sees it and sets the
    // signal. The loop re-checks ownership after waking because TryEnterCriticalSection or another
    // thread may have taken the section first.
    ++r.waiters;
    guard.unlock();
    void* freed = &r.freed.event;
    platform::win32::WaitDispatcherObjects(1, &freed, false, INFINITE, false);
    guard.lock();
    --r.waiters;
  }
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) {
  Room& r = RoomOf(section);
  std::unique_lock guard(r.lock);
  DWORD me = GetCurrentThreadId();
  // A leave by a thread that does not own the section, or one with no nested enter left, raises a
  // verifier stop.
  if (r.owner != me || r.recursion == 0) {
    DWORD owner = r.owner;
    guard.unlock();
    char text[160];
    std::snprintf(text, sizeof text, "LeaveCriticalSection of %p by thread %lu, %s", static_cast<void*>(section),
                  static_cast<unsigned long>(me),
                  owner == 0 ? "while nobody owns it" : ("owned by thread " + std::to_string(owner)).c_str());
    platform::verifier::Stop(platform::verifier::StopCode::CriticalSectionNotOwner, text);
    return;  // the section stays as it was
  }
  if (--r.recursion == 0) {
    r.owner = 0;
    if (r.waiters > 0) r.freed.Set();
  }
  Publish(section, r);
}
