// A driver object the host releases from inside a callback on one of the object's own threads: its
// destructor waits for those threads, and the thread still returns into the object. The deletion is
// deferred to that thread, which deletes the object once it is out of the callback and done with it.
#pragma once

#include <atomic>

#include "platform/win32/windows.h"

class OwnThreadRelease {
 public:
  // The entry of one of a T's own threads: `run` runs as that thread of the object, then `end` decides
  // whether the thread deletes it.
  template <class T, DWORD (T::*run)(), void (*end)(T*)>
  static DWORD threadEntry(LPVOID object) {
    auto* owner = static_cast<T*>(object);
    enter(owner);
    const DWORD result = (owner->*run)();
    end(owner);
    return result;
  }
  // The calling thread is one of `owner`'s until leave().
  static void enter(const void* owner);
  // On a thread of `owner`: notes that this thread deletes it, and returns true. Elsewhere false: the
  // caller deletes at once.
  bool defer(const void* owner);
  // The calling thread is no longer its owner's; true when the owner was released on it and is to be
  // deleted now.
  bool leave() const;
  // Hands the deletion over to thread `id`, one of the owner's, which ends after the calling thread.
  void handOver(DWORD id) { thread_ = id; }
  // Released, its deletion waiting for the thread it was released on.
  bool deferred() const { return thread_.load() != 0; }
  // The calling thread is the one that deletes the object.
  bool onDeletingThread() const { return thread_.load() == GetCurrentThreadId(); }

 private:
  std::atomic<DWORD> thread_{0};
};
