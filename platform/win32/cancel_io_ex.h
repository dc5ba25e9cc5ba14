// Cancelling every thread's requests on a file handle, as a thread that must stop another one's I/O does.
#pragma once

#include "platform/win32/files.h"
#include "platform/win32/win_types.h"

// Cancels all requests in flight on `file`, whichever thread issued them. Only the whole handle can be
// named here: `overlapped` must be null (ERROR_INVALID_PARAMETER otherwise). FALSE with ERROR_NOT_FOUND
// when nothing was in flight, as on Windows.
BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped);
