// NT statuses as Win32 errors: the one table every stand-in call that fails on a kernel status goes
// through (GetLastError after a file call, SetupAPI's property reads).
#pragma once

#include "platform/win32/win_types.h"

inline constexpr LONG ERROR_GEN_FAILURE = 31;
inline constexpr LONG ERROR_NOT_READY = 21;
inline constexpr LONG ERROR_BAD_COMMAND = 22;
inline constexpr LONG ERROR_DEV_NOT_EXIST = 55;
inline constexpr LONG ERROR_SEM_TIMEOUT = 121;
inline constexpr LONG ERROR_MR_MID_NOT_FOUND = 317;
inline constexpr LONG ERROR_DEVICE_NOT_CONNECTED = 1167;
inline constexpr LONG ERROR_NO_SYSTEM_RESOURCES = 1450;
inline constexpr LONG ERROR_DEVICE_REMOVED = 1617;
inline constexpr LONG ERROR_INVALID_USER_BUFFER = 1784;
inline constexpr LONG ERROR_NO_MORE_FILES = 18;
inline constexpr LONG ERROR_NOT_FOUND = 1168;
inline constexpr LONG ERROR_NOINTERFACE = 632;
inline constexpr LONG ERROR_CRC = 23;
inline constexpr LONG ERROR_UNEXP_NET_ERR = 59;

// The Win32 error of an NT status (ERROR_SUCCESS for success statuses; ERROR_MR_MID_NOT_FOUND for a
// status without an entry, as Windows answers).
ULONG RtlNtStatusToDosError(NTSTATUS status);
