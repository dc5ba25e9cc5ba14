// The window manager's shared state: per-thread message queues (posted and sent messages, timers, the quit
// flag) and the window table. Internal to window.cpp and message_queue.cpp.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/km/dispatcher.h"
#include "platform/win32/process.h"
#include "platform/win32/window_types.h"

namespace platform::win32::ui {

// A message sent from another thread: the sender waits for `done`.
struct SentMessage {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  LRESULT result = 0;
  bool completed = false;
  KEVENT done;
};

struct Timer {
  LONGLONG due;     // interrupt time
  LONGLONG period;  // ticks
  TIMERPROC callback;
};

struct MessageQueue {
  DWORD threadId = 0;
  std::shared_ptr<Thread> thread;
  KEVENT wake;  // synchronisation event: something arrived or a timer changed
  std::deque<MSG> posted;
  std::deque<std::shared_ptr<SentMessage>> sent;
  std::map<std::pair<HWND, UINT_PTR>, Timer> timers;
  UINT_PTR nextThreadTimerId = 1;
  bool quitPosted = false;
  int quitCode = 0;
  bool Alive() const { return !thread || !thread->Ended(); }
  void Wake() { KeSetEvent(&wake, 0, FALSE); }
};

struct WindowClass {
  DWORD processId;
  ATOM atom;
  std::u16string name;  // lower case
  WNDCLASSEXW info;
  size_t windows = 0;
};

struct Window {
  HWND hwnd;
  std::shared_ptr<WindowClass> windowClass;
  std::shared_ptr<MessageQueue> queue;
  DWORD processId;
  WNDPROC proc;
  HWND parent;
  DWORD style;
  HINSTANCE instance;
  LONG_PTR userData = 0;
  bool topLevel;
  // What the window-state calls read and change (window_state.cpp).
  DWORD session = 0;
  std::u16string text;
  int controlId = 0;
  bool visible = false;
  bool enabled = true;
  bool minimised = false;
};

struct State {
  std::mutex lock;
  std::map<DWORD, std::shared_ptr<MessageQueue>> queues;  // by thread id
  std::map<ULONG_PTR, std::shared_ptr<Window>> windows;   // by handle value, creation order
  std::map<std::pair<DWORD, std::u16string>, std::shared_ptr<WindowClass>> classes;
  ULONG_PTR nextWindow = 0x10010;
  HWND foreground = nullptr;
  ATOM nextAtom = 0xC100;
};

State& Ui();
// The calling thread's queue, made on first use. Call with the lock held.
std::shared_ptr<MessageQueue> CurrentQueueLocked();
// The window behind a handle while its thread lives; null otherwise. Call with the lock held.
std::shared_ptr<Window> FindWindowLocked(HWND hwnd);
// The window behind a handle when the calling thread owns it; null with the last error set otherwise
// (`otherThreadError` when another thread owns it). Call with the lock held.
std::shared_ptr<Window> OwnWindowLocked(HWND hwnd, LONG otherThreadError);
// Fills a new window's text, session, control id and visible/enabled/minimised state from its creation
// arguments (window_state.cpp). Call with the lock held.
void InitWindowStateLocked(Window& window, LPCWSTR windowName, HMENU menu);
// True when `hwnd` is `ancestor` or one of its descendants. Call with the lock held.
bool IsSelfOrDescendantLocked(HWND hwnd, HWND ancestor);
// Runs the messages other threads sent to the calling thread's queue.
void RunSentMessages(MessageQueue& queue);
// Calls the window procedure on the calling thread (the window's owner).
LRESULT CallWindowProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace platform::win32::ui
