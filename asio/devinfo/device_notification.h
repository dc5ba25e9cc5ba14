// Arrival and removal of audio device interfaces reported to a window, so a list can be rebuilt.
#pragma once

#include "platform/win32/device_notification.h"

// Registers `window` for KSCATEGORY_AUDIO interface arrival and removal; the notification handle, or null.
HDEVNOTIFY registerDeviceNotification(HWND window);
