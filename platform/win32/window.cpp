/*
 * Keeps the tables of window classes and windows under Ui().lock and delivers messages to window
 * procedures. Classes are keyed by creating process and lower-cased name; each window records its
 * class, the queue of the thread that created it, and its procedure. Tables change under the lock
 * while procedures run without it: CallWindowProcedure reads the procedure under the lock and
 * calls it after releasing it, so creation and destruction update the tables, send their messages
 * unlocked, then lock again. DropWindowLocked removes a window together with its timers, posted
 * messages and class count. SendMessageW runs on the owning thread or queues the message there and
 * waits.
 */
#include "platform/win32/window.h"

#include <algorithm>
#include <utility>

#include "platform/win32/last_error.h"
#include "platform/win32/message_queue.h"
#include "platform/win32/strings.h"
#include "platform/win32/wait.h"

namespace platform::win32::ui {

// An unknown handle or a window without a procedure yields 0.
LRESULT CallWindowProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  WNDPROC proc = nullptr;
  {
    std::lock_guard guard(Ui().lock);
    if (auto w = FindWindowLocked(hwnd)) proc = w->proc;
  }
  return proc != nullptr ? proc(hwnd, message, wParam, lParam) : 0;
}

namespace {

// A pointer value below 0x10000 carries an atom or resource number in its low word instead of
// pointing at text.
bool IsAtom(LPCWSTR name) { return reinterpret_cast<ULONG_PTR>(name) < 0x10000; }

// Lookup by atom scans the caller's classes; lookup by name is case-insensitive through the
// lower-cased key, so "Main" and "MAIN" find the same class.
std::shared_ptr<WindowClass> FindClassLocked(LPCWSTR name) {
  const DWORD process = GetCurrentProcessId();
  if (IsAtom(name)) {
    const auto atom = static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(name));
    for (auto& [key, c] : Ui().classes)
      if (key.first == process && c->atom == atom) return c;
    return nullptr;
  }
  auto it = Ui().classes.find({process, ToLower(name)});
  return it == Ui().classes.end() ? nullptr : it->second;
}

// The caller holds Ui().lock and its own reference to w, which keeps w valid after the table entry
// is erased.
void DropWindowLocked(const std::shared_ptr<Window>& w) {
  auto& queue = *w->queue;
  // Timer keys begin with the window handle; erase returns the next element, so the loop advances
  // only when nothing was erased.
  for (auto it = queue.timers.begin(); it != queue.timers.end();)
    it = it->first.first == w->hwnd ? queue.timers.erase(it) : std::next(it);
  std::erase_if(queue.posted, [&](const MSG& m) { return m.hwnd == w->hwnd; });
  --w->windowClass->windows;
  Ui().windows.erase(reinterpret_cast<ULONG_PTR>(w->hwnd));
}

}  // namespace

}  // namespace platform::win32::ui

using namespace platform::win32::ui;

ATOM RegisterClassExW(const WNDCLASSEXW* windowClass) {
  // Atoms and empty names are refused because the class key needs text.
  if (windowClass == nullptr || windowClass->cbSize != sizeof(WNDCLASSEXW) || windowClass->lpfnWndProc == nullptr ||
      windowClass->lpszClassName == nullptr || IsAtom(windowClass->lpszClassName) ||
      *windowClass->lpszClassName == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard guard(Ui().lock);
  const auto key = std::make_pair(GetCurrentProcessId(), platform::win32::ToLower(windowClass->lpszClassName));
  if (Ui().classes.count(key) != 0) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  auto c = std::make_shared<WindowClass>();
  c->processId = key.first;
  // Atoms come from one counter for all processes and are not reused after unregistering.
  c->atom = Ui().nextAtom++;
  c->name = key.second;
  c->info = *windowClass;
  c->info.lpszClassName = nullptr;  // the caller's text need not outlive the call
  Ui().classes[key] = c;
  return c->atom;
}

ATOM RegisterClassW(const WNDCLASSW* windowClass) {
  if (windowClass == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  WNDCLASSEXW ex{sizeof(WNDCLASSEXW),     windowClass->style,     windowClass->lpfnWndProc,
                 windowClass->cbClsExtra, windowClass->cbWndExtra, windowClass->hInstance,
                 windowClass->hIcon,      windowClass->hCursor,   windowClass->hbrBackground,
                 windowClass->lpszMenuName, windowClass->lpszClassName, nullptr};
  return RegisterClassExW(&ex);
}

BOOL UnregisterClassW(LPCWSTR className, HINSTANCE) {
  if (className == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard guard(Ui().lock);
  auto c = FindClassLocked(className);
  if (!c) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  // Windows of ended threads are gone with their threads.
  for (auto it = Ui().windows.begin(); it != Ui().windows.end();) {
    // The iterator moves on before DropWindowLocked erases the current entry.
    auto w = (it++)->second;
    if (w->windowClass == c && !w->queue->Alive()) DropWindowLocked(w);
  }
  if (c->windows != 0) {
    SetLastError(ERROR_CLASS_HAS_WINDOWS);
    return FALSE;
  }
  Ui().classes.erase({c->processId, c->name});
  return TRUE;
}

HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
  if (className == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HWND hwnd;
  {
    std::lock_guard guard(Ui().lock);
    auto c = FindClassLocked(className);
    if (!c) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    if (parent != nullptr && parent != HWND_MESSAGE && !FindWindowLocked(parent)) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return nullptr;
    }
    auto w = std::make_shared<Window>();
    // Handles come from a counter stepping by 2 and are not reused.
    hwnd = reinterpret_cast<HWND>(Ui().nextWindow);
    Ui().nextWindow += 2;
    w->hwnd = hwnd;
    w->windowClass = c;
    w->queue = CurrentQueueLocked();
    w->processId = GetCurrentProcessId();
    w->proc = c->info.lpfnWndProc;
    w->parent = parent;
    w->style = style;
    w->instance = instance;
    // A window under HWND_MESSAGE has a non-null parent, so it is never top-level and broadcasts
    // skip it.
    w->topLevel = parent == nullptr && (style & WS_CHILD) == 0;
    InitWindowStateLocked(*w, windowName, menu);
    ++c->windows;
    Ui().windows[reinterpret_cast<ULONG_PTR>(hwnd)] = w;
  }
  // Initialisers follow CREATESTRUCTW's field order, which runs opposite to the parameter list:
  // height before width, y before x.
  CREATESTRUCTW create{param,  instance,   menu, parent,    height,     width,
                       y,      x,          static_cast<LONG>(style), windowName, className, exStyle};
  const auto createArg = reinterpret_cast<LPARAM>(&create);
  // WM_CREATE is sent only if WM_NCCREATE answered nonzero; either failure sends WM_NCDESTROY and
  // drops the window.
  if (CallWindowProcedure(hwnd, WM_NCCREATE, 0, createArg) == 0 ||
      CallWindowProcedure(hwnd, WM_CREATE, 0, createArg) == -1) {
    CallWindowProcedure(hwnd, WM_NCDESTROY, 0, 0);
    std::lock_guard guard(Ui().lock);
    if (auto w = FindWindowLocked(hwnd)) DropWindowLocked(w);
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return hwnd;
}

BOOL DestroyWindow(HWND window) {
  {
    std::lock_guard guard(Ui().lock);
    if (!OwnWindowLocked(window, ERROR_ACCESS_DENIED)) return FALSE;
  }
  CallWindowProcedure(window, WM_DESTROY, 0, 0);
  CallWindowProcedure(window, WM_NCDESTROY, 0, 0);
  std::lock_guard guard(Ui().lock);
  // Looked up again, since WM_DESTROY or WM_NCDESTROY may already have removed the window.
  if (auto w = FindWindowLocked(window)) DropWindowLocked(w);
  return TRUE;
}

BOOL IsWindow(HWND window) {
  std::lock_guard guard(Ui().lock);
  return FindWindowLocked(window) ? TRUE : FALSE;
}

DWORD GetWindowThreadProcessId(HWND window, LPDWORD processId) {
  std::lock_guard guard(Ui().lock);
  auto w = FindWindowLocked(window);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (processId != nullptr) *processId = w->processId;
  return w->queue->threadId;
}

LONG_PTR GetWindowLongPtrW(HWND window, int index) {
  std::lock_guard guard(Ui().lock);
  auto w = FindWindowLocked(window);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  switch (index) {
    case GWLP_USERDATA: return w->userData;
    case GWLP_WNDPROC: return reinterpret_cast<LONG_PTR>(w->proc);
    case GWLP_HINSTANCE: return reinterpret_cast<LONG_PTR>(w->instance);
    // Style is readable here, but SetWindowLongPtrW changes only user data and the procedure.
    case GWL_STYLE: return static_cast<LONG_PTR>(w->style);
    default: SetLastError(ERROR_INVALID_PARAMETER); return 0;
  }
}

LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value) {
  std::lock_guard guard(Ui().lock);
  auto w = FindWindowLocked(window);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  LONG_PTR previous = 0;
  switch (index) {
    case GWLP_USERDATA: previous = std::exchange(w->userData, value); break;
    case GWLP_WNDPROC:
      // The new procedure takes effect at the next CallWindowProcedure for this window.
      previous = reinterpret_cast<LONG_PTR>(std::exchange(w->proc, reinterpret_cast<WNDPROC>(value)));
      break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return 0;
  }
  return previous;
}

BOOL EnumWindows(WNDENUMPROC callback, LPARAM lParam) {
  if (callback == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Only the windows of the caller's session (its desktop) are enumerated.
  for (HWND w : platform::win32::TopLevelWindows(platform::win32::Process::Current().Session()))
    if (!callback(w, lParam)) return FALSE;
  return TRUE;
}

LRESULT DefWindowProcW(HWND window, UINT message, WPARAM, LPARAM) {
  switch (message) {
    case WM_NCCREATE: return TRUE;
    // Closing by default destroys the window.
    case WM_CLOSE: DestroyWindow(window); return 0;
    case WM_QUERYENDSESSION: return TRUE;
    default: return 0;
  }
}

LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // A broadcast always answers 0 here; the collected answers are dropped.
  if (window == HWND_BROADCAST) {
    platform::win32::BroadcastMessage(message, wParam, lParam);
    return 0;
  }
  std::shared_ptr<MessageQueue> target;
  auto sent = std::make_shared<SentMessage>();
  {
    std::lock_guard guard(Ui().lock);
    auto w = FindWindowLocked(window);
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    // A send from the owning thread calls the procedure directly instead of queuing, since the
    // owner would otherwise wait for itself.
    if (w->queue->threadId != GetCurrentThreadId()) {
      target = w->queue;
      sent->hwnd = window;
      sent->message = message;
      sent->wParam = wParam;
      sent->lParam = lParam;
      // A notification event stays signalled once the owner completes the message.
      KeInitializeEvent(&sent->done, NotificationEvent, FALSE);
      target->sent.push_back(sent);
      target->Wake();
    }
  }
  if (!target) return CallWindowProcedure(window, message, wParam, lParam);
  // The owner answers when it next looks at its queue; a thread that ends first answers nothing.
  void* objects[2] = {&sent->done, target->thread->WaitObject()};
  // Without the owner's thread object, only the done event can end this unlimited, non-alertable
  // wait.
  platform::win32::WaitDispatcherObjects(objects[1] != nullptr ? 2 : 1, objects, false, INFINITE, false);
  std::lock_guard guard(Ui().lock);
  // completed tells an answer apart from the owner thread ending; an unanswered message is taken
  // off the owner's list.
  if (!sent->completed) {
    std::erase(target->sent, sent);
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return sent->result;
}

HCURSOR LoadCursorW(HINSTANCE, LPCWSTR name) {
  // Stock cursors only; their handles are the resource numbers.
  if (!IsAtom(name)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  // The handle value is the resource number itself.
  return reinterpret_cast<HCURSOR>(const_cast<WCHAR*>(name));
}

namespace platform::win32 {

std::vector<HWND> TopLevelWindows() {
  std::lock_guard guard(Ui().lock);
  std::vector<HWND> result;
  // Windows whose thread ended are left out even while still in the table.
  for (auto& [value, w] : Ui().windows)
    if (w->topLevel && w->queue->Alive()) result.push_back(w->hwnd);
  return result;
}

std::vector<HWND> TopLevelWindows(DWORD session) {
  std::lock_guard guard(Ui().lock);
  std::vector<HWND> result;
  for (auto& [value, w] : Ui().windows)
    if (w->topLevel && w->session == session && w->queue->Alive()) result.push_back(w->hwnd);
  return result;
}

std::vector<LRESULT> BroadcastMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  std::vector<LRESULT> answers;
  for (HWND w : TopLevelWindows()) {
    // Rechecked because a window listed earlier may be destroyed before its turn.
    if (!IsWindow(w)) continue;
    answers.push_back(SendMessageW(w, message, wParam, lParam));
  }
  return answers;
}

}  // namespace platform::win32
