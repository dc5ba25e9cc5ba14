// What the PnP manager tells the rest of the I/O manager. Not for drivers.
#pragma once

#include <string>

#include "platform/km/io.h"

namespace platform::km::pnp::detail {
// Registry path of a device's hardware (PLUGPLAY_REGKEY_DEVICE) or software (PLUGPLAY_REGKEY_DRIVER) key;
// `device` may be any device object of the stack. False when the stack is unknown.
bool DeviceKeyPath(PDEVICE_OBJECT device, ULONG keyType, std::u16string* path);
}  // namespace platform::km::pnp::detail
