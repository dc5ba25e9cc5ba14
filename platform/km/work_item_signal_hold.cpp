// The work item hold knob, on the state the DPC hold knob keeps as well.
#include "platform/km/work_item_signal_hold.h"

#include "platform/km/signal_hold_state.h"

namespace platform::km::work_item_signal_hold {

namespace {

using signal_hold::Hold;
using signal_hold::State;

Hold& H() {
  static auto* hold = new Hold;  // never destroyed: the worker thread may use it until the process ends
  return *hold;
}

}  // namespace

void Arm(const void* object) { H().Arm(object); }
bool Holding() { return H().StateIs(State::Held, State::Held); }
bool Reached() { return H().Reached(); }
void Release() { H().Release(); }

namespace detail {

void Signalled(const void* object) {
  Hold& h = H();
  if (object == nullptr || !workItemThread || h.armed.load(std::memory_order_relaxed) != object) return;
  std::unique_lock guard(h.lock);
  if (h.TakeLocked(object, State::Held)) h.HoldHere(guard);
}

}  // namespace detail

}  // namespace platform::km::work_item_signal_hold
