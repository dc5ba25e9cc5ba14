/*
 * Runs each thread's message loop on the shared UI state. Queues are found or made under
 * Ui().lock; posting appends to a queue and sets its wake event, and GetMessageW and PeekMessageW
 * drain it through Retrieve. Retrieve runs messages sent by other threads, then the first matching
 * posted message, then the quit flag, then due timers, and sleeps on the wake event and the
 * thread's stop object when nothing matches. Window procedures, sent messages and timer callbacks
 * run with the lock released, so they may post, send or set timers themselves.
 */
#include "platform/win32/message_queue.h"

#include <limits>
#include <vector>

#include "platform/km/clock.h"
#include "platform/win32/last_error.h"
#include "platform/win32/wait.h"
#include "platform/win32/win_time.h"
#include "platform/win32/window.h"

namespace platform::win32::ui {

namespace clock = platform::km::clock;

State& Ui() {
  static auto* state = new State;  // lives as long as the process: windows may outlive any test
  return *state;
}

std::shared_ptr<MessageQueue> CurrentQueueLocked() {
  const DWORD id = GetCurrentThreadId();
  auto& queues = Ui().queues;
  auto it = queues.find(id);
  // A queue left by an ended thread whose id was reused is replaced by a fresh one.
  if (it != queues.end() && it->second->Alive()) return it->second;
  auto queue = std::make_shared<MessageQueue>();
  queue->threadId = id;
  queue->thread = CurrentThreadObject();
  KeInitializeEvent(&queue->wake, SynchronizationEvent, FALSE);
  queues[id] = queue;
  return queue;
}

std::shared_ptr<Window> FindWindowLocked(HWND hwnd) {
  auto it = Ui().windows.find(reinterpret_cast<ULONG_PTR>(hwnd));
  // Windows of an ended thread read as gone even though they stay in the table.
  if (it == Ui().windows.end() || !it->second->queue->Alive()) return nullptr;
  return it->second;
}

std::shared_ptr<Window> OwnWindowLocked(HWND hwnd, LONG otherThreadError) {
  auto w = FindWindowLocked(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  if (w->queue->threadId != GetCurrentThreadId()) {
    SetLastError(otherThreadError);
    return nullptr;
  }
  return w;
}

void RunSentMessages(MessageQueue& queue) {
  for (;;) {
    std::shared_ptr<SentMessage> sent;
    {
      std::lock_guard guard(Ui().lock);
      if (queue.sent.empty()) return;
      sent = queue.sent.front();
      queue.sent.pop_front();
    }
    // The procedure runs unlocked, so it may take the lock again.
    LRESULT result = CallWindowProcedure(sent->hwnd, sent->message, sent->wParam, sent->lParam);
    {
      std::lock_guard guard(Ui().lock);
      sent->result = result;
      sent->completed = true;
    }
    // The result is stored before the event is set, so a woken sender reads a finished result.
    KeSetEvent(&sent->done, 0, FALSE);
  }
}

namespace {

bool Matches(const MSG& m, HWND filter, UINT filterMin, UINT filterMax) {
  // WM_QUIT passes every window and range filter.
  if (m.message == WM_QUIT) return true;
  // A filter of -1 takes only messages without a window.
  if (filter == reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1))) {
    if (m.hwnd != nullptr) return false;
  } else if (filter != nullptr && !IsSelfOrDescendantLocked(m.hwnd, filter)) {
    // A window filter covers the window's child controls, as Windows' does.
    return false;
  }
  // A 0..0 range means every message.
  return (filterMin == 0 && filterMax == 0) || (m.message >= filterMin && m.message <= filterMax);
}

MSG Make(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  MSG m{};
  m.hwnd = hwnd;
  m.message = message;
  m.wParam = wParam;
  m.lParam = lParam;
  m.time = timeGetTime();
  return m;
}

enum class Got { Message, Quit, None };

// Looks for a message for the calling thread: sent messages run first, then posted messages in order,
// the quit flag, then due timers. With `wait`, sleeps until something arrives or the next timer is due.
Got Retrieve(LPMSG msg, HWND filter, UINT filterMin, UINT filterMax, bool remove, bool wait) {
  std::shared_ptr<MessageQueue> queue;
  {
    std::lock_guard guard(Ui().lock);
    queue = CurrentQueueLocked();
  }
  for (;;) {
    RunSentMessages(*queue);
    LONGLONG nextDue = std::numeric_limits<LONGLONG>::max();
    {
      std::lock_guard guard(Ui().lock);
      for (auto it = queue->posted.begin(); it != queue->posted.end(); ++it) {
        if (!Matches(*it, filter, filterMin, filterMax)) continue;
        *msg = *it;
        // Without removal the message stays, and a later call sees it again.
        if (remove) queue->posted.erase(it);
        return msg->message == WM_QUIT ? Got::Quit : Got::Message;
      }
      if (queue->quitPosted) {
        *msg = Make(nullptr, WM_QUIT, static_cast<WPARAM>(queue->quitCode), 0);
        // The flag, not a queued message, carries the quit, so posted messages ahead of it come
        // out first.
        if (remove) queue->quitPosted = false;
        return Got::Quit;
      }
      const LONGLONG now = clock::Now();
      // Timers are checked in map order, by window then id.
      for (auto& [key, timer] : queue->timers) {
        MSG m = Make(key.first, WM_TIMER, key.second, reinterpret_cast<LPARAM>(timer.callback));
        if (!Matches(m, filter, filterMin, filterMax)) continue;
        if (timer.due <= now) {
          *msg = m;
          // Rescheduling from now rather than from the old due time means periods missed while the
          // thread was busy give one WM_TIMER, not a burst.
          if (remove) timer.due = now + timer.period;
          return Got::Message;
        }
        // Only matching timers that are not yet due set the timeout.
        nextDue = std::min(nextDue, timer.due);
      }
      if (!wait) return Got::None;
    }
    // An absolute due time: a test advancing a manual clock between our reading of it and the wait
    // must not push the timer back.
    void* objects[2] = {&queue->wake, CurrentThreadObject()->StopObject()};
    const bool timed = nextDue != std::numeric_limits<LONGLONG>::max();
    LARGE_INTEGER due;
    // Moves the interrupt-time due into system time: with nextDue 1000, Now 900 and SystemTime
    // 50000, the wait ends at 50100, 100 ticks from now.
    due.QuadPart = timed ? nextDue + (clock::SystemTime() - clock::Now()) : 0;
    KeWaitForMultipleObjects(2, objects, WaitAny, UserRequest, UserMode, FALSE, timed ? &due : nullptr, nullptr);
    // Woken by arrival, timeout or stop; each loop pass checks everything again.
    StopCurrentThreadIfRequested();
  }
}

bool PostTo(MessageQueue& queue, const MSG& m) {
  queue.posted.push_back(m);
  queue.Wake();
  return true;
}

}  // namespace

}  // namespace platform::win32::ui

using namespace platform::win32::ui;

BOOL GetMessageW(LPMSG msg, HWND window, UINT filterMin, UINT filterMax) {
  if (msg == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  if (window != nullptr && window != reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1))) {
    std::lock_guard guard(Ui().lock);
    if (!FindWindowLocked(window)) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return -1;
    }
  }
  // -1 for a bad argument or dead window, FALSE only on WM_QUIT.
  return Retrieve(msg, window, filterMin, filterMax, true, true) == Got::Quit ? FALSE : TRUE;
}

BOOL PeekMessageW(LPMSG msg, HWND window, UINT filterMin, UINT filterMax, UINT removeMessage) {
  if (msg == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return Retrieve(msg, window, filterMin, filterMax, (removeMessage & PM_REMOVE) != 0, false) != Got::None;
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessageW(const MSG* msg) {
  if (msg == nullptr) return 0;
  // A timer with a callback goes to the callback, not to the window procedure.
  if (msg->message == WM_TIMER && msg->lParam != 0) {
    reinterpret_cast<TIMERPROC>(msg->lParam)(msg->hwnd, WM_TIMER, msg->wParam, timeGetTime());
    return 0;
  }
  if (msg->hwnd == nullptr) return 0;
  {
    std::lock_guard guard(Ui().lock);
    // Only the thread owning the window dispatches to it.
    if (!OwnWindowLocked(msg->hwnd, ERROR_WINDOW_OF_OTHER_THREAD)) return 0;
  }
  return CallWindowProcedure(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (window == HWND_BROADCAST) {
    // Failures on single windows are ignored; broadcast always reports success.
    for (HWND w : platform::win32::TopLevelWindows()) PostMessageW(w, message, wParam, lParam);
    return TRUE;
  }
  std::lock_guard guard(Ui().lock);
  // A null window posts a thread message to the caller's own queue.
  if (window == nullptr) return PostTo(*CurrentQueueLocked(), Make(nullptr, message, wParam, lParam));
  auto w = FindWindowLocked(window);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  return PostTo(*w->queue, Make(window, message, wParam, lParam));
}

BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
  std::lock_guard guard(Ui().lock);
  auto it = Ui().queues.find(threadId);
  // No queue is made here: the thread must already have used its queue.
  if (it == Ui().queues.end() || !it->second->Alive()) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  return PostTo(*it->second, Make(nullptr, message, wParam, lParam));
}

void PostQuitMessage(int exitCode) {
  std::lock_guard guard(Ui().lock);
  auto queue = CurrentQueueLocked();
  queue->quitPosted = true;
  // A second call before retrieval replaces the exit code.
  queue->quitCode = exitCode;
  queue->Wake();
}

UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC callback) {
  elapse = std::clamp(elapse, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
  // Clamped first, so zero or huge values become the allowed minimum or maximum.
  const LONGLONG period = LONGLONG{elapse} * clock::kTicksPerMillisecond;
  std::lock_guard guard(Ui().lock);
  std::shared_ptr<MessageQueue> queue;
  if (window != nullptr) {
    auto w = OwnWindowLocked(window, ERROR_ACCESS_DENIED);
    if (!w) return 0;
    queue = w->queue;
  } else {
    queue = CurrentQueueLocked();
    // A zero or unknown thread-timer id gets a fresh one past those in use: with next 1 and ids 1
    // and 2 taken, it gets 3 and next becomes 4.
    if (id == 0 || queue->timers.count({nullptr, id}) == 0) {
      while (queue->timers.count({nullptr, queue->nextThreadTimerId}) != 0) ++queue->nextThreadTimerId;
      id = queue->nextThreadTimerId++;
    }
  }
  // Setting an existing timer again replaces it and starts its period anew.
  queue->timers[{window, id}] = Timer{clock::Now() + period, period, callback};
  // Wakes a waiting thread so it recomputes its timeout.
  queue->Wake();
  // Window timers return the id given, or 1 when it was zero.
  return window != nullptr ? (id != 0 ? id : 1) : id;
}

BOOL KillTimer(HWND window, UINT_PTR id) {
  std::lock_guard guard(Ui().lock);
  std::shared_ptr<MessageQueue> queue;
  if (window != nullptr) {
    auto w = OwnWindowLocked(window, ERROR_ACCESS_DENIED);
    if (!w) return FALSE;
    queue = w->queue;
  } else {
    queue = CurrentQueueLocked();
  }
  // Window timers are killed only by the owning thread, thread timers only on the caller's queue.
  return queue->timers.erase({window, id}) != 0 ? TRUE : FALSE;
}
