/*
 * Registers the driver's trace provider at most once and clears the handle on unregister; each
 * trace point is formatted here into a 512-byte buffer, truncating longer text, then sent as one
 * string.
 */
#include "drivers/common/driver_trace.h"

#include <cstdarg>
#include <cstdio>

void RegisterTraceProvider(const GUID& controlGuid) {
  if (gTraceHandle != 0) return;
  REGHANDLE handle = 0;
  if (NT_SUCCESS(EtwRegister(&controlGuid, nullptr, nullptr, &handle))) gTraceHandle = handle;
}

void UnregisterTraceProvider() {
  if (gTraceHandle == 0) return;
  EtwUnregister(gTraceHandle);
  gTraceHandle = 0;
}

void DriverTraceMessage(UCHAR level, ULONG messageNumber, const char* format, ...) {
  char text[512];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof(text), format, arguments);
  va_end(arguments);
  // Passing the text through "%s" keeps any percent signs in it from being read as further format
  // directives.
  TraceMessage(gTraceHandle, level, messageNumber, "%s", text);
}
