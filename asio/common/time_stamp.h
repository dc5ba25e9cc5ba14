// The nanosecond time stamp the ASIO drivers put into their buffer-switch time information, and that
// information as a stream starts.
#pragma once

#include "platform/asio/asio.h"

// Multimedia-timer milliseconds since boot times 1,000,000, as {hi, lo}; wraps with the millisecond
// counter after about 49.7 days.
void getSystemTimeStamp(ASIOTimeStamp* stamp);
// The same from a given millisecond count.
ASIOTimeStamp timeStampFromMilliseconds(std::uint32_t milliseconds);
// The time information of a stream about to start at `sampleRate`: speed 1, with system time, sample
// position and rate valid, and a running time code.
ASIOTime startingAsioTime(double sampleRate);
