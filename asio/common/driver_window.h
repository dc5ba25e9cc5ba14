// What a device-specific ASIO driver's window thread holds while it runs: the session the control panel
// watches (a named mutex this driver waits for and holds, and a named event it sets under the settings
// lock) and the hidden window that receives power and timer messages.
#pragma once

#include <functional>

#include "platform/win32/windows.h"

class AsioSession {
 public:
  AsioSession() = default;
  AsioSession(const AsioSession&) = delete;
  AsioSession& operator=(const AsioSession&) = delete;

  // Waits for the session mutex, then creates the session event and sets it under `settingsLock`. true when
  // the event stands; what was made is kept either way for close().
  bool open(const WCHAR* mutexName, const WCHAR* eventName, HANDLE* settingsLock);
  // Resets and closes the event under `settingsLock`, then releases and closes the mutex.
  void close(HANDLE* settingsLock);

 private:
  HANDLE mutex_ = nullptr;
  HANDLE event_ = nullptr;
  bool held_ = false;
};

// Registers `className` for `windowProc`, creates the window (its WM_CREATE carries `createParam`), hands
// its handle to `created` and pumps the thread's messages until WM_QUIT; then destroys the window and
// unregisters the class. false when no window could be created.
bool RunMessageWindow(const WCHAR* className, WNDPROC windowProc, void* createParam,
                      const std::function<void(HWND)>& created);

// Ends a thread running RunMessageWindow: WM_QUIT to its window (when it has one) and to the thread, then
// waits for the thread and closes and empties its handle. Nothing when there is no thread; on that thread
// itself (its loop already ended) only the handle goes.
void EndMessageWindowThread(HWND window, DWORD threadId, HANDLE& thread);
