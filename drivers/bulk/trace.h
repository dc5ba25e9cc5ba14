// The bulk driver's software-trace provider and its numbered trace points. Trace points carry no behaviour.
#pragma once

#include "drivers/common/driver_trace.h"

namespace drivers::bulk {

// {01060FBE-7FEE-4152-B333-5518616B0158}
inline constexpr GUID kTraceControlGuid = {
    0x01060FBE, 0x7FEE, 0x4152, {0xB3, 0x33, 0x55, 0x18, 0x61, 0x6B, 0x01, 0x58}};

inline void RegisterTraceProvider() { RegisterTraceProvider(kTraceControlGuid); }

// A trace point, numbered by its line.
#define BlkTrace(level, ...) DriverTraceMessage((level), __LINE__, __VA_ARGS__)

}  // namespace drivers::bulk
