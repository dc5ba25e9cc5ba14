/*
 * Maps machine time to a device frame index by a linear law from the last epoch, and maps back.
 * Each change of rate or ppm moves the epoch first, so the index runs on without a jump.
 */
#include "sim/devices/streaming/device_clock.h"

#include <algorithm>
#include <cmath>

#include "platform/km/clock.h"

namespace sim::streaming {

LONGLONG DeviceClock::FramesAt(LONGLONG now) const {
  // The clock stands still at rate 0 and before its epoch. Example: at 48 kHz and +100 ppm, one
  // second past the epoch gives 48004.8, which is floored to 48004.
  if (rate_ == 0 || now <= epochTime_) return epochFrames_;
  const long double perTick = static_cast<long double>(rate_) * (1.0L + static_cast<long double>(ppm_) / 1e6L) /
                              platform::km::clock::kTicksPerSecond;
  return epochFrames_ + static_cast<LONGLONG>(std::floor(static_cast<long double>(now - epochTime_) * perTick));
}

LONGLONG DeviceClock::TimeOfFrame(LONGLONG frame, LONGLONG now, LONGLONG never) const {
  if (FramesAt(now) >= frame) return now;
  if (rate_ == 0) return never;
  const long double perTick = static_cast<long double>(rate_) * (1.0L + static_cast<long double>(ppm_) / 1e6L) /
                              platform::km::clock::kTicksPerSecond;
  LONGLONG at = std::max(now, epochTime_ + static_cast<LONGLONG>(
                                               std::ceil(static_cast<long double>(frame - epochFrames_) / perTick)));
  // Rounding may leave the estimate a tick short.
  while (FramesAt(at) < frame) ++at;
  return at;
}

// Freezes the index reached at `now`, so the new rate or ppm continues from it.
void DeviceClock::Rebase(LONGLONG now) {
  epochFrames_ = FramesAt(now);
  epochTime_ = now;
}

void DeviceClock::SetRate(LONGLONG now, ULONG rate) {
  Rebase(now);
  rate_ = rate;
}

void DeviceClock::SetPpm(LONGLONG now, double ppm) {
  Rebase(now);
  ppm_ = ppm;
}

}  // namespace sim::streaming
