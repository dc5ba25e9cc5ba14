// Watches one registry key on a set of threads, one per logical processor plus one, each holding its own
// change notification, and calls onChange on the watching thread for every change.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32/windows.h"

inline constexpr std::uint32_t kMaxWatchThreads = 16;

// 0 on success, 1 when the system does not offer the processor-information call, 2 on an allocation
// failure, 3 on any other error; the count is written on success only.
int CountLogicalProcessors(std::uint32_t* count);

class CRegKeyWatcher {
 public:
  CRegKeyWatcher(HKEY rootKey, const WCHAR* keyPath);
  virtual ~CRegKeyWatcher();
  CRegKeyWatcher(const CRegKeyWatcher&) = delete;
  CRegKeyWatcher& operator=(const CRegKeyWatcher&) = delete;

  // A Win32 error code, 0 on success.
  DWORD Start();
  // Sets the stop event, waits for every watch thread, closes their handles and the stop event. Harmless
  // when nothing runs.
  void Stop();
  virtual void onChange() {}

  std::uint32_t threadCount() const { return threadCount_; }
  size_t runningThreads() const { return threads_.size(); }

 private:
  static DWORD WatchKeyThread(LPVOID parameter);
  HANDLE stopEvent_ = nullptr;
  HKEY rootKey_;
  std::u16string keyPath_;
  std::vector<HANDLE> threads_;
  std::uint32_t threadCount_ = 0;
};
