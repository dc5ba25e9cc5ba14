// The device's sample clock against the bus frame numbers: the phase its transfers leave possible.
#include "drivers/iso/device_frame_clock.h"

namespace drivers::iso {

namespace {

LONGLONG FloorDiv(LONGLONG value, LONGLONG by) {
  const LONGLONG quotient = value / by;
  return value % by != 0 && (value < 0) != (by < 0) ? quotient - 1 : quotient;
}

}  // namespace

void DeviceFrameClock::Start(ULONG rate) {
  rate_ = rate;
  anchored_ = false;
  end_ = 0;
  low_ = 0;
  high_ = 1000;
}

LONGLONG DeviceFrameClock::CountTo(ULONG frame) const {
  return FloorDiv(static_cast<LONG>(frame - end_) * static_cast<LONGLONG>(rate_) + low_, 1000);
}

bool DeviceFrameClock::Narrow(ULONG from, LONGLONG count, ULONG to) {
  // `count` frames over [from, to) leave the phase at `from` in [e, e + 1000); at `to` it is e less.
  const LONGLONG e = 1000 * count - static_cast<LONG>(to - from) * static_cast<LONGLONG>(rate_);
  const LONGLONG low = low_ > e ? low_ : e;
  const LONGLONG high = high_ < e + 1000 ? high_ : e + 1000;
  if (low >= high) return false;
  low_ = low - e;
  high_ = high - e;
  return true;
}

void DeviceFrameClock::Observe(ULONG startFrame, ULONG endFrame, ULONG frames) {
  if (!anchored_ || !Narrow(end_, CountTo(startFrame) + frames, endFrame)) {
    // The first transfer, or one the phase learnt so far cannot explain: learning starts again from it.
    low_ = 0;
    high_ = 1000;
    // Frames no clock of this rate makes in that span teach nothing.
    if (!Narrow(startFrame, frames, endFrame)) {
      low_ = 0;
      high_ = 1000;
    }
    anchored_ = true;
  }
  end_ = endFrame;
}

ULONGLONG DeviceFrameClock::FramesBetween(ULONG from, ULONG to) const {
  const LONG span = static_cast<LONG>(to - from);
  if (span <= 0) return 0;
  if (!anchored_) return static_cast<ULONGLONG>(span) * rate_ / 1000;
  const LONGLONG frames = CountTo(to) - CountTo(from);
  return frames < 0 ? 0 : static_cast<ULONGLONG>(frames);
}

}  // namespace drivers::iso
