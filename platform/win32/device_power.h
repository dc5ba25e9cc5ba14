// Whether the device behind a file handle is powered: D0 counts as working, any lower state as not.
#pragma once

#include "platform/km/io.h"
#include "platform/win32/win_types.h"

BOOL GetDevicePowerState(HANDLE device, BOOL* on);

namespace platform::win32 {

// The I/O manager's file object behind a device file handle; null with the last error set otherwise.
PFILE_OBJECT FileObjectOfHandle(HANDLE handle);

}  // namespace platform::win32
