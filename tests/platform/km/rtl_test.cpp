/*
 * Checks the counted UNICODE_STRING helpers, the safe string functions and the OS version queries
 * of the simulated runtime. Counted strings carry byte lengths and may lack a terminator, so
 * results are read through Text by Length rather than up to a null. Table and parameterised cases
 * give each input with the status, text and terminator state it must produce.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/platform/km/km_test_support.h"

namespace {

// Takes Length bytes at two per character, ignoring MaximumLength and any terminator.
std::u16string Text(const UNICODE_STRING& s) { return std::u16string(s.Buffer, s.Length / 2); }

TEST(UnicodeString, InitCountsBytesWithoutTerminator) {
  UNICODE_STRING s;
  RtlInitUnicodeString(&s, u"Parameters");
  // "Parameters" has 10 characters: Length is 20 bytes, and MaximumLength 22 adds the two-byte
  // terminator.
  EXPECT_EQ(s.Length, 20);
  EXPECT_EQ(s.MaximumLength, 22);
  RtlInitUnicodeString(&s, nullptr);
  EXPECT_EQ(s.Length, 0);
  EXPECT_EQ(s.Buffer, nullptr);
  // The constant form gives the same sizes: 5 characters, so 10 and 12.
  UNICODE_STRING c = RTL_CONSTANT_STRING(u"\\asio");
  EXPECT_EQ(c.Length, 10);
  EXPECT_EQ(c.MaximumLength, 12);
}

// capacityBytes is the buffer size offered to the string; terminated says whether a null follows
// the result.
struct AppendCase {
  const char* name;
  USHORT capacityBytes;
  const char16_t* start;
  const char16_t* append;
  NTSTATUS status;
  std::u16string result;
  bool terminated;
};
void PrintTo(const AppendCase& c, std::ostream* os) { *os << c.name; }

class Append : public ::testing::TestWithParam<AppendCase> {};

TEST_P(Append, FitsOrFailsWithoutChange) {
  const AppendCase& c = GetParam();
  WCHAR buffer[32];
  // Filled with '#' so the terminator check sees only zeros the functions wrote.
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  UNICODE_STRING s;
  RtlInitEmptyUnicodeString(&s, buffer, c.capacityBytes);
  UNICODE_STRING start;
  RtlInitUnicodeString(&start, c.start);
  // The copy truncates to capacity without failing: in copy_truncates, 6 characters into 4 bytes
  // keep 2.
  RtlCopyUnicodeString(&s, &start);
  EXPECT_EQ(RtlAppendUnicodeToString(&s, c.append), c.status);
  EXPECT_EQ(Text(s), c.result);
  // Looks at the character just past the result, which is 0 only if a terminator was written
  // there.
  EXPECT_EQ(buffer[s.Length / 2] == 0, c.terminated);
}

// fits_exactly: 8 bytes hold abcd with no room for a terminator and still succeed. too_long: 4 + 4
// bytes exceed 6, so the append fails and ab, terminated by the copy, stays unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, Append,
    ::testing::Values(AppendCase{"fits_with_room", 20, u"ab", u"cd", STATUS_SUCCESS, u"abcd", true},
                      AppendCase{"fits_exactly_no_terminator", 8, u"ab", u"cd", STATUS_SUCCESS, u"abcd",
                                 false},
                      AppendCase{"too_long", 6, u"ab", u"cd", STATUS_BUFFER_TOO_SMALL, u"ab", true},
                      AppendCase{"copy_truncates", 4, u"abcdef", u"", STATUS_SUCCESS, u"ab", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct CompareCase {
  const char16_t* a;
  const char16_t* b;
  bool insensitive;
  int sign;
};

TEST(UnicodeString, CompareAndEqualTable) {
  // A case-sensitive comparison orders by code unit, so ASIO sorts before asio; a shorter prefix
  // sorts first; case folding also equates the accented pair beyond ASCII.
  const CompareCase cases[] = {
      {u"asio", u"asio", false, 0}, {u"ASIO", u"asio", true, 0}, {u"ASIO", u"asio", false, -1},
      {u"asi", u"asio", false, -1}, {u"asio", u"asi", true, 1},  {u"\u00e9", u"\u00c9", true, 0},
      {u"", u"", false, 0},         {u"b", u"a", false, 1},
  };
  for (const auto& c : cases) {
    UNICODE_STRING a, b;
    RtlInitUnicodeString(&a, c.a);
    RtlInitUnicodeString(&b, c.b);
    LONG r = RtlCompareUnicodeString(&a, &b, c.insensitive);
    // Only the sign of the comparison is fixed, so it is reduced to -1, 0 or 1.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << "case " << &c - cases;
    // Equality must agree with a zero comparison in every case.
    EXPECT_EQ(RtlEqualUnicodeString(&a, &b, c.insensitive), c.sign == 0 ? TRUE : FALSE)
        << "case " << &c - cases;
  }
}

TEST(UnicodeString, IntegerConversionsBothWays) {
  WCHAR buffer[16];
  UNICODE_STRING s;
  RtlInitEmptyUnicodeString(&s, buffer, sizeof buffer);
  EXPECT_EQ(RtlIntegerToUnicodeString(44100, 10, &s), STATUS_SUCCESS);
  EXPECT_EQ(Text(s), u"44100");
  ULONG value = 0;
  // Base 0 takes the base from the text: plain digits as decimal, a 0x prefix as hex, so 0x1F
  // gives 31.
  EXPECT_EQ(RtlUnicodeStringToInteger(&s, 0, &value), STATUS_SUCCESS);
  EXPECT_EQ(value, 44100u);
  UNICODE_STRING hex = RTL_CONSTANT_STRING(u"0x1F");
  EXPECT_EQ(RtlUnicodeStringToInteger(&hex, 0, &value), STATUS_SUCCESS);
  EXPECT_EQ(value, 31u);
  WCHAR small[2];
  RtlInitEmptyUnicodeString(&s, small, sizeof small);
  // 768000 needs 6 characters, 12 bytes, but the buffer holds 4.
  EXPECT_EQ(RtlIntegerToUnicodeString(768000, 10, &s), STATUS_BUFFER_OVERFLOW);
}

struct PrintfCase {
  const char* name;
  SIZE_T cch;
  std::u16string expected;
  NTSTATUS status;
};

TEST(SafeString, PrintfWideConventionsAndTruncation) {
  UNICODE_STRING name = RTL_CONSTANT_STRING(u"Midi");
  // %s takes wide text, %wZ a UNICODE_STRING, %S narrow text, and %08X pads 42 to 0000002A. With
  // room for 8 characters the output keeps 7 plus a terminator, {212E}_, and reports overflow.
  const PrintfCase cases[] = {
      {"fits", 64, u"{212E}_44100 Midi asio -7 0000002A", STATUS_SUCCESS},
      {"truncated", 8, u"{212E}_", STATUS_BUFFER_OVERFLOW},
  };
  for (const auto& c : cases) {
    WCHAR buffer[64];
    NTSTATUS status = RtlStringCbPrintfW(buffer, c.cch * sizeof(WCHAR), u"%s_%u %wZ %S %ld %08X", u"{212E}",
                                         44100u, &name, "asio", static_cast<LONG>(-7), 42u);
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(std::u16string(buffer), c.expected) << c.name;
  }
  WCHAR one[1];
  // A zero-byte destination is refused outright.
  EXPECT_EQ(RtlStringCbPrintfW(one, 0, u"x"), STATUS_INVALID_PARAMETER);
}

TEST(SafeString, CopyCatAndLength) {
  WCHAR buffer[8];
  EXPECT_EQ(RtlStringCbCopyW(buffer, sizeof buffer, u"abc"), STATUS_SUCCESS);
  // abc plus defgh needs 8 characters and a terminator in room for 8; the result is cut to 7
  // characters, abcdefg, and stays terminated.
  EXPECT_EQ(RtlStringCbCatW(buffer, sizeof buffer, u"defgh"), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(std::u16string(buffer), u"abcdefg");
  SIZE_T bytes = 0;
  EXPECT_EQ(RtlStringCbLengthW(buffer, sizeof buffer, &bytes), STATUS_SUCCESS);
  // The length excludes the terminator: 7 characters, 14 bytes.
  EXPECT_EQ(bytes, 14u);
}

struct VersionCase {
  ULONG major, minor;
  bool nx;  // the driver's test: above 6, or 6 with minor 2 or more
  bool win8Available;
};

TEST(Version, ConfigurableVersionDrivesTheDriversTest) {
  const VersionCase cases[] = {
      {6, 1, false, false}, {6, 2, true, true}, {6, 3, true, true}, {10, 0, true, true}};
  for (const auto& c : cases) {
    // Sets the version RtlGetVersion reports for this iteration.
    platform::km::ScopedOsVersion version(c.major, c.minor);
    RTL_OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    ASSERT_EQ(RtlGetVersion(&info), STATUS_SUCCESS);
    EXPECT_EQ(info.dwMajorVersion, c.major);
    EXPECT_EQ(info.dwMinorVersion, c.minor);
    // 6.1 fails this test, while 6.2 and every later case pass.
    bool nx = info.dwMajorVersion > 6 || (info.dwMajorVersion == 6 && info.dwMinorVersion >= 2);
    EXPECT_EQ(nx, c.nx);
    EXPECT_EQ(RtlIsNtDdiVersionAvailable(NTDDI_WIN8) != 0, c.win8Available);
    // Every case is 6.1 or later, so Windows 7 is available in each.
    EXPECT_TRUE(RtlIsNtDdiVersionAvailable(NTDDI_WIN7));
  }
}

TEST(Version, SizeFieldAndInjectedFailure) {
  RTL_OSVERSIONINFOW info{};
  // 100 matches neither structure size, so the call is refused.
  info.dwOSVersionInfoSize = 100;
  EXPECT_EQ(RtlGetVersion(&info), STATUS_INVALID_PARAMETER);
  RTL_OSVERSIONINFOEXW ex{};
  ex.dwOSVersionInfoSize = sizeof ex;
  // The extended structure's size is also accepted, and that call fills the product type too.
  EXPECT_EQ(RtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&ex)), STATUS_SUCCESS);
  EXPECT_EQ(ex.wProductType, VER_NT_WORKSTATION);
  platform::km::ScopedOsVersion version(10, 0);
  // With a failure set, RtlGetVersion returns that status even though the size is valid.
  platform::km::SetOsVersionFailure(STATUS_UNSUCCESSFUL);
  info.dwOSVersionInfoSize = sizeof info;
  EXPECT_EQ(RtlGetVersion(&info), STATUS_UNSUCCESSFUL);
}

}  // namespace
