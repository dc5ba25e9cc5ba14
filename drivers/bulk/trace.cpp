/*
 * Holds the one trace registration handle: registering does nothing while a handle is held, and
 * each message is formatted into text before it is traced through that handle.
 */
#include "drivers/bulk/trace.h"

#include <cstdarg>
#include <cstdio>

REGHANDLE gTraceHandle = 0;

void RegisterTraceProvider() {
  if (gTraceHandle != 0) return;
  REGHANDLE handle = 0;
  if (NT_SUCCESS(EtwRegister(&kTraceControlGuid, nullptr, nullptr, &handle))) gTraceHandle = handle;
}

void UnregisterTraceProvider() {
  if (gTraceHandle == 0) return;
  EtwUnregister(gTraceHandle);
  gTraceHandle = 0;
}

void BlkTraceMessage(UCHAR level, ULONG messageNumber, const char* format, ...) {
  char text[512];
  va_list arguments;
  va_start(arguments, format);
  // Messages longer than 511 characters are cut off.
  std::vsnprintf(text, sizeof(text), format, arguments);
  va_end(arguments);
  TraceMessage(gTraceHandle, level, messageNumber, "%s", text);
}
