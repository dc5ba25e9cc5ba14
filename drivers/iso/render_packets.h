// How a render transfer is cut into isochronous packets, in the three ways the device's rate can be
// followed: implicit feedback (the capture stream's packet sizes decide the transfer length, packets are
// nominal, one frame larger or one frame smaller), explicit feedback (a 16.16 samples-per-step value from
// the feedback endpoint, its fraction carried from transfer to transfer) and a fixed rate pattern. Each
// way first counts the packets, so an oversized request is refused before a pool entry is taken, then
// lays out offsets and lengths.
#pragma once

#include "drivers/iso/packet_geometry.h"
#include "drivers/iso/rate_pattern.h"

namespace drivers::iso {

// What the packet walks read of the render stream.
struct RenderStream {
  bool highSpeed;
  ULONG frameBytes;
  ULONG nominalPacketBytes;
  bool wholeFramesPerPacket;
  ULONG packetInterval;  // G; a high-speed packet spans G one-microframe steps
};

// Implicit feedback: `bigCount` packets of `bigBytes`, then `nominalCount` of `nominalBytes`, then
// `smallCount` of `smallBytes`.
struct ImplicitPlan {
  ULONG bigCount, bigBytes;
  ULONG nominalCount, nominalBytes;
  ULONG smallCount, smallBytes;
  ULONG Count() const { return bigCount + nominalCount + smallCount; }
};

// Plans `length` bytes covering `milliseconds`: one packet per service interval, up to one frame more or
// less each; a length no such plan fits is sent as nominal packets. At high speed the count is padded with
// small packets to whole frames. STATUS_INVALID_PARAMETER for a stream without frame or packet size or a
// plan above kMaxIsoPackets.
NTSTATUS PlanImplicitPackets(const RenderStream& stream, ULONG length, ULONG milliseconds, ImplicitPlan* plan);
void LayOutImplicitPackets(const ImplicitPlan& plan, ULONG length, USBD_ISO_PACKET_DESCRIPTOR* packets);

// Explicit feedback: the walk adds `feedback` to `fraction` once a step and sends the whole frames.
struct FeedbackPlan {
  ULONG count;
  bool padded;  // the high-speed count was raised to whole frames: the frames are spread evenly instead
};

// Frames of `steps` feedback steps from `fraction` on.
ULONG FeedbackFrames(ULONG fraction, ULONG feedback, ULONG steps);
// Frames of the next `steps` pattern entries from `index`, wrapping.
ULONG PatternFrames(const RatePattern& pattern, ULONG index, ULONG steps);
// Steps of `milliseconds`: one per frame at full speed, one per microframe at high speed.
ULONG RenderSteps(bool highSpeed, ULONG milliseconds);

NTSTATUS PlanFeedbackPackets(const RenderStream& stream, ULONG feedback, ULONG fraction, ULONG length,
                             FeedbackPlan* plan);
// Lays out the plan; `fraction` carries the sub-frame remainder on unless the plan is padded.
void LayOutFeedbackPackets(const RenderStream& stream, ULONG feedback, PULONG fraction, ULONG length,
                           const FeedbackPlan& plan, USBD_ISO_PACKET_DESCRIPTOR* packets);

// Pattern mode: the walk takes the pattern's entries from `index`.
NTSTATUS PlanPatternPackets(const RenderStream& stream, const RatePattern* pattern, ULONG index, ULONG length,
                            PULONG count);
// Lays out `count` packets; `index` keeps the position after the transfer.
void LayOutPatternPackets(const RenderStream& stream, const RatePattern& pattern, PULONG index, ULONG length,
                          ULONG count, USBD_ISO_PACKET_DESCRIPTOR* packets);

// Pattern mode for the device that wants a 4-byte little-endian length before each packet's audio: each
// packet's region in `extra` is the header and up to one pattern entry of frames from `data`, bounded by
// what is left of both buffers. `index` advances one entry per packet.
inline constexpr ULONG kPacketHeaderBytes = 4;
void LayOutHeaderPackets(const RenderStream& stream, const RatePattern& pattern, PULONG index, const UCHAR* data,
                         ULONG length, PUCHAR extra, ULONG extraLength, ULONG count,
                         USBD_ISO_PACKET_DESCRIPTOR* packets);

}  // namespace drivers::iso
