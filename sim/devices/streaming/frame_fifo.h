// A device's FIFO of whole audio frames: a ring of fixed capacity.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/km/nt_types.h"

namespace sim::streaming {

class FrameFifo {
 public:
  void Reset(size_t capacityFrames, ULONG frameBytes) {
    frameBytes_ = frameBytes;
    capacity_ = capacityFrames;
    ring_.assign(capacity_ * frameBytes_, 0);
    head_ = count_ = 0;
  }
  size_t Frames() const { return count_; }
  size_t Capacity() const { return capacity_; }
  size_t Room() const { return capacity_ - count_; }
  // Appends up to Room() of `frames` frames; returns how many fit.
  size_t Push(const UCHAR* data, size_t frames) {
    const size_t n = std::min(frames, Room());
    for (size_t i = 0; i < n; ++i)
      std::memcpy(&ring_[((head_ + count_ + i) % capacity_) * frameBytes_], data + i * frameBytes_, frameBytes_);
    count_ += n;
    return n;
  }
  // Takes up to `frames` frames from the front into `out`; returns how many there were.
  size_t Pop(UCHAR* out, size_t frames) {
    const size_t n = std::min(frames, count_);
    for (size_t i = 0; i < n; ++i)
      std::memcpy(out + i * frameBytes_, &ring_[((head_ + i) % capacity_) * frameBytes_], frameBytes_);
    head_ = capacity_ ? (head_ + n) % capacity_ : 0;
    count_ -= n;
    return n;
  }

 private:
  std::vector<UCHAR> ring_;
  ULONG frameBytes_ = 0;
  size_t capacity_ = 0;
  size_t head_ = 0;
  size_t count_ = 0;
};

}  // namespace sim::streaming
