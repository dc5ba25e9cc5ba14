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
    if (n == 0) return 0;
    // At most two pieces: up to the ring's end, then from its start.
    const size_t at = (head_ + count_) % capacity_;
    const size_t first = std::min(n, capacity_ - at);
    std::memcpy(&ring_[at * frameBytes_], data, first * frameBytes_);
    if (n > first) std::memcpy(ring_.data(), data + first * frameBytes_, (n - first) * frameBytes_);
    count_ += n;
    return n;
  }
  // Takes up to `frames` frames from the front into `out`; returns how many there were.
  size_t Pop(UCHAR* out, size_t frames) {
    const size_t n = std::min(frames, count_);
    if (n == 0) return 0;
    const size_t first = std::min(n, capacity_ - head_);
    std::memcpy(out, &ring_[head_ * frameBytes_], first * frameBytes_);
    if (n > first) std::memcpy(out + first * frameBytes_, ring_.data(), (n - first) * frameBytes_);
    head_ = (head_ + n) % capacity_;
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
