// The DPC hold knob: one armed object, and the routine held on it under a mutex of its own.
#include "platform/km/dpc_signal_hold.h"

#include "platform/km/dpc.h"
#include "platform/km/signal_hold_state.h"
#include "platform/km/spin_lock.h"

namespace platform::km::dpc_signal_hold {

namespace {

using signal_hold::Hold;
using signal_hold::State;

struct Knob;
// Every function here works on the one Hold that signal_hold::Instance<Knob>() returns; Knob is
// declared only to name that instance.
Hold& H() { return signal_hold::Instance<Knob>(); }

}  // namespace

void Arm(const void* object) { H().Arm(object); }
bool Holding() { return H().Holding(); }
bool Caught() { return H().StateIs(State::Pending, State::Held); }
bool Reached() { return H().Reached(); }

void Release() { H().Release(); }

namespace detail {

void Signalled(const void* object) {
  Hold& h = H();
  // A cheap relaxed check that returns before taking the lock for unarmed objects and for callers
  // that are not DPC threads; TakeLocked then decides under the lock.
  if (object == nullptr || h.armed.load(std::memory_order_relaxed) != object || !dpc::OnDpcThread()) return;
  std::lock_guard guard(h.lock);
  // `pending` is thread_local, so only this routine's thread later stops, once it has let go of
  // its spin locks.
  if (h.TakeLocked(object, State::Pending)) pending = true;
}

void HoldIfFree() {
  // With a spin lock still owned the hold is put off; HoldNow then runs from the release that
  // leaves none.
  if (SpinLocksHeldByCurrentThread().empty()) HoldNow();
}

void HoldNow() {
  // Cleared first, so one signal leads to at most one hold.
  pending = false;
  Hold& h = H();
  std::unique_lock guard(h.lock);
  // If Release came before the routine got here, it skips the hold and returns the knob to Idle.
  if (h.state == State::Pending)
    h.HoldHere(guard);
  else if (h.state == State::Released)
    h.state = State::Idle;
}

void Flushing() {
  Hold& h = H();
  std::lock_guard guard(h.lock);
  // Lets a held routine go on, so the flush's wait for running routines can end.
  h.LetGoLocked();
}

}  // namespace detail

}  // namespace platform::km::dpc_signal_hold
