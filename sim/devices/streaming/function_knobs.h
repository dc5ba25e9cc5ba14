// Faults of a streaming device's audio function that both streaming models offer.
#pragma once

#include "sim/devices/uac/uac_device.h"

namespace sim::streaming {

// Makes the clock-validity control of every clock source of `device` read false from now on.
void ClockNeverValid(sim::uac::UacDevice& device);
// Makes every SET CUR of a sampling frequency (class 2.0 clock source, class 1.0 endpoint) stall.
void RefuseRateChanges(sim::uac::UacDevice& device);

}  // namespace sim::streaming
