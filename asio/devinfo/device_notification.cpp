/*
 * Registers a window for broadcast messages about audio-category device interfaces only; the
 * filter names that class.
 */
#include "asio/devinfo/device_notification.h"

#include "platform/ks/ksmedia.h"

HDEVNOTIFY registerDeviceNotification(HWND window) {
  DEV_BROADCAST_DEVICEINTERFACE_W filter{};
  filter.dbcc_size = sizeof filter;
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_classguid = KSCATEGORY_AUDIO;
  return RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
}
