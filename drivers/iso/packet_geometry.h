// Isochronous packet arithmetic of a selected stream: frame and packet sizes, the nominal feedback value,
// the length of a feedback transfer, and how many packets a transfer on a pipe takes. Pure functions of
// descriptor and format values, so the device class, the engine and the tests compute them alike.
#pragma once

#include "drivers/iso/usb_device.h"

namespace drivers::iso {

// Microframes in one USB frame (high speed).
inline constexpr ULONG kMicroframesPerFrame = 8;

struct PacketGeometry {
  ULONG frameBytes;          // one sample frame: channels x container bytes
  ULONG nominalPacketBytes;  // whole frames of one packet at the nominal rate
  ULONG minPacketBytes;      // smallest packet the stream accepts
  ULONG maxPacketBytes;      // largest packet the stream accepts
  ULONG capacity;            // bytes the endpoint can carry in one millisecond
  ULONG packetInterval;      // G: frames (full speed) or microframes (high speed) from packet to packet
  bool wholeFramesPerPacket;  // the rate gives a whole number of frames per packet
};

// The service interval G of an isochronous endpoint: 2^(bInterval - 1), 1 for bInterval 0 or 1. The
// shift stops at bInterval 16, the largest the bus defines, so a malformed descriptor cannot overflow it.
ULONG PacketIntervalOf(UCHAR bInterval);

// Packets in one millisecond at service interval `packetInterval`: 1 at full speed, 8 / G at high
// speed (at least 1).
ULONG PacketsPerMillisecond(bool highSpeed, ULONG packetInterval);

// The geometry of a stream of `channels` x `containerBits` at `rate` on a data endpoint with `bInterval`
// and `wMaxPacketSize`; all zero with packetInterval 1 when channels, containerBits or rate is 0.
PacketGeometry ComputePacketGeometry(bool highSpeed, ULONG channels, ULONG containerBits, ULONG rate,
                                     UCHAR bInterval, USHORT wMaxPacketSize);

// Samples per feedback step in 16.16: per frame at full speed, per microframe at high speed. The render
// walk steps once per microframe whatever the data endpoint's interval, so the value is per microframe
// for both directions.
ULONG NominalFeedback(bool highSpeed, ULONG rate);

// Four milliseconds of feedback packets on a pipe of `maximumPacketSize` and `interval`.
ULONG FeedbackTransferBytes(bool highSpeed, ULONG maximumPacketSize, ULONG interval);

// Packets of an isochronous transfer of `length` bytes on a pipe: ceil(length / maximumPacketSize), at
// high speed with an interval of 4 or less rounded up to whole frames (a multiple of 8 >> (interval - 1)).
// STATUS_INVALID_PARAMETER for a pipe without packet size or a count above kMaxIsoPackets.
NTSTATUS CountIsoPackets(ULONG length, ULONG maximumPacketSize, bool highSpeed, ULONG interval,
                         PULONG packets);

// Makes a completed inbound transfer's data contiguous: from the first packet whose Offset is not the
// running total on, each packet's bytes move down to it. A packet reaching past `bufferLength` is not
// moved and counts nothing,
// nor one that would land past it. Returns the bytes now at the front of `buffer`.
ULONG PackInboundPackets(PUCHAR buffer, ULONG bufferLength, const USBD_ISO_PACKET_DESCRIPTOR* packets,
                         ULONG count);

}  // namespace drivers::iso
