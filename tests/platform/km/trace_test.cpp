/*
 * Checks the debugger output sink and the trace provider path. DbgPrint and DbgPrintEx text is
 * formatted with kernel printf conventions and split at newlines into lines kept in a bounded
 * sink, and TraceMessage adds numbered records; Clear is called before each check. A registered
 * provider sees enable and disable through its callback and reports enabled levels accordingly.
 */
#include <gtest/gtest.h>

#include "platform/trace/trace_sink.h"
#include "tests/platform/km/km_test_support.h"

namespace {

TEST(Trace, DebuggerOutputGoesToTheSinkLineByLine) {
  platform::trace::Clear();
  UNICODE_STRING path = RTL_CONSTANT_STRING(u"\\Registry\\Machine\\Svc");
  DbgPrint("UsbAudio!DriverEntry\n");
  // One call with an embedded newline gives two lines; %wZ prints a UNICODE_STRING, %ws wide text
  // and %I64d a 64-bit value.
  DbgPrint("path %wZ rate %lu tag %ws\nsecond %I64d %s\n", &path, static_cast<ULONG>(48000), u"USBA", -5LL,
           "x");
  // %C prints a wide character, %5s right-aligns in 5 columns and %-3d left-aligns in 3.
  DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_INFO_LEVEL, "%c%C|%5s|%-3d|\n", 'o', u'k', "ab", 7);
  auto lines = platform::trace::Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "UsbAudio!DriverEntry");
  EXPECT_EQ(lines[1], "path \\Registry\\Machine\\Svc rate 48000 tag USBA");
  EXPECT_EQ(lines[2], "second -5 x");
  EXPECT_EQ(lines[3], "ok|   ab|7  |");
  EXPECT_TRUE(platform::trace::Contains("DriverEntry"));
  platform::trace::Clear();
  EXPECT_TRUE(platform::trace::Lines().empty());
}

TEST(Trace, SinkIsBounded) {
  platform::trace::Clear();
  for (std::size_t i = 0; i < platform::trace::kCapacity + 10; ++i)
    DbgPrint("%u\n", static_cast<unsigned>(i));
  auto lines = platform::trace::Lines();
  ASSERT_EQ(lines.size(), platform::trace::kCapacity);
  EXPECT_EQ(lines.front(), "10");  // the oldest went first
  platform::trace::Clear();
}

struct EnableLog {
  int calls = 0;
  // Starts at 99 so the test can see whether the callback wrote a code.
  ULONG lastCode = 99;
  UCHAR lastLevel = 0;
};

TEST(Trace, ProviderRegistrationEnableAndNumberedMessages) {
  static const GUID provider = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
  EnableLog log;
  REGHANDLE handle = 0;
  ASSERT_EQ(EtwRegister(
                &provider,
                [](LPCGUID, ULONG code, UCHAR level, ULONGLONG, ULONGLONG, PEVENT_FILTER_DESCRIPTOR,
                   PVOID context) {
                  auto* l = static_cast<EnableLog*>(context);
                  ++l->calls;
                  l->lastCode = code;
                  l->lastLevel = level;
                },
                &log, &handle),
            STATUS_SUCCESS);
  // Not enabled until a session enables the provider.
  EXPECT_FALSE(EtwProviderEnabled(handle, TRACE_LEVEL_ERROR, 0));
  platform::trace::EnableProvider(provider, TRACE_LEVEL_WARNING, 0);
  EXPECT_EQ(log.calls, 1);
  EXPECT_EQ(log.lastCode, EVENT_CONTROL_CODE_ENABLE_PROVIDER);
  // Enabled at warning level: an error event passes, a verbose one does not.
  EXPECT_TRUE(EtwProviderEnabled(handle, TRACE_LEVEL_ERROR, 0));
  EXPECT_FALSE(EtwProviderEnabled(handle, TRACE_LEVEL_VERBOSE, 0));

  platform::trace::Clear();
  // 17 becomes the record's id and the format is applied to give its text.
  TraceMessage(handle, TRACE_LEVEL_ERROR, 17, "margin %u", 480u);
  auto records = platform::trace::Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].source, platform::trace::Source::SoftwareTrace);
  EXPECT_EQ(records[0].id, 17u);
  EXPECT_EQ(records[0].text, "margin 480");

  platform::trace::DisableProvider(provider);
  EXPECT_EQ(log.lastCode, EVENT_CONTROL_CODE_DISABLE_PROVIDER);
  EXPECT_EQ(EtwUnregister(handle), STATUS_SUCCESS);
  platform::trace::Clear();
}

}  // namespace
