// The calling thread's last error.
#pragma once

#include "platform/win32/win_types.h"

DWORD GetLastError();
void SetLastError(DWORD error);
