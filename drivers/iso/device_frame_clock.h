// The device's sample clock as the bus frame numbers see it, learnt from the transfers' data: over the n
// bus frames after a given one, a clock locked to the bus makes floor((n x rate + phase) / 1000) frames, for
// one phase in [0, 1000) thousandths of a frame that every transfer narrows down. Once the transfers have
// shown the phase (after at most 1000 bus frames; 10 at 44.1 kHz, 1 at 48 kHz), the frames of any span of
// bus frames are exact, however the rate divides into milliseconds: the frames a reset lost are then the
// very frames the device made meanwhile. A clock that is not locked to the bus contradicts the phase sooner
// or later, and the learning starts again from that transfer; the count is then an estimate, off by the
// drift over the span at most.
#pragma once

#include "platform/km/nt_types.h"

namespace drivers::iso {

class DeviceFrameClock {
 public:
  // Forgets what was learnt: `rate` frames a second from now on.
  void Start(ULONG rate);
  // A transfer's `frames`, made over the bus frames [startFrame, endFrame). One that does not begin where
  // the last ended is taken to follow the frames FramesBetween gives for the span in between.
  void Observe(ULONG startFrame, ULONG endFrame, ULONG frames);
  // Frames the device makes from the start of bus frame `from` to the start of bus frame `to`: 0 when `to`
  // is not after `from`; the nominal rate's whole frames while nothing has been observed.
  ULONGLONG FramesBetween(ULONG from, ULONG to) const;

 private:
  // `count` frames from the start of bus frame `from` to that of `to`, with the phase at `from` in
  // [low_, high_): false when no phase there explains them; else the phase, narrowed, is now `to`'s.
  bool Narrow(ULONG from, LONGLONG count, ULONG to);
  // Frames from the start of the last transfer's end frame to the start of `frame` (negative before it),
  // at the lowest phase the transfers allow.
  LONGLONG CountTo(ULONG frame) const;

  ULONG rate_ = 0;
  bool anchored_ = false;
  ULONG end_ = 0;  // the bus frame the last transfer observed ended at
  // The phase at `end_` lies in [low_, high_).
  LONGLONG low_ = 0;
  LONGLONG high_ = 1000;
};

}  // namespace drivers::iso
