/*
 * Keeps the render frames played on the device clock in a ring of `frames_` slots, each slot
 * stored at its number modulo the capacity, so that `Read` can hand them to capture `delay` slots
 * later. `Store` and `StoreIdle` write frames and move `end_` to just past the last slot written.
 * `Reset` fills the ring with idle bytes and starts `begin_` and `end_` at the given slot.
 */
#include "sim/devices/streaming/loopback.h"

#include <algorithm>
#include <cstring>

#include "sim/devices/streaming/sample_tags.h"

namespace sim::streaming {

void Loopback::Reset(ULONG frameBytes, size_t frames, UCHAR idleByte, LONGLONG slot) {
  frames_ = frames;
  frameBytes_ = frameBytes;
  store_.assign(frames_ * frameBytes_, idleByte);
  begin_ = end_ = slot;
}

void Loopback::Store(LONGLONG slot, const UCHAR* frames, ULONG count, ULONG frameBytes) {
  if (!Holds(frameBytes)) return;
  for (ULONG i = 0; i < count; ++i) {
    // For example, with capacity 8, slot 13 lands at index 5.
    const size_t at = static_cast<size_t>((slot + i) % static_cast<LONGLONG>(frames_));
    std::memcpy(&store_[at * frameBytes_], frames + static_cast<size_t>(i) * frameBytes_, frameBytes_);
  }
  // `end_` is set, not raised: it becomes the slot after this write even if that is earlier than
  // before.
  end_ = slot + count;
}

void Loopback::StoreIdle(LONGLONG slot, LONGLONG count, UCHAR idleByte, ULONG frameBytes) {
  if (!Holds(frameBytes)) return;
  // Only the part the store can hold matters; the rest of a long gap is idle anyway.
  const LONGLONG stored = std::min<LONGLONG>(count, static_cast<LONGLONG>(frames_));
  // For example, with count 20 and capacity 8, only slots slot+12 to slot+19 are written idle.
  const LONGLONG first = slot + count - stored;
  for (LONGLONG i = 0; i < stored; ++i) {
    const size_t at = static_cast<size_t>((first + i) % static_cast<LONGLONG>(frames_));
    std::memset(&store_[at * frameBytes_], idleByte, frameBytes_);
  }
  end_ = slot + count;
}

void Loopback::Read(LONGLONG slot, ULONG count, LONGLONG delay, const EndpointFormat* render,
                    const EndpointFormat& f, UCHAR* out) const {
  // Slots before `end_ - frames_` have been overwritten, and nothing before `begin_` was stored
  // since the reset.
  const LONGLONG oldest = std::max<LONGLONG>(begin_, end_ - static_cast<LONGLONG>(frames_));
  for (ULONG i = 0; i < count; ++i) {
    UCHAR* frame = out + static_cast<size_t>(i) * f.bytesPerFrame;
    const LONGLONG source = slot + i - delay;
    if (render == nullptr || frames_ == 0 || source < oldest || source >= end_) {
      std::memset(frame, f.IdleByte(), f.bytesPerFrame);
      continue;
    }
    const EndpointFormat& r = *render;
    const UCHAR* played = &store_[static_cast<size_t>(source % static_cast<LONGLONG>(frames_)) * frameBytes_];
    // When the layouts match, the frame is copied bytewise. Otherwise each channel is rescaled,
    // and capture channels beyond render's get 0.
    if (r.bytesPerFrame == f.bytesPerFrame && r.bytesPerSample == f.bytesPerSample) {
      std::memcpy(frame, played, f.bytesPerFrame);
      continue;
    }
    for (ULONG c = 0; c < f.channels; ++c) {
      const std::uint32_t value =
          c < r.channels ? RescaleSample(ReadSample(played + c * r.bytesPerSample, r.bytesPerSample),
                                         r.bytesPerSample, f.bytesPerSample)
                         : 0;
      WriteSample(frame + c * f.bytesPerSample, value, f.bytesPerSample);
    }
  }
}

}  // namespace sim::streaming
