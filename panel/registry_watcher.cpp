/*
 * Sizes a pool of registry watch threads from the logical processor count, then runs each thread
 * on the same key. Each thread opens the key itself and re-arms its own change notification in a
 * loop. They all stop on one shared manual-reset stop event. Start creates every thread suspended
 * and resumes them only once all exist. Stop sets the event, waits for each thread and closes the
 * handles; the destructor calls it. onChange runs on whichever watch thread saw the change.
 */
#include "panel/registry_watcher.h"

#include <bit>
#include <cstdlib>

#include "panel/debug_output.h"

namespace {

constexpr DWORD kWatchFilter = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES | REG_NOTIFY_CHANGE_LAST_SET |
                               REG_NOTIFY_CHANGE_SECURITY;

}  // namespace

int CountLogicalProcessors(std::uint32_t* count) {
  // Looked up at run time, so a kernel32 without the export yields 1 instead of failing to load.
  auto query = reinterpret_cast<GetLogicalProcessorInformationFunction>(
      GetProcAddress(GetModuleHandleW(u"kernel32"), "GetLogicalProcessorInformation"));
  if (query == nullptr) {
    debugOutput("\nGetLogicalProcessorInformation is not supported.\n");
    return 1;
  }
  PSYSTEM_LOGICAL_PROCESSOR_INFORMATION buffer = nullptr;
  DWORD length = 0;
  // The first call, with no buffer and length 0, fails with ERROR_INSUFFICIENT_BUFFER and writes
  // the bytes needed. The loop allocates that much and retries.
  while (!query(buffer, &length)) {
    const DWORD error = GetLastError();
    if (error != ERROR_INSUFFICIENT_BUFFER) {
      debugOutput("\nError %d\n", static_cast<int>(error));
      std::free(buffer);
      return 3;
    }
    std::free(buffer);
    buffer = static_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION>(std::malloc(length));
    if (buffer == nullptr) {
      debugOutput("\nError: Allocation failure\n");
      return 2;
    }
  }
  int nodes = 0, packages = 0, cores = 0, logical = 0, caches[3] = {};
  const size_t records = length / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION);
  for (size_t i = 0; i < records; ++i) {
    const SYSTEM_LOGICAL_PROCESSOR_INFORMATION& r = buffer[i];
    switch (r.Relationship) {
      case RelationProcessorCore:
        ++cores;
        // Each core record's mask bits are its logical processors. A mask of 0b11 adds 2.
        logical += std::popcount(r.ProcessorMask);
        break;
      case RelationNumaNode: ++nodes; break;
      case RelationCache:
        // Cache levels outside 1–3 are not counted.
        if (r.Cache.Level >= 1 && r.Cache.Level <= 3) ++caches[r.Cache.Level - 1];
        break;
      case RelationProcessorPackage: ++packages; break;
      default: debugOutput("\nError: Unsupported LOGICAL_PROCESSOR_RELATIONSHIP value.\n"); break;
    }
  }
  debugOutput("\nGetLogicalProcessorInformation results:\n");
  debugOutput("Number of NUMA nodes: %d\n", nodes);
  debugOutput("Number of physical processor packages: %d\n", packages);
  debugOutput("Number of processor cores: %d\n", cores);
  debugOutput("Number of logical processors: %d\n", logical);
  debugOutput("Number of processor L1/L2/L3 caches: %d/%d/%d\n", caches[0], caches[1], caches[2]);
  std::free(buffer);
  *count = static_cast<std::uint32_t>(logical);
  return 0;
}

CRegKeyWatcher::CRegKeyWatcher(HKEY rootKey, const WCHAR* keyPath) : rootKey_(rootKey), keyPath_(keyPath) {
  // The result is ignored; on failure threadCount_ stays 0, which Start raises to 1.
  CountLogicalProcessors(&threadCount_);
}

CRegKeyWatcher::~CRegKeyWatcher() { Stop(); }

DWORD CRegKeyWatcher::Start() {
  // Clamps the count to 1..kMaxWatchThreads.
  if (threadCount_ == 0) threadCount_ = 1;
  if (threadCount_ > kMaxWatchThreads) threadCount_ = kMaxWatchThreads;
  // Manual reset, so one SetEvent wakes every thread and stays signalled for any thread not yet
  // waiting.
  stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (stopEvent_ == nullptr) return GetLastError();
  // One more thread than the clamped count: 8 logical processors give 9 threads, 32 give 16 + 1 =
  // 17.
  for (std::uint32_t i = 0; i < threadCount_ + 1; ++i) {
    HANDLE thread = CreateThread(nullptr, 0, &CRegKeyWatcher::WatchKeyThread, this, CREATE_SUSPENDED, nullptr);
    if (thread == nullptr) {
      const DWORD error = GetLastError();
      debugOutput("! CreateThread failed.\n");
      for (HANDLE h : threads_) CloseHandle(h);
      threads_.clear();
      return error;
    }
    threads_.push_back(thread);
  }
  for (HANDLE thread : threads_) {
    debugOutput("start: %p\n", static_cast<void*>(thread));
    ResumeThread(thread);
  }
  return 0;
}

void CRegKeyWatcher::Stop() {
  if (stopEvent_ != nullptr) SetEvent(stopEvent_);
  for (HANDLE thread : threads_) {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
  threads_.clear();
  if (stopEvent_ != nullptr) CloseHandle(stopEvent_);
  stopEvent_ = nullptr;
}

DWORD CRegKeyWatcher::WatchKeyThread(LPVOID parameter) {
  auto* watcher = static_cast<CRegKeyWatcher*>(parameter);
  if (watcher == nullptr) {
    debugOutput("! invalid parameter\n");
    return ERROR_INVALID_PARAMETER;
  }
  HANDLE notification = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (notification == nullptr) return GetLastError();
  DWORD result = 0;
  HKEY key = nullptr;
  const LSTATUS opened = RegOpenKeyExW(watcher->rootKey_, watcher->keyPath_.c_str(), 0, KEY_NOTIFY, &key);
  if (opened != ERROR_SUCCESS) {
    debugOutput("Error in RegOpenKeyEx (%d).\n", static_cast<int>(opened));
    result = static_cast<DWORD>(opened);
  } else {
    for (;;) {
      // A notification fires once, so it is re-armed on every pass. The asynchronous flag makes it
      // signal `notification` instead of blocking.
      const LSTATUS armed = RegNotifyChangeKeyValue(key, TRUE, kWatchFilter, notification, TRUE);
      if (armed != ERROR_SUCCESS) {
        debugOutput("Error in RegNotifyChangeKeyValue (%d).\n", static_cast<int>(armed));
        RegCloseKey(key);
        result = static_cast<DWORD>(armed);
        break;
      }
      const HANDLE events[2] = {watcher->stopEvent_, notification};
      // The stop event is first, so when both are signalled the wait reports index 0 and stopping
      // wins.
      const DWORD wait = WaitForMultipleObjects(2, events, FALSE, INFINITE);
      if (wait == WAIT_OBJECT_0) {
        // Closing the key fires the armed notification; taking it leaves nothing behind.
        RegCloseKey(key);
        WaitForSingleObject(notification, INFINITE);
        result = 0;
        break;
      }
      if (wait == WAIT_OBJECT_0 + 1) {
        watcher->onChange();
        continue;
      }
      // For any other wait result, an error code of 0 re-arms and waits again.
      const DWORD error = GetLastError();
      debugOutput("Error in WaitForSingleObject (%d).\n", static_cast<int>(error));
      if (error != 0) {
        RegCloseKey(key);
        result = error;
        break;
      }
    }
  }
  CloseHandle(notification);
  debugOutput("end\n");
  return result;
}
