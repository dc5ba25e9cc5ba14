// The sample clock of a device model: it runs at the rate the host set, off the host's clock by a number
// of ppm, and counts device frames from the machine's one clock. A change of rate or ppm keeps the count
// continuous, as a real clock keeps its phase.
#pragma once

#include "platform/km/nt_types.h"

namespace sim::streaming {

class DeviceClock {
 public:
  explicit DeviceClock(double ppm = 0.0) : ppm_(ppm) {}

  // The device clock's frame index at machine time `now` (100 ns units); it stands still at rate 0.
  LONGLONG FramesAt(LONGLONG now) const;
  // The first machine time, not before `now`, at which the index has reached `frame`; `never` while the
  // clock stands still short of it.
  LONGLONG TimeOfFrame(LONGLONG frame, LONGLONG now, LONGLONG never) const;
  ULONG Rate() const { return rate_; }
  double Ppm() const { return ppm_; }
  // Both take effect from `now` on.
  void SetRate(LONGLONG now, ULONG rate);
  void SetPpm(LONGLONG now, double ppm);

 private:
  void Rebase(LONGLONG now);

  double ppm_;
  ULONG rate_ = 0;
  // Frame index = epochFrames_ + (now - epochTime_) x rate x (1 + ppm / 1e6).
  LONGLONG epochTime_ = 0;
  LONGLONG epochFrames_ = 0;
};

}  // namespace sim::streaming
