/*
 * Holds each window's text, visibility, enabled, minimised and control-id state and serves the
 * Win32 getters and setters on it. InitWindowStateLocked sets the state from the creation style
 * while the window is made; most later calls go through WithWindow, which takes Ui().lock, finds
 * the window, and either runs the given lambda on it or sets ERROR_INVALID_WINDOW_HANDLE and
 * returns the failure value.
 */
#include "platform/win32/window_state.h"

#include <algorithm>

#include "platform/win32/last_error.h"
#include "platform/win32/message_queue.h"
#include "platform/win32/process.h"

namespace platform::win32::ui {

void InitWindowStateLocked(Window& window, LPCWSTR windowName, HMENU menu) {
  // The session is the creating process's; TopLevelWindows filters by it.
  window.session = Process::Current().Session();
  window.text = windowName != nullptr ? std::u16string(windowName) : std::u16string();
  window.visible = (window.style & WS_VISIBLE) != 0;
  window.enabled = (window.style & WS_DISABLED) == 0;
  window.minimised = (window.style & WS_MINIMIZE) != 0;
  // A child window's "menu" is its control id.
  if ((window.style & WS_CHILD) != 0) window.controlId = static_cast<int>(reinterpret_cast<LONG_PTR>(menu));
}

bool IsSelfOrDescendantLocked(HWND hwnd, HWND ancestor) {
  // Walks parent links at most 64 steps; an unknown handle, a deeper chain or a loop gives false.
  // Example: a grandchild reaches its grandparent at depth 2.
  for (int depth = 0; hwnd != nullptr && depth < 64; ++depth) {
    if (hwnd == ancestor) return true;
    auto it = Ui().windows.find(reinterpret_cast<ULONG_PTR>(hwnd));
    if (it == Ui().windows.end()) return false;
    hwnd = it->second->parent;
  }
  return false;
}

}  // namespace platform::win32::ui

using namespace platform::win32::ui;

namespace {

// The window behind a handle (any thread's, while that thread lives), under the lock; null with
// ERROR_INVALID_WINDOW_HANDLE otherwise.
template <typename R, typename Fn>
R WithWindow(HWND hwnd, R failed, Fn fn) {
  std::lock_guard guard(Ui().lock);
  auto w = FindWindowLocked(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return failed;
  }
  return fn(*w);
}

}  // namespace

int GetWindowTextW(HWND window, LPWSTR text, int maxCount) {
  // Room is kept for the terminator: text "Hello" with maxCount 4 copies "Hel" and returns 3.
  if (text == nullptr || maxCount <= 0) return 0;
  // Cleared before the lookup so an invalid handle still leaves an empty string.
  text[0] = 0;
  return WithWindow<int>(window, 0, [&](Window& w) {
    const int count = std::min(static_cast<int>(w.text.size()), maxCount - 1);
    std::copy_n(w.text.begin(), count, text);
    text[count] = 0;
    return count;
  });
}

int GetWindowTextLengthW(HWND window) {
  return WithWindow<int>(window, 0, [](Window& w) { return static_cast<int>(w.text.size()); });
}

BOOL SetWindowTextW(HWND window, LPCWSTR text) {
  return WithWindow<BOOL>(window, FALSE, [&](Window& w) {
    w.text = text != nullptr ? std::u16string(text) : std::u16string();
    return TRUE;
  });
}

BOOL ShowWindow(HWND window, int command) {
  return WithWindow<BOOL>(window, FALSE, [&](Window& w) {
    // Returns the previous visibility, not success.
    const BOOL was = w.visible ? TRUE : FALSE;
    switch (command) {
      case SW_HIDE: w.visible = false; break;
      case SW_SHOWNORMAL:
      case SW_RESTORE: w.visible = true; w.minimised = false; break;
      case SW_SHOWMINIMIZED:
      case SW_MINIMIZE: w.visible = true; w.minimised = true; break;
      // Any other command shows the window and leaves minimised as it was.
      default: w.visible = true; break;
    }
    return was;
  });
}

BOOL IsWindowVisible(HWND window) {
  return WithWindow<BOOL>(window, FALSE, [](Window& w) { return w.visible ? TRUE : FALSE; });
}

BOOL IsIconic(HWND window) {
  return WithWindow<BOOL>(window, FALSE, [](Window& w) { return w.minimised ? TRUE : FALSE; });
}

BOOL EnableWindow(HWND window, BOOL enable) {
  return WithWindow<BOOL>(window, FALSE, [&](Window& w) {
    // Returns whether the window was disabled before.
    const BOOL wasDisabled = w.enabled ? FALSE : TRUE;
    w.enabled = enable != FALSE;
    return wasDisabled;
  });
}

BOOL IsWindowEnabled(HWND window) {
  return WithWindow<BOOL>(window, FALSE, [](Window& w) { return w.enabled ? TRUE : FALSE; });
}

BOOL SetForegroundWindow(HWND window) {
  return WithWindow<BOOL>(window, FALSE, [&](Window& w) {
    // Stored as a handle only; GetForegroundWindow gives null once that window is gone.
    Ui().foreground = w.hwnd;
    return TRUE;
  });
}

HWND GetForegroundWindow() {
  std::lock_guard guard(Ui().lock);
  return FindWindowLocked(Ui().foreground) ? Ui().foreground : nullptr;
}

HWND GetParent(HWND window) {
  return WithWindow<HWND>(window, nullptr, [](Window& w) { return w.parent; });
}

HWND GetDlgItem(HWND dialog, int id) {
  std::lock_guard guard(Ui().lock);
  // Returns the first matching child of a live thread in table order; the dialog handle itself is
  // not checked.
  for (auto& [value, w] : Ui().windows)
    if (w->parent == dialog && w->controlId == id && w->queue->Alive()) return w->hwnd;
  SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
  return nullptr;
}

int GetDlgCtrlID(HWND window) {
  return WithWindow<int>(window, 0, [](Window& w) { return w.controlId; });
}
