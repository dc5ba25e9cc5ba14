// Calendar conversion and the locale's date and time texts.
#include "platform/win32/date_format.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/win32/windows.h"

namespace {

// Splits a 64-bit tick count into the two DWORD halves of a FILETIME, low half first. For example,
// At(0x01DA6F06696BA480ull) gives low 0x696BA480 and high 0x01DA6F06.
FILETIME At(unsigned long long ticks) { return {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)}; }

TEST(DateFormat, FileTimesBecomeCalendarTimesAndTexts) {
  const struct {
    unsigned long long ticks;
    const char* date;
    const char* shortDate;
    const char* time;
  } cases[] = {
      {0, "Monday, January 1, 1601", "1/1/1601", "12:00:00 AM"},
      {0x01DA6F06696BA480ull, "Tuesday, March 5, 2024", "3/5/2024", "2:07:09 PM"},
      {0x01D1CB4FDA8D4000ull, "Tuesday, June 21, 2016", "6/21/2016", "12:00:00 AM"},
  };
  // Each case first checks that FILETIME to SYSTEMTIME and back returns the same two halves. It
  // then formats the converted time in the user default locale. Tick 0 is the very start of the
  // FILETIME range, shown as January 1, 1601.
  for (const auto& c : cases) {
    const FILETIME file = At(c.ticks);
    SYSTEMTIME t;
    ASSERT_TRUE(FileTimeToSystemTime(&file, &t)) << c.date;
    FILETIME back;
    ASSERT_TRUE(SystemTimeToFileTime(&t, &back));
    EXPECT_EQ(back.dwLowDateTime, file.dwLowDateTime) << c.date;
    EXPECT_EQ(back.dwHighDateTime, file.dwHighDateTime) << c.date;
    char text[64];
    ASSERT_GT(GetDateFormatA(LOCALE_USER_DEFAULT, DATE_LONGDATE, &t, nullptr, text, sizeof text), 0);
    EXPECT_STREQ(text, c.date);
    ASSERT_GT(GetDateFormatA(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &t, nullptr, text, sizeof text), 0);
    EXPECT_STREQ(text, c.shortDate);
    ASSERT_GT(GetTimeFormatA(LOCALE_USER_DEFAULT, 0, &t, nullptr, text, sizeof text), 0);
    EXPECT_STREQ(text, c.time);
    WCHAR wide[64];
    // The wide form returns the characters written including the terminating NUL, so "2:07:09 PM"
    // (10 characters) must give 11.
    const int chars = GetTimeFormatW(LOCALE_USER_DEFAULT, 0, &t, nullptr, wide, 64);
    EXPECT_EQ(std::u16string(wide), platform::win32::Widen(c.time));
    EXPECT_EQ(chars, static_cast<int>(std::string(c.time).size() + 1));
  }
}

TEST(DateFormat, SizesAndRefusals) {
  // The fields are year, month, weekday, day, hour, minute, second and milliseconds. The weekday
  // is left 0 on purpose.
  SYSTEMTIME t = {2024, 2, 0, 29, 23, 59, 59, 999};
  char text[64];
  // The returned length counts the terminating NUL: 27 characters of text plus one gives 28. A
  // null buffer with size 0 asks only for that length, and a size of 27 is one short.
  ASSERT_EQ(GetDateFormatA(LOCALE_USER_DEFAULT, DATE_LONGDATE, &t, nullptr, text, sizeof text), 28);
  EXPECT_STREQ(text, "Thursday, February 29, 2024");  // the weekday is worked out, not taken
  EXPECT_EQ(GetDateFormatA(LOCALE_USER_DEFAULT, DATE_LONGDATE, &t, nullptr, nullptr, 0), 28);
  EXPECT_EQ(GetDateFormatA(LOCALE_USER_DEFAULT, DATE_LONGDATE, &t, nullptr, text, 27), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  SYSTEMTIME bad = t;
  bad.wMonth = 13;
  EXPECT_EQ(GetDateFormatA(LOCALE_USER_DEFAULT, DATE_LONGDATE, &bad, nullptr, text, sizeof text), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(GetTimeFormatA(0x0409, 0, &t, nullptr, text, sizeof text), 0);  // only the default locales
  // A value with the top bit set is refused by the conversion.
  const FILETIME tooLate = At(0x8000000000000000ull);
  SYSTEMTIME out;
  EXPECT_FALSE(FileTimeToSystemTime(&tooLate, &out));
}

}  // namespace
