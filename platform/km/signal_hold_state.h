// What the hold knobs share (dpc_signal_hold, work_item_signal_hold, cancel_hold): one armed object, and
// the routine held on it under a mutex of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace platform::km::signal_hold {

enum class State { Idle, Armed, Pending, Held, Released };

struct Hold {
  std::mutex lock;
  std::condition_variable changed;
  State state = State::Idle;
  bool reached = false;
  std::atomic<const void*> armed{nullptr};  // read without the lock by every event set

  void Arm(const void* object) {
    std::lock_guard guard(lock);
    state = State::Armed;
    reached = false;
    armed = object;
  }
  bool StateIs(State a, State b) {
    std::lock_guard guard(lock);
    return state == a || state == b;
  }
  bool Holding() { return StateIs(State::Held, State::Held); }
  bool Reached() {
    std::lock_guard guard(lock);
    return reached;
  }
  // With the lock held: a routine pending or held goes on.
  void LetGoLocked() {
    if (state == State::Pending || state == State::Held) {
      state = State::Released;
      changed.notify_all();
    }
  }
  // Lets a held routine (or one on its way to its hold) go on, and disarms.
  void Release() {
    std::lock_guard guard(lock);
    armed = nullptr;
    if (state == State::Armed) state = State::Idle;
    LetGoLocked();
  }
  // By the routine to hold, with `guard` on the lock: held until let go.
  void HoldHere(std::unique_lock<std::mutex>& guard) {
    state = State::Held;
    changed.notify_all();
    changed.wait(guard, [&] { return state != State::Held; });
    if (state == State::Released) state = State::Idle;
  }
  // With the lock held, by the routine that signalled `object`: whether it is the one to hold (the hold
  // then stands as `next`).
  bool TakeLocked(const void* object, State next) {
    if (state != State::Armed || armed != object) return false;
    armed = nullptr;
    state = next;
    reached = true;
    return true;
  }
  // By the routine that reached `object`: held there until let go when it is the armed one.
  void HoldIfArmed(const void* object) {
    if (object == nullptr || armed.load(std::memory_order_relaxed) != object) return;
    std::unique_lock guard(lock);
    if (TakeLocked(object, State::Held)) HoldHere(guard);
  }
};

// One knob's hold, told apart by `Knob`; never destroyed: a thread it holds may use it until the process
// ends.
template <class Knob>
Hold& Instance() {
  static auto* hold = new Hold;
  return *hold;
}

}  // namespace platform::km::signal_hold
