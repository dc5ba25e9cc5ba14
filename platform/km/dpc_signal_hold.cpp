// The DPC hold knob: one armed object, and the routine held on it under a mutex of its own.
#include "platform/km/dpc_signal_hold.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/km/dpc.h"
#include "platform/km/spin_lock.h"

namespace platform::km::dpc_signal_hold {

namespace {

enum class State { Idle, Armed, Pending, Held, Released };

struct Hold {
  std::mutex lock;
  std::condition_variable changed;
  State state = State::Idle;
  bool reached = false;
  std::atomic<const void*> armed{nullptr};  // read without the lock by every event set
};

Hold& H() {
  static auto* hold = new Hold;  // never destroyed: DPC threads may use it until the process ends
  return *hold;
}

// With the lock held: a routine pending or held goes on.
void LetGoLocked(Hold& h) {
  if (h.state == State::Pending || h.state == State::Held) {
    h.state = State::Released;
    h.changed.notify_all();
  }
}

}  // namespace

void Arm(const void* object) {
  Hold& h = H();
  std::lock_guard guard(h.lock);
  h.state = State::Armed;
  h.reached = false;
  h.armed = object;
}

bool Holding() {
  Hold& h = H();
  std::lock_guard guard(h.lock);
  return h.state == State::Held;
}

bool Caught() {
  Hold& h = H();
  std::lock_guard guard(h.lock);
  return h.state == State::Pending || h.state == State::Held;
}

bool Reached() {
  Hold& h = H();
  std::lock_guard guard(h.lock);
  return h.reached;
}

void Release() {
  Hold& h = H();
  std::lock_guard guard(h.lock);
  h.armed = nullptr;
  if (h.state == State::Armed) h.state = State::Idle;
  LetGoLocked(h);
}

namespace detail {

void Signalled(const void* object) {
  Hold& h = H();
  if (object == nullptr || h.armed.load(std::memory_order_relaxed) != object || !dpc::OnDpcThread()) return;
  std::lock_guard guard(h.lock);
  if (h.state != State::Armed || h.armed != object) return;
  h.armed = nullptr;
  h.state = State::Pending;
  h.reached = true;
  pending = true;
}

void HoldIfFree() {
  if (SpinLocksHeldByCurrentThread().empty()) HoldNow();
}

void HoldNow() {
  pending = false;
  Hold& h = H();
  std::unique_lock guard(h.lock);
  if (h.state == State::Pending) {
    h.state = State::Held;
    h.changed.notify_all();
    h.changed.wait(guard, [&] { return h.state != State::Held; });
  }
  if (h.state == State::Released) h.state = State::Idle;
}

void Flushing() {
  Hold& h = H();
  std::lock_guard guard(h.lock);
  LetGoLocked(h);
}

}  // namespace detail

}  // namespace platform::km::dpc_signal_hold
