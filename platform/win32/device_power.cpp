/*
 * Reports whether a handle's device is in D0 by reading the current power state of the file
 * object's device.
 */
#include "platform/win32/device_power.h"

#include "platform/km/power.h"
#include "platform/win32/last_error.h"

BOOL GetDevicePowerState(HANDLE device, BOOL* on) {
  if (on == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  PFILE_OBJECT file = platform::win32::FileObjectOfHandle(device);
  if (file == nullptr || file->DeviceObject == nullptr) {
    // Any lookup failure is reported as ERROR_INVALID_HANDLE, replacing the error the lookup set.
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *on = platform::km::power::CurrentDevicePowerState(file->DeviceObject) == PowerDeviceD0 ? TRUE : FALSE;
  return TRUE;
}
