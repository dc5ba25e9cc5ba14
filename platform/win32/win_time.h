// Time as user mode reads it, all from the machine's one clock: the multimedia timer and tick count in
// milliseconds since boot (wrapping after about 49.7 days), the performance counter at 10 MHz, and the
// system time.
#pragma once

#include "platform/win32/win_types.h"

DWORD timeGetTime();
DWORD GetTickCount();
ULONGLONG GetTickCount64();
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);
void GetSystemTimeAsFileTime(LPFILETIME time);

using MMRESULT = UINT;
inline constexpr MMRESULT TIMERR_NOERROR = 0;
inline constexpr MMRESULT TIMERR_NOCANDO = 97;
MMRESULT timeBeginPeriod(UINT period);
MMRESULT timeEndPeriod(UINT period);
