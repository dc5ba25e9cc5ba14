// Window classes, windows and per-thread message queues. A class is registered per process; a window
// belongs to the thread that created it and its messages run on that thread: posted messages and timers
// through GetMessage/DispatchMessage, messages sent from another thread when the owner next looks at its
// queue. A thread gets its queue on its first window call. Timers run on the machine clock, so a test on the
// manual clock sees WM_TIMER exactly when it advances time past the due point.
#pragma once

#include <vector>

#include "platform/win32/window_types.h"
#include "platform/win32/win_types.h"

ATOM RegisterClassW(const WNDCLASSW* windowClass);
ATOM RegisterClassExW(const WNDCLASSEXW* windowClass);
BOOL UnregisterClassW(LPCWSTR className, HINSTANCE instance);

HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param);
BOOL DestroyWindow(HWND window);
BOOL IsWindow(HWND window);
DWORD GetWindowThreadProcessId(HWND window, LPDWORD processId);
LONG_PTR GetWindowLongPtrW(HWND window, int index);
LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value);
BOOL EnumWindows(WNDENUMPROC callback, LPARAM lParam);
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

BOOL GetMessageW(LPMSG msg, HWND window, UINT filterMin, UINT filterMax);
BOOL PeekMessageW(LPMSG msg, HWND window, UINT filterMin, UINT filterMax, UINT removeMessage);
BOOL TranslateMessage(const MSG* msg);
LRESULT DispatchMessageW(const MSG* msg);
BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int exitCode);
LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC callback);
BOOL KillTimer(HWND window, UINT_PTR id);

HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR name);

namespace platform::win32 {

// Top-level windows of every process, in creation order (what broadcasts reach; message-only windows and
// child windows are not among them).
std::vector<HWND> TopLevelWindows();
// The same, of one session only.
std::vector<HWND> TopLevelWindows(DWORD session);
// Sends `message` to every top-level window and collects the answers in the same order. A window whose
// thread ended meanwhile is skipped.
std::vector<LRESULT> BroadcastMessage(UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace platform::win32
