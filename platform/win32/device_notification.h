// Device-change notification for windows: a window registered for a device-interface class gets
// WM_DEVICECHANGE with DBT_DEVICEARRIVAL when an interface of that class is enabled and
// DBT_DEVICEREMOVECOMPLETE when one is disabled (its device removed). The message is posted, so it reaches the
// window in order with its other messages whichever thread changed the device; the broadcast record lParam
// points to stays valid until the registration ends.
#pragma once

#include "platform/win32/window_types.h"

using HDEVNOTIFY = void*;

inline constexpr DWORD DEVICE_NOTIFY_WINDOW_HANDLE = 0x0;
inline constexpr DWORD DEVICE_NOTIFY_ALL_INTERFACE_CLASSES = 0x4;
inline constexpr DWORD DBT_DEVTYP_DEVICEINTERFACE = 0x5;
inline constexpr WPARAM DBT_DEVICEARRIVAL = 0x8000;
inline constexpr WPARAM DBT_DEVICEREMOVECOMPLETE = 0x8004;

struct DEV_BROADCAST_HDR {
  DWORD dbch_size;
  DWORD dbch_devicetype;
  DWORD dbch_reserved;
};

// Variable length: the interface path continues past dbcc_name[0].
struct DEV_BROADCAST_DEVICEINTERFACE_W {
  DWORD dbcc_size;
  DWORD dbcc_devicetype;
  DWORD dbcc_reserved;
  GUID dbcc_classguid;
  WCHAR dbcc_name[1];
};

// `filter` is a DEV_BROADCAST_DEVICEINTERFACE_W naming the class (any class with
// DEVICE_NOTIFY_ALL_INTERFACE_CLASSES). Null with ERROR_INVALID_PARAMETER for another filter or recipient kind,
// ERROR_INVALID_WINDOW_HANDLE for a window that does not exist.
HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, LPVOID filter, DWORD flags);
BOOL UnregisterDeviceNotification(HDEVNOTIFY notification);
