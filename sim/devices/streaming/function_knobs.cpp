/*
 * Arms faults on a UAC device model. Clock-validity GETs on any target are replaced, and
 * sampling-frequency SETs stall: on the clock source for class 2.0, otherwise on the endpoint.
 */
#include "sim/devices/streaming/function_knobs.h"

namespace sim::streaming {

void ClockNeverValid(sim::uac::UacDevice& device) {
  device.AddControlFault(sim::uac::ControlKind::kClockValidity, sim::devices::ControlFault::Replace({}, {0}),
                         sim::uac::kAnyTarget, sim::uac::Access::kGet);
}

void RefuseRateChanges(sim::uac::UacDevice& device) {
  if (device.Function() == nullptr) return;
  const bool v2 = device.Function()->Layout().version == sim::uac::UacVersion::k20;
  device.Stall(v2 ? sim::uac::ControlKind::kClockFrequency : sim::uac::ControlKind::kEndpointFrequency,
               sim::uac::kAnyTarget, sim::uac::Access::kSet);
}

}  // namespace sim::streaming
