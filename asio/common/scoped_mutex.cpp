/*
 * Scope guards that take a mutex or critical section when built and give it back at most once,
 * from release() or the destructor, plus a helper that closes a handle and empties the variable.
 */
#include "asio/common/scoped_mutex.h"

ScopedMutex::ScopedMutex(HANDLE* mutex) : mutex(mutex) {
  if (mutex == nullptr || *mutex == nullptr) return;
  DWORD result = WaitForSingleObject(*mutex, INFINITE);
  // WAIT_ABANDONED still hands ownership to this thread, so it must be released too; any other
  // result leaves owned false, and release() then does nothing.
  owned = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
}

ScopedMutex::~ScopedMutex() { release(); }

void ScopedMutex::release() {
  if (!owned) return;
  ReleaseMutex(*mutex);
  owned = false;
}

ScopedCriticalSection::ScopedCriticalSection(CRITICAL_SECTION* section) : section_(section) {
  if (section_ == nullptr) return;
  EnterCriticalSection(section_);
  held_ = true;
}

ScopedCriticalSection::~ScopedCriticalSection() { release(); }

void ScopedCriticalSection::release() {
  if (!held_) return;
  LeaveCriticalSection(section_);
  held_ = false;
}

void closeAndClearHandle(HANDLE& handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  CloseHandle(handle);
  handle = nullptr;
}
