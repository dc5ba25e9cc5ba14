// The cancellation hold knob, on the state the signal hold knobs keep as well.
#include "platform/km/cancel_hold.h"

#include "platform/km/signal_hold_state.h"

namespace platform::km::cancel_hold {

namespace {

struct Knob;
signal_hold::Hold& H() { return signal_hold::Instance<Knob>(); }

}  // namespace

void Arm(const void* fileObject) { H().Arm(fileObject); }
bool Holding() { return H().Holding(); }
void Release() { H().Release(); }

namespace detail {

void RoutineTaken(const void* fileObject) { H().HoldIfArmed(fileObject); }

}  // namespace detail

}  // namespace platform::km::cancel_hold
