// The power manager's side of device power: device power IRPs sent to the top of a device's stack, in the
// order Windows sends them. A change to a lower-power state is queried first and only made when no
// driver of the stack vetoed the query; a return to D0 is never queried.
#pragma once

#include "platform/km/io.h"

namespace platform::km::power {

// One IRP_MN_QUERY_POWER or IRP_MN_SET_POWER for a device power state, sent to the top of `device`'s stack
// and waited for. Returns the status the stack completed it with.
NTSTATUS SendDevicePowerIrp(PDEVICE_OBJECT device, UCHAR minorFunction, DEVICE_POWER_STATE state);

// Query (for a state other than D0), then set unless the query was vetoed. Returns the veto or the set's
// status.
NTSTATUS ChangeDevicePowerState(PDEVICE_OBJECT device, DEVICE_POWER_STATE state);

// The state of the last IRP_MN_SET_POWER the device's stack completed successfully; D0 for a device that
// was never sent one. `device` may be any device object of the stack.
DEVICE_POWER_STATE CurrentDevicePowerState(PDEVICE_OBJECT device);

}  // namespace platform::km::power
