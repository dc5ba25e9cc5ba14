// What a device's render direction played, slot by slot of the device clock, so that its capture
// direction can return it (loopback): render data comes back bit for bit, or rescaled when the capture
// format's sample size differs.
#pragma once

#include <vector>

#include "sim/devices/streaming/stream_format.h"

namespace sim::streaming {

class Loopback {
 public:
  // Forgets what was played: a new render format starts an empty store of `frames` frames at `slot`.
  void Reset(ULONG frameBytes, size_t frames, UCHAR idleByte, LONGLONG slot);
  // Frames played from `slot` on; frames of another size than the store's are not kept.
  void Store(LONGLONG slot, const UCHAR* frames, ULONG count, ULONG frameBytes);
  // `count` idle frames played from `slot` on; only the last the store can hold are written.
  void StoreIdle(LONGLONG slot, LONGLONG count, UCHAR idleByte, ULONG frameBytes);
  // `count` capture frames in format `capture` from `slot` on, each the render frame played `delay` slots
  // earlier (format `render`; null: nothing renders), idle where nothing known was played.
  void Read(LONGLONG slot, ULONG count, LONGLONG delay, const EndpointFormat* render,
            const EndpointFormat& capture, UCHAR* out) const;
  size_t Capacity() const { return frames_; }

 private:
  bool Holds(ULONG frameBytes) const { return frameBytes == frameBytes_ && frames_ != 0; }

  std::vector<UCHAR> store_;
  ULONG frameBytes_ = 0;
  size_t frames_ = 0;   // capacity
  LONGLONG begin_ = 0;  // first slot stored since the last reset
  LONGLONG end_ = 0;    // slots [end_ - frames_, end_) are stored
};

}  // namespace sim::streaming
