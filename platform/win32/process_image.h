// The image file of a process in the kernel's device-path form ("\Device\HarddiskVolume3\...").
#pragma once

#include "platform/win32/win_types.h"

inline constexpr ACCESS_MASK PROCESS_VM_READ = 0x0010;

// Characters written without the terminator; 0 with the last error set on failure (the handle needs query
// rights; a short buffer gives ERROR_INSUFFICIENT_BUFFER).
DWORD GetProcessImageFileNameW(HANDLE process, LPWSTR imageFileName, DWORD size);
