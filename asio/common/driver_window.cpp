/*
 * Holds a per-session named mutex and a named event that is set while the session owns that mutex.
 * It also runs a window's message loop on a caller's thread and ends such a thread from outside or
 * from within. open takes the mutex and then sets the event under the settings lock; close resets
 * the event under that lock before it releases the mutex.
 */
#include "asio/common/driver_window.h"

#include "asio/common/scoped_mutex.h"

bool AsioSession::open(const WCHAR* mutexName, const WCHAR* eventName, HANDLE* settingsLock) {
  mutex_ = CreateMutexW(nullptr, FALSE, mutexName);
  if (mutex_ == nullptr) return false;
  // Blocks until any other holder lets go; an abandoned mutex still passes ownership to this
  // thread.
  const DWORD w = WaitForSingleObject(mutex_, INFINITE);
  held_ = w == WAIT_OBJECT_0 || w == WAIT_ABANDONED;
  event_ = CreateEventW(nullptr, TRUE, FALSE, eventName);
  // The mutex stays held here, and close releases it.
  if (event_ == nullptr) return false;
  // Taking the settings lock keeps the event change from interleaving with holders of that lock.
  ScopedMutex lock(settingsLock);
  SetEvent(event_);
  return true;
}

void AsioSession::close(HANDLE* settingsLock) {
  {
    ScopedMutex lock(settingsLock);
    if (event_ != nullptr) {
      ResetEvent(event_);
      CloseHandle(event_);
      event_ = nullptr;
    }
  }
  // Released only when the wait took it, because ReleaseMutex fails for a thread that does not own
  // the mutex.
  if (held_) ReleaseMutex(mutex_);
  held_ = false;
  if (mutex_ != nullptr) CloseHandle(mutex_);
  mutex_ = nullptr;
}

bool RunMessageWindow(const WCHAR* className, WNDPROC windowProc, void* createParam,
                      const std::function<void(HWND)>& created) {
  WNDCLASSW wc{};
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = windowProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<ULONG_PTR>(COLOR_WINDOW + 1));
  wc.lpszClassName = className;
  RegisterClassW(&wc);
  HWND hwnd = CreateWindowExW(0, className, u"", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 0, 0, nullptr,
                              nullptr, wc.hInstance, createParam);
  if (hwnd != nullptr) {
    // The callback runs on this thread with the new window, before any message is handled.
    created(hwnd);
    MSG msg;
    // Ends on WM_QUIT, which returns 0, or on an error, which returns -1.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    DestroyWindow(hwnd);
  }
  UnregisterClassW(className, wc.hInstance);
  return hwnd != nullptr;
}

void EndMessageWindowThread(HWND window, DWORD threadId, HANDLE& thread) {
  if (thread == nullptr) return;
  // Called on the window thread itself, whose loop has ended: it ends once the caller returns.
  if (threadId == GetCurrentThreadId()) {
    closeAndClearHandle(thread);
    return;
  }
  // Quit is posted to the window and to the thread; either one ends the loop, and the wait then
  // blocks until the thread exits.
  if (window != nullptr) PostMessageW(window, WM_QUIT, 0, 0);
  PostThreadMessageW(threadId, WM_QUIT, 0, 0);
  WaitForSingleObject(thread, INFINITE);
  closeAndClearHandle(thread);
}
