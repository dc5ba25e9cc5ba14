/*
 * Computes isochronous packet sizes and counts from descriptor and format values, keeping no
 * state. ComputePacketGeometry builds on PacketIntervalOf and PacketsPerMillisecond.
 * NominalFeedback and FeedbackTransferBytes size the feedback side. CountIsoPackets sizes a
 * transfer before it is sent, and PackInboundPackets compacts the data after an inbound transfer
 * completes.
 */
#include "drivers/iso/packet_geometry.h"

#include "platform/km/rtl_memory.h"

namespace drivers::iso {

namespace {

constexpr ULONG kFramesPerSecond = 1000;
constexpr ULONG kMicroframesPerSecond = 8000;
constexpr UCHAR kLargestInterval = 16;
constexpr ULONG kFeedbackMilliseconds = 4;

ULONG PacketsPerSecond(bool highSpeed) { return highSpeed ? kMicroframesPerSecond : kFramesPerSecond; }

}  // namespace

ULONG PacketIntervalOf(UCHAR bInterval) {
  // bInterval 4 gives G = 2^3 = 8; a value above 16 is clamped first so the shift stays below 32
  // bits.
  if (bInterval <= 1) return 1;
  if (bInterval > kLargestInterval) bInterval = kLargestInterval;
  return 1u << (bInterval - 1);
}

ULONG PacketsPerMillisecond(bool highSpeed, ULONG packetInterval) {
  // At high speed G = 2 gives 8 / 2 = 4 packets a millisecond; a G of 8 or more serves at most
  // once a millisecond, hence 1.
  if (!highSpeed || packetInterval >= kMicroframesPerFrame) return 1;
  return kMicroframesPerFrame / (packetInterval == 0 ? 1 : packetInterval);
}

PacketGeometry ComputePacketGeometry(bool highSpeed, ULONG channels, ULONG containerBits, ULONG rate,
                                     UCHAR bInterval, USHORT wMaxPacketSize) {
  PacketGeometry g{};
  g.packetInterval = 1;
  if (channels == 0 || containerBits == 0 || rate == 0) return g;
  g.packetInterval = PacketIntervalOf(bInterval);
  g.frameBytes = channels * containerBits / 8;
  // rate x G reaches past 32 bits for long service intervals.
  const ULONGLONG perSecond = static_cast<ULONGLONG>(rate) * g.packetInterval;
  const ULONG divisor = PacketsPerSecond(highSpeed);
  // 44100 Hz stereo 16-bit at full speed with G 1: frameBytes 4 and 44100 / 1000 = 44 frames, so
  // nominal is 176. The remainder makes wholeFramesPerPacket false, so min is 176 and max is 180.
  g.nominalPacketBytes = static_cast<ULONG>(g.frameBytes * (perSecond / divisor));
  g.wholeFramesPerPacket = perSecond % divisor == 0;
  g.minPacketBytes = g.wholeFramesPerPacket ? g.nominalPacketBytes - g.frameBytes : g.nominalPacketBytes;
  g.maxPacketBytes = g.nominalPacketBytes + g.frameBytes;
  if (highSpeed) {
    // Bits 11-12 of wMaxPacketSize count the additional transactions per microframe: 0x1400 gives
    // 3 transactions of 1024 bytes, so 8 x 3 x 1024 = 24576 at G 1.
    const ULONG transactions = ((wMaxPacketSize >> 11) & 3) + 1;
    g.capacity = PacketsPerMillisecond(true, g.packetInterval) * transactions * (wMaxPacketSize & 0x7FF);
  } else {
    g.capacity = wMaxPacketSize;
  }
  return g;
}

ULONG NominalFeedback(bool highSpeed, ULONG rate) {
  // 48000 Hz gives 48 << 16 at full speed and 6 << 16 at high speed.
  return static_cast<ULONG>((static_cast<ULONGLONG>(rate) << 16) / PacketsPerSecond(highSpeed));
}

ULONG FeedbackTransferBytes(bool highSpeed, ULONG maximumPacketSize, ULONG interval) {
  const ULONG bytes = kFeedbackMilliseconds * maximumPacketSize;
  if (!highSpeed) return bytes;
  // Four milliseconds hold 32 packets at interval 1, 16 at interval 2 and 4 at interval 4.
  if (interval <= 1) return bytes << 3;
  if (interval <= 4) return bytes << (4 - interval);
  // Slower than one packet a millisecond: the packets of four milliseconds, at least one.
  return interval == 5 ? bytes >> 1 : bytes >> 2;
}

NTSTATUS CountIsoPackets(ULONG length, ULONG maximumPacketSize, bool highSpeed, ULONG interval,
                         PULONG packets) {
  if (maximumPacketSize == 0) return STATUS_INVALID_PARAMETER;
  ULONG count = static_cast<ULONG>((static_cast<ULONGLONG>(length) + maximumPacketSize - 1) / maximumPacketSize);
  if (highSpeed && interval <= 4) {
    // Interval 2 gives a multiple of 4: 1000 bytes at 192 per packet is 6 packets, rounded up to
    // 8.
    const ULONG frame = kMicroframesPerFrame >> (interval == 0 ? 0 : interval - 1);
    count = (count + frame - 1) / frame * frame;
  }
  if (count > kMaxIsoPackets) return STATUS_INVALID_PARAMETER;
  *packets = count;
  return STATUS_SUCCESS;
}

ULONG PackInboundPackets(PUCHAR buffer, ULONG bufferLength, const USBD_ISO_PACKET_DESCRIPTOR* packets,
                         ULONG count) {
  ULONG total = 0;
  for (ULONG i = 0; i < count; ++i) {
    const ULONG offset = packets[i].Offset;
    const ULONG length = packets[i].Length;
    // A skipped packet adds nothing to total, so later packets still pack directly behind the last
    // one kept.
    if (offset > bufferLength || length > bufferLength - offset || length > bufferLength - total) continue;
    if (offset != total && length != 0 && buffer != nullptr) RtlMoveMemory(buffer + total, buffer + offset, length);
    total += length;
  }
  return total;
}

}  // namespace drivers::iso
