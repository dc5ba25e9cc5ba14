/*
 * Formats kernel debug-print arguments and sends the text to the trace sink as debugger output.
 * DbgPrint always uses the error level, and DbgPrintEx ignores its component id.
 */
#include "platform/trace/debug_print.h"

#include <cstdarg>

#include "platform/km/rtl_string.h"
#include "platform/trace/trace_sink.h"

ULONG DbgPrint(PCSTR Format, ...) {
  va_list args;
  va_start(args, Format);
  std::string text = platform::km::FormatV(Format, args);
  va_end(args);
  platform::trace::Write(platform::trace::Source::Debugger, DPFLTR_ERROR_LEVEL, 0, text);
  // Always reports success.
  return STATUS_SUCCESS;
}

ULONG DbgPrintEx(ULONG, ULONG Level, PCSTR Format, ...) {
  va_list args;
  va_start(args, Format);
  std::string text = platform::km::FormatV(Format, args);
  va_end(args);
  platform::trace::Write(platform::trace::Source::Debugger, Level, 0, text);
  return STATUS_SUCCESS;
}
