// Whether the device behind a file handle is powered: D0 counts as working, any lower state as not.
#pragma once

#include "platform/win32/win_types.h"

BOOL GetDevicePowerState(HANDLE device, BOOL* on);
