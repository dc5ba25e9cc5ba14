// The printf family and bounded copies the package formats its registry paths and texts with.
#include <gtest/gtest.h>

#include <functional>

#include "platform/win32/windows.h"

namespace {

// Each case pairs an expected text with a call that formats into the same 64-character buffer. %S
// takes a narrow string into wide output, %#X writes the prefix 0X in upper case, and %I64u prints
// 1ull << 40 as 1099511627776.
TEST(Strings, WideFormats) {
  struct Case {
    std::u16string expected;
    std::function<HRESULT(WCHAR*, size_t)> format;
  } cases[] = {
      {u"CLSID\\{AB}\\InprocServer32",
       [](WCHAR* d, size_t n) {
         return StringCchPrintfW(d, n, u"%s\\%s\\%s", u"CLSID", u"{AB}", u"InprocServer32");
       }},
      {u"narrow:abc", [](WCHAR* d, size_t n) { return StringCchPrintfW(d, n, u"narrow:%S", "abc"); }},
      {u"-42|0042|2a|0X2A",
       [](WCHAR* d, size_t n) { return StringCchPrintfW(d, n, u"%d|%04u|%x|%#X", -42, 42u, 42u, 42u); }},
      {u"[  ab][ab  ]",
       [](WCHAR* d, size_t n) { return StringCchPrintfW(d, n, u"[%4s][%-4s]", u"ab", u"ab"); }},
      {u"1099511627776", [](WCHAR* d, size_t n) { return StringCchPrintfW(d, n, u"%I64u", 1ull << 40); }},
  };
  for (const auto& c : cases) {
    WCHAR buffer[64];
    // Zero is S_OK, and every expected text fits in 64 characters together with its terminator.
    EXPECT_EQ(c.format(buffer, 64), 0);
    EXPECT_EQ(std::u16string(buffer), c.expected);
  }
}

TEST(Strings, BoundedCopiesCutAndTerminate) {
  WCHAR small[4] = {u'x', u'x', u'x', u'x'};
  // Four characters hold three plus the terminator, so "abcdef" fails with insufficient buffer yet
  // still leaves "abc" in place of the old x's.
  EXPECT_EQ(StringCchCopyW(small, 4, u"abcdef"), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::u16string(small), u"abc");
  // Formatting cuts the same way: the error comes back, but the first three characters are still
  // written and terminated.
  EXPECT_EQ(StringCchPrintfW(small, 4, u"%s", u"toolong"), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::u16string(small), u"too");
  char narrow[5];
  // sizeof narrow is 5 bytes, so the cut copy keeps four characters and the terminator.
  EXPECT_EQ(StringCchCopyA(narrow, sizeof narrow, "ORVANE ASIO"), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_STREQ(narrow, "ORVA");
  // A zero count is refused as an invalid parameter rather than reported as a buffer that is too
  // small.
  EXPECT_EQ(StringCchCopyW(small, 0, u"a"), STRSAFE_E_INVALID_PARAMETER);
}

TEST(Strings, CaseFolding) {
  WCHAR path[] = u"C:\\Program Files\\ORVANE\\X.DLL";
  CharLowerW(path);
  EXPECT_EQ(std::u16string(path), u"c:\\program files\\orvane\\x.dll");
  EXPECT_EQ(_wcsicmp(u"ABC", u"abc"), 0);
  EXPECT_LT(_wcsicmp(u"abc", u"abd"), 0);
}

}  // namespace
