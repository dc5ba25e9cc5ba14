// The nanosecond time stamp the ASIO drivers put into their buffer-switch time information.
#pragma once

#include "platform/asio/asio.h"

// Multimedia-timer milliseconds since boot times 1,000,000, as {hi, lo}; wraps with the millisecond
// counter after about 49.7 days.
void getSystemTimeStamp(ASIOTimeStamp* stamp);
// The same from a given millisecond count.
ASIOTimeStamp timeStampFromMilliseconds(std::uint32_t milliseconds);
