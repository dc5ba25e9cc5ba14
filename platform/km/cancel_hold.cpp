// The cancellation hold knob, on the state the signal hold knobs keep as well.
#include "platform/km/cancel_hold.h"

#include "platform/km/signal_hold_state.h"

namespace platform::km::cancel_hold {

namespace {

using signal_hold::Hold;
using signal_hold::State;

Hold& H() {
  static auto* hold = new Hold;  // never destroyed: a cancelling thread may use it until the process ends
  return *hold;
}

}  // namespace

void Arm(const void* fileObject) { H().Arm(fileObject); }
bool Holding() { return H().StateIs(State::Held, State::Held); }
void Release() { H().Release(); }

namespace detail {

void RoutineTaken(const void* fileObject) {
  Hold& h = H();
  if (fileObject == nullptr || h.armed.load(std::memory_order_relaxed) != fileObject) return;
  std::unique_lock guard(h.lock);
  if (h.TakeLocked(fileObject, State::Held)) h.HoldHere(guard);
}

}  // namespace detail

}  // namespace platform::km::cancel_hold
