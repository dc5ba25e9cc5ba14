/*
 * Answers Win32 time queries from the kernel clock: millisecond counts divide clk::Now by
 * kTicksPerMillisecond, the performance counter comes from KeQueryPerformanceCounter and file time
 * from clk::SystemTime.
 */
#include "platform/win32/win_time.h"

#include "platform/km/clock.h"

namespace clk = platform::km::clock;

// The DWORD cast keeps only the low 32 bits, so these counts wrap; GetTickCount64 keeps all of
// them.
DWORD timeGetTime() { return static_cast<DWORD>(clk::Now() / clk::kTicksPerMillisecond); }
DWORD GetTickCount() { return static_cast<DWORD>(clk::Now() / clk::kTicksPerMillisecond); }
ULONGLONG GetTickCount64() { return static_cast<ULONGLONG>(clk::Now() / clk::kTicksPerMillisecond); }

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
  if (count == nullptr) return FALSE;
  *count = KeQueryPerformanceCounter(nullptr);
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  if (frequency == nullptr) return FALSE;
  KeQueryPerformanceCounter(frequency);
  return TRUE;
}

void GetSystemTimeAsFileTime(LPFILETIME time) {
  LONGLONG t = clk::SystemTime();
  time->dwLowDateTime = static_cast<DWORD>(t);
  time->dwHighDateTime = static_cast<DWORD>(static_cast<ULONGLONG>(t) >> 32);
}

// Any nonzero period is accepted and changes nothing.
MMRESULT timeBeginPeriod(UINT period) { return period == 0 ? TIMERR_NOCANDO : TIMERR_NOERROR; }
MMRESULT timeEndPeriod(UINT period) { return period == 0 ? TIMERR_NOCANDO : TIMERR_NOERROR; }
