// The render ring's one layout, which is the device's wire framing: the ring is a whole number of bulk
// packets, and each packet carries framesPerPacket whole frames from its start, then padding up to the
// packet size. Render transfers send the ring packet after packet, so a frame placed by this layout is
// exactly the frame the device plays at that position; every position in the ring (the play position,
// the Windows write position, the silence fill) is derived from it.
//
// The same framing describes a capture transfer: whole frames per packet, then padding.
#pragma once

#include "platform/km/nt_types.h"

namespace drivers::bulk {

struct RenderRingLayout {
  ULONG capacity = 0;  // bytes: packets x packetBytes
  ULONG packetBytes = 0;
  ULONG frameBytes = 0;
  ULONG framesPerPacket = 0;

  static RenderRingLayout Make(ULONG capacity, ULONG packetBytes, ULONG frameBytes) {
    RenderRingLayout layout;
    if (packetBytes == 0 || frameBytes == 0 || frameBytes > packetBytes) return layout;
    layout.capacity = capacity - capacity % packetBytes;
    layout.packetBytes = packetBytes;
    layout.frameBytes = frameBytes;
    layout.framesPerPacket = packetBytes / frameBytes;
    return layout;
  }

  bool Valid() const { return capacity != 0 && framesPerPacket != 0; }
  ULONG Packets() const { return Valid() ? capacity / packetBytes : 0; }
  // Frames the ring holds.
  ULONG Frames() const { return Packets() * framesPerPacket; }

  // Wire bytes from the stream's start to the frame with stream index `frame`: where it lies before the
  // ring wraps it.
  ULONGLONG StreamOffsetOfFrame(ULONGLONG frame) const {
    if (!Valid()) return 0;
    return (frame / framesPerPacket) * packetBytes + (frame % framesPerPacket) * frameBytes;
  }

  // Byte offset of the frame with stream index `frame` (the ring holds Frames() of them, cyclically).
  ULONG OffsetOfFrame(ULONGLONG frame) const {
    if (!Valid()) return 0;
    return static_cast<ULONG>(StreamOffsetOfFrame(frame % Frames()));
  }

  // Stream index of the first frame that starts at or after stream byte `offset`.
  ULONGLONG FrameAtStreamOffset(ULONGLONG offset) const {
    if (!Valid()) return 0;
    const ULONGLONG packet = offset / packetBytes;
    const ULONG within = static_cast<ULONG>(offset % packetBytes);
    if (within > (framesPerPacket - 1) * frameBytes) return (packet + 1) * framesPerPacket;  // in the padding
    return packet * framesPerPacket + (within + frameBytes - 1) / frameBytes;
  }

  // Ring frame index of the first frame that starts at or after byte `offset` (Frames() wraps to 0).
  ULONG FrameAtOffset(ULONG offset) const {
    if (!Valid() || offset >= capacity) return 0;
    return static_cast<ULONG>(FrameAtStreamOffset(offset) % Frames());
  }

  // Whole frames in `bytes` of wire data that start at a packet boundary: full packets, then the whole
  // frames of a short last packet.
  ULONG FramesInBytes(ULONG bytes) const {
    if (!Valid()) return 0;
    const ULONG tail = (bytes % packetBytes) / frameBytes;
    return (bytes / packetBytes) * framesPerPacket + (tail < framesPerPacket ? tail : framesPerPacket);
  }
};

// Where stream byte `offset` lies in a ring of `capacity` bytes (a negative offset: laps before the start).
inline ULONG RingOffset(ULONG capacity, LONGLONG offset) {
  if (capacity == 0) return 0;
  return static_cast<ULONG>((offset % capacity + capacity) % capacity);
}

// Bytes the silence fill covers, in stream bytes since the render start: the ring is silent up to
// `fillPosition` and is to be up to guard bytes behind `readPosition`. Nothing while the read position has
// not moved past the guard; a whole ring once it moved further than a lap, since then every ring byte holds
// audio the device has already read.
inline ULONG RenderSilenceLength(ULONG capacity, LONGLONG fillPosition, LONGLONG readPosition, ULONG guard) {
  const LONGLONG target = readPosition - guard;
  if (target <= fillPosition) return 0;
  return target - fillPosition < capacity ? static_cast<ULONG>(target - fillPosition) : capacity;
}

}  // namespace drivers::bulk
