// Small guards used throughout the ASIO drivers and the panel.
#pragma once

#include "platform/win32/windows.h"

// Holds a shared mutex for a scope. Waits without a time limit; a mutex its previous owner abandoned
// counts as taken. Releases only what it holds.
class ScopedMutex {
 public:
  explicit ScopedMutex(HANDLE* mutex);
  ~ScopedMutex();
  ScopedMutex(const ScopedMutex&) = delete;
  ScopedMutex& operator=(const ScopedMutex&) = delete;

  void release();
  bool isOwned() const { return owned; }

  bool owned = false;
  HANDLE* mutex;
};

// The same for a critical section: entered on construction, left once if still held.
class ScopedCriticalSection {
 public:
  explicit ScopedCriticalSection(CRITICAL_SECTION* section);
  ~ScopedCriticalSection();
  ScopedCriticalSection(const ScopedCriticalSection&) = delete;
  ScopedCriticalSection& operator=(const ScopedCriticalSection&) = delete;

  void release();

 private:
  CRITICAL_SECTION* section_;
  bool held_ = false;
};

// Closes the handle when it is set (neither null nor INVALID_HANDLE_VALUE) and empties the variable.
void closeAndClearHandle(HANDLE& handle);
