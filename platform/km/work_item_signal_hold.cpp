// The work item hold knob, on the state the DPC hold knob keeps as well.
#include "platform/km/work_item_signal_hold.h"

#include "platform/km/signal_hold_state.h"

namespace platform::km::work_item_signal_hold {

namespace {

struct Knob;
signal_hold::Hold& H() { return signal_hold::Instance<Knob>(); }

}  // namespace

void Arm(const void* object) { H().Arm(object); }
bool Holding() { return H().Holding(); }
bool Reached() { return H().Reached(); }
void Release() { H().Release(); }

namespace detail {

void Signalled(const void* object) {
  if (workItemThread) H().HoldIfArmed(object);
}

}  // namespace detail

}  // namespace platform::km::work_item_signal_hold
