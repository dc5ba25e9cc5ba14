/*
 * Builds ASIO nanosecond time stamps from the multimedia timer's millisecond count, and the time
 * information a stream starts with.
 */
#include "asio/common/time_stamp.h"

#include "platform/win32/win_time.h"

ASIOTimeStamp timeStampFromMilliseconds(std::uint32_t milliseconds) {
  constexpr double kTwoPow32 = 4294967296.0;
  // The nanosecond count is split at 2^32 in double arithmetic: 5000 ms gives 5e9 ns, so hi is 1
  // and lo is 705032704.
  double t = static_cast<double>(milliseconds) * 1000000.0;
  auto hi = static_cast<ASIOulong>(t / kTwoPow32);
  auto lo = static_cast<ASIOulong>(t - static_cast<double>(hi) * kTwoPow32);
  return ASIOTimeStamp{hi, lo};
}

void getSystemTimeStamp(ASIOTimeStamp* stamp) {
  if (stamp != nullptr) *stamp = timeStampFromMilliseconds(timeGetTime());
}

ASIOTime startingAsioTime(double sampleRate) {
  ASIOTime time{};
  time.timeInfo.speed = 1.0;
  time.timeInfo.sampleRate = sampleRate;
  time.timeInfo.flags = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;
  time.timeCode.speed = 1.0;
  time.timeCode.flags = kTcValid | kTcRunning;
  return time;
}
