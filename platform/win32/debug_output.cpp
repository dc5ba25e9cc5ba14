/*
 * Forwards debugger output text to the trace sink's debugger source, narrowing wide text first; a
 * null pointer writes nothing.
 */
#include "platform/win32/debug_output.h"

#include "platform/trace/trace_sink.h"
#include "platform/win32/strings.h"

void OutputDebugStringA(LPCSTR text) {
  if (text != nullptr) platform::trace::Write(platform::trace::Source::Debugger, 0, 0, text);
}

void OutputDebugStringW(LPCWSTR text) {
  if (text != nullptr)
    platform::trace::Write(platform::trace::Source::Debugger, 0, 0, platform::win32::Narrow(text));
}
