// The software-trace provider of a kernel driver and its numbered trace points. Each driver registers
// under its own control GUID; trace points carry no behaviour.
#pragma once

#include "platform/km/kernel.h"

extern REGHANDLE gTraceHandle;  // 0 while unregistered

// Entry registers once; unload (or a failed entry) unregisters. Both tolerate being called again.
void RegisterTraceProvider(const GUID& controlGuid);
void UnregisterTraceProvider();

void DriverTraceMessage(UCHAR level, ULONG messageNumber, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// A trace point, numbered by its line.
#define DriverTrace(level, ...) DriverTraceMessage((level), __LINE__, __VA_ARGS__)
