/*
 * Converts between 100-nanosecond file-time ticks and SYSTEMTIME fields through day counts
 * relative to 1970, and formats dates and times as English text. The four format calls share
 * Format, which checks the locale and arguments and resolves the given or current time. It then
 * builds narrow text with DateText or TimeOnly and copies it out through CopyOut, widening it
 * first for the W calls.
 */
#include "platform/win32/date_format.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/win32/last_error.h"
#include "platform/win32/strings.h"
#include "platform/win32/win_time.h"

namespace {

constexpr ULONGLONG kTicksPerSecond = 10'000'000;
constexpr ULONGLONG kSecondsPerDay = 86'400;
// Days from 1601-01-01 (the file time's origin) to 1970-01-01.
constexpr LONGLONG kDays1601To1970 = 134'774;
// 30827-12-31 23:59:59.999, the last time a SYSTEMTIME holds.
constexpr ULONGLONG kLastFileTime = 0x7FFF35F4F06C7FFFull;

const char* const kDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};
const char* const kMonthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

// Civil date of a day count from 1970-01-01 (proleptic Gregorian calendar).
void CivilFromDays(LONGLONG days, LONGLONG* year, unsigned* month, unsigned* day) {
  // Shifting by 719468 moves the origin to the first of March of year 0, so each computed year
  // ends with February and its leap day; 146097 is the day count of 400 Gregorian years. Example:
  // days 0 gives era 4, dayOfEra 135080, yearOfEra 369, dayOfYear 306 and monthIndex 10, so month
  // 1, day 1 and year 369 + 1600 + 1 = 1970.
  days += 719'468;
  // Subtracting 146096 before dividing makes the division round down, not toward zero, for days
  // before the shifted origin.
  const LONGLONG era = (days >= 0 ? days : days - 146'096) / 146'097;
  const auto dayOfEra = static_cast<unsigned>(days - era * 146'097);
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36'524 - dayOfEra / 146'096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // monthIndex counts months from March (0) to February (11); the next lines map it back to 1
  // through 12 and carry January and February into the following year.
  const unsigned monthIndex = (5 * dayOfYear + 2) / 153;
  *day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
  *month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
  *year = static_cast<LONGLONG>(yearOfEra) + era * 400 + (*month <= 2 ? 1 : 0);
}

LONGLONG DaysFromCivil(LONGLONG year, unsigned month, unsigned day) {
  // This is the inverse of CivilFromDays: January and February count as the end of the previous
  // year, so the leap day lands on the last day of the computed year.
  year -= month <= 2 ? 1 : 0;
  const LONGLONG era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146'097 + static_cast<LONGLONG>(dayOfEra) - 719'468;
}

bool ValidTime(const SYSTEMTIME& t) {
  return t.wYear >= 1601 && t.wYear <= 30827 && t.wMonth >= 1 && t.wMonth <= 12 && t.wDay >= 1 &&
         t.wDay <= 31 && t.wHour < 24 && t.wMinute < 60 && t.wSecond < 60 && t.wMilliseconds < 1000;
}

bool Resolve(const SYSTEMTIME* given, SYSTEMTIME* out) {
  if (given != nullptr) {
    if (!ValidTime(*given)) return false;
    *out = *given;
    // The weekday is recomputed, as Windows does, so a wrong one in the caller's record does not show.
    const LONGLONG days = DaysFromCivil(given->wYear, given->wMonth, given->wDay);
    // days % 7 lies in -6..6 for days before 1970; adding 11 keeps it positive and offsets by
    // Thursday (4), the weekday of day 0. Day 0 gives 4, and day -1 gives 10 % 7 = 3.
    out->wDayOfWeek = static_cast<WORD>(((days % 7) + 11) % 7);
    return true;
  }
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  // With no time given, the current system time from the file-time clock is used; its conversion
  // fails only past the last SYSTEMTIME.
  return FileTimeToSystemTime(&now, out) != FALSE;
}

std::string DateText(DWORD flags, const SYSTEMTIME& t) {
  char text[96];
  // Any flags without DATE_LONGDATE, zero included, give the short numeric form.
  if (flags & DATE_LONGDATE)
    std::snprintf(text, sizeof text, "%s, %s %u, %u", kDayNames[t.wDayOfWeek], kMonthNames[t.wMonth - 1],
                  t.wDay, t.wYear);
  else
    std::snprintf(text, sizeof text, "%u/%u/%u", t.wMonth, t.wDay, t.wYear);
  return text;
}

std::string TimeText(const SYSTEMTIME& t) {
  char text[32];
  // Hours 0 and 12 both print as 12: hour 0 gives "12:... AM" and hour 13 gives "1:... PM".
  const unsigned hour12 = t.wHour % 12 == 0 ? 12 : t.wHour % 12;
  std::snprintf(text, sizeof text, "%u:%02u:%02u %s", hour12, t.wMinute, t.wSecond,
                t.wHour < 12 ? "AM" : "PM");
  return text;
}

bool KnownLocale(LCID locale) { return locale == LOCALE_USER_DEFAULT || locale == LOCALE_SYSTEM_DEFAULT; }

// Copies `text` and its terminator out in the caller's unit; the count with the terminator, or 0.
template <class Char>
int CopyOut(const std::basic_string<Char>& text, Char* out, int size) {
  const int needed = static_cast<int>(text.size() + 1);
  // A size of 0 only asks for the length with the terminator, for example 9 for eight characters,
  // and writes nothing.
  if (size == 0) return needed;
  if (out == nullptr || size < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(out, text.c_str(), static_cast<size_t>(needed) * sizeof(Char));
  return needed;
}

template <class Char>
int Format(LCID locale, const SYSTEMTIME* given, const void* format, Char* out, int size,
           std::string (*make)(DWORD, const SYSTEMTIME&), DWORD flags) {
  SYSTEMTIME t;
  // Only the locale's own pictures are known here.
  if (!KnownLocale(locale) || format != nullptr || size < 0 || !Resolve(given, &t)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::string text = make(flags, t);
  if constexpr (sizeof(Char) == 1)
    return CopyOut(text, out, size);
  else
    return CopyOut(platform::win32::Widen(text), out, size);
}

// Adapts TimeText to the formatter signature Format takes; the flags are ignored.
std::string TimeOnly(DWORD, const SYSTEMTIME& t) { return TimeText(t); }

}  // namespace

BOOL FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime) {
  if (fileTime == nullptr || systemTime == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const ULONGLONG ticks = (static_cast<ULONGLONG>(fileTime->dwHighDateTime) << 32) | fileTime->dwLowDateTime;
  // Ticks past the last representable SYSTEMTIME are refused, so the computed year always fits a
  // WORD.
  if (ticks > kLastFileTime) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const ULONGLONG seconds = ticks / kTicksPerSecond;
  const auto days = static_cast<LONGLONG>(seconds / kSecondsPerDay);
  const ULONGLONG secondOfDay = seconds % kSecondsPerDay;
  LONGLONG year;
  unsigned month, day;
  // The day count since 1601 is rebased to 1970 for CivilFromDays, so ticks 0 yields year 1601,
  // month 1, day 1.
  CivilFromDays(days - kDays1601To1970, &year, &month, &day);
  systemTime->wYear = static_cast<WORD>(year);
  systemTime->wMonth = static_cast<WORD>(month);
  systemTime->wDay = static_cast<WORD>(day);
  systemTime->wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
  systemTime->wHour = static_cast<WORD>(secondOfDay / 3600);
  systemTime->wMinute = static_cast<WORD>(secondOfDay / 60 % 60);
  systemTime->wSecond = static_cast<WORD>(secondOfDay % 60);
  // The remainder within the second, divided by 10000 ticks per millisecond, drops any
  // sub-millisecond part.
  systemTime->wMilliseconds = static_cast<WORD>(ticks % kTicksPerSecond / 10'000);
  return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, LPFILETIME fileTime) {
  if (systemTime == nullptr || fileTime == nullptr || !ValidTime(*systemTime)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const LONGLONG days =
      DaysFromCivil(systemTime->wYear, systemTime->wMonth, systemTime->wDay) + kDays1601To1970;
  // The 3600ull and 60ull factors widen the hour and minute products to 64 bits before they are
  // summed.
  const ULONGLONG seconds = static_cast<ULONGLONG>(days) * kSecondsPerDay + systemTime->wHour * 3600ull +
                            systemTime->wMinute * 60ull + systemTime->wSecond;
  const ULONGLONG ticks = seconds * kTicksPerSecond + systemTime->wMilliseconds * 10'000ull;
  fileTime->dwLowDateTime = static_cast<DWORD>(ticks);
  fileTime->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return TRUE;
}

int GetDateFormatW(LCID locale, DWORD flags, const SYSTEMTIME* date, LPCWSTR format, LPWSTR out, int chars) {
  return Format(locale, date, format, out, chars, DateText, flags);
}

int GetDateFormatA(LCID locale, DWORD flags, const SYSTEMTIME* date, LPCSTR format, LPSTR out, int bytes) {
  return Format(locale, date, format, out, bytes, DateText, flags);
}

int GetTimeFormatW(LCID locale, DWORD flags, const SYSTEMTIME* time, LPCWSTR format, LPWSTR out, int chars) {
  return Format(locale, time, format, out, chars, TimeOnly, flags);
}

int GetTimeFormatA(LCID locale, DWORD flags, const SYSTEMTIME* time, LPCSTR format, LPSTR out, int bytes) {
  return Format(locale, time, format, out, bytes, TimeOnly, flags);
}
