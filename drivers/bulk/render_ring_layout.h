// The render ring's one layout, which is the device's wire framing: the ring is a whole number of bulk
// packets, and each packet carries framesPerPacket whole frames from its start, then padding up to the
// packet size. Render transfers send the ring packet after packet, so a frame placed by this layout is
// exactly the frame the device plays at that position; every position in the ring (the play position,
// the Windows write position, the silence fill) is derived from it.
//
// The same framing describes a capture transfer: whole frames per packet, then padding.
#pragma once

#include "platform/km/nt_types.h"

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

  // Byte offset of the frame with stream index `frame` (the ring holds Frames() of them, cyclically).
  ULONG OffsetOfFrame(ULONGLONG frame) const {
    if (!Valid()) return 0;
    const ULONG ringFrame = static_cast<ULONG>(frame % Frames());
    return (ringFrame / framesPerPacket) * packetBytes + (ringFrame % framesPerPacket) * frameBytes;
  }

  // Ring frame index of the first frame that starts at or after byte `offset` (Frames() wraps to 0).
  ULONG FrameAtOffset(ULONG offset) const {
    if (!Valid() || offset >= capacity) return 0;
    const ULONG packet = offset / packetBytes;
    const ULONG within = offset % packetBytes;
    ULONG frame = packet * framesPerPacket + (within + frameBytes - 1) / frameBytes;
    if (within > (framesPerPacket - 1) * frameBytes)
      frame = (packet + 1) * framesPerPacket;  // in the padding
    return frame % Frames();
  }

  // Whole frames in `bytes` of wire data that start at a packet boundary: full packets, then the whole
  // frames of a short last packet.
  ULONG FramesInBytes(ULONG bytes) const {
    if (!Valid()) return 0;
    const ULONG tail = (bytes % packetBytes) / frameBytes;
    return (bytes / packetBytes) * framesPerPacket + (tail < framesPerPacket ? tail : framesPerPacket);
  }
};

// Bytes the silence fill covers from `fillPosition`: the ring is silent from fillPosition up to guard bytes
// behind `readPosition`; nothing while the read position lies inside the span still to be filled (it
// went round faster than the fill).
inline ULONG RenderSilenceLength(ULONG capacity, ULONG fillPosition, ULONG readPosition, ULONG guard) {
  if (capacity == 0) return 0;
  const LONGLONG target = ((static_cast<LONGLONG>(readPosition) - guard) % capacity + capacity) % capacity;
  const LONGLONG fill = fillPosition;
  const LONGLONG read = readPosition;
  if (target == fill) return 0;
  if (target < fill) {
    if (!(target <= read && read < fill)) return 0;
    return static_cast<ULONG>(capacity - fill + target);
  }
  if (fill < read && read <= target) return 0;
  return static_cast<ULONG>(target - fill);
}
