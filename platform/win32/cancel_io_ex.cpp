/*
 * Cancels every request in flight on the handle's file object through the I/O manager, refusing a
 * specific OVERLAPPED and reporting ERROR_NOT_FOUND when the cancel count is zero.
 */
#include "platform/win32/cancel_io_ex.h"

#include "platform/km/io.h"
#include "platform/win32/device_power.h"
#include "platform/win32/last_error.h"
#include "platform/win32/nt_errors.h"

BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped) {
  if (overlapped != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  PFILE_OBJECT object = platform::win32::FileObjectOfHandle(file);
  if (object == nullptr) return FALSE;
  if (platform::km::io::CancelFileRequests(object) == 0) {
    SetLastError(ERROR_NOT_FOUND);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}
