/*
 * Plans and lays out the isochronous packets of one render transfer in four ways: implicit
 * (nominal-size packets with some marked big or small), explicit feedback (frames per step as a
 * value with 16 fraction bits), a repeating per-step rate pattern, and that pattern copied behind
 * per-packet size headers. Each Plan function counts the packets, rejects counts above
 * kMaxIsoPackets and at high speed rounds up to a multiple of PacketsPerMillisecond; its LayOut
 * function is then given that count and fills the descriptors. The feedback fraction and the
 * pattern index go in and come back through pointers, so consecutive transfers continue one
 * sequence. The header layout is the one CRenderEndpoint::MixIntoRecord walks to mix into a
 * transfer's copy.
 */
#include "drivers/iso/render_packets.h"

#include "platform/km/rtl_memory.h"

namespace drivers::iso {

namespace {

// With 16 fraction bits, a feedback of 0x2C8000 is 44.5 frames per step.
constexpr ULONG kFractionBits = 16;
constexpr ULONG kFractionMask = (1u << kFractionBits) - 1;

// One step of the explicit-feedback walk.
struct FeedbackSteps {
  ULONG feedback;
  ULONG fraction;
  // Adds the value to the carried fraction and returns the whole frames: 0x2C8000 from fraction 0
  // gives 44 with 0x8000 kept, then 45 with the fraction back at 0.
  ULONG Next() {
    const ULONGLONG sum = static_cast<ULONGLONG>(fraction) + feedback;
    fraction = static_cast<ULONG>(sum & kFractionMask);
    return static_cast<ULONG>(sum >> kFractionBits);
  }
};

// One step of the pattern walk.
struct PatternSteps {
  const RatePattern& pattern;
  ULONG index;
  ULONG Next() {
    const ULONG frames = pattern.entries[index];
    // The index wraps after the last entry, so the pattern repeats.
    index = index + 1 < pattern.length ? index + 1 : 0;
    return frames;
  }
};

// At high speed one packet spans packetInterval steps; otherwise each step is its own packet.
ULONG StepsPerPacket(const RenderStream& stream) { return stream.highSpeed ? stream.packetInterval : 1; }

// Packets a high-speed transfer is rounded up to, so that it covers whole frames.
ULONG PacketsPerFrame(const RenderStream& stream) {
  return PacketsPerMillisecond(stream.highSpeed, stream.packetInterval);
}

ULONG RoundUp(ULONG count, ULONG multiple) { return (count + multiple - 1) / multiple * multiple; }

// Counts the packets of the walk until it has `length` bytes; a packet is counted at its first step.
template <typename Steps>
NTSTATUS CountWalk(const RenderStream& stream, Steps steps, ULONG length, PULONG count) {
  // Steps is taken by value, so counting leaves the caller's fraction or index where it was.
  const ULONG stepsPerPacket = StepsPerPacket(stream);
  ULONGLONG bytes = 0;
  ULONG packets = 0;
  // A packet reached partway still counts: with two steps per packet and the length reached on the
  // third step, the count is 2. A walk whose steps add no bytes never reaches the length.
  for (ULONG step = 0; bytes < length; ++step) {
    if (step % stepsPerPacket == 0 && ++packets > kMaxIsoPackets) return STATUS_INVALID_PARAMETER;
    bytes += static_cast<ULONGLONG>(steps.Next()) * stream.frameBytes;
  }
  *count = packets;
  return STATUS_SUCCESS;
}

// Gives each packet the bytes of its steps, cut to what is left of `length`.
template <typename Steps>
void LayOutWalk(const RenderStream& stream, Steps& steps, ULONG length, ULONG count,
                USBD_ISO_PACKET_DESCRIPTOR* packets) {
  const ULONG stepsPerPacket = StepsPerPacket(stream);
  ULONG offset = 0;
  for (ULONG i = 0; i < count; ++i) {
    ULONGLONG bytes = 0;
    for (ULONG s = 0; s < stepsPerPacket; ++s) bytes += static_cast<ULONGLONG>(steps.Next()) * stream.frameBytes;
    // The offset never passes the length, so this does not wrap; packets after the length is used
    // get zero bytes at offset length.
    const ULONG left = length - offset;
    const ULONG size = bytes < left ? static_cast<ULONG>(bytes) : left;
    packets[i].Offset = offset;
    packets[i].Length = size;
    offset += size;
  }
}

// Zero frame bytes would never reach a length, and a zero interval would be a modulo by zero at
// high speed.
bool Walkable(const RenderStream& stream) { return stream.frameBytes != 0 && stream.packetInterval != 0; }

}  // namespace

ULONG RenderSteps(bool highSpeed, ULONG milliseconds) {
  // kMicroframesPerFrame steps per millisecond at high speed, one otherwise.
  return highSpeed ? milliseconds * kMicroframesPerFrame : milliseconds;
}

ULONG FeedbackFrames(ULONG fraction, ULONG feedback, ULONG steps) {
  // The sum of `steps` FeedbackSteps::Next calls in closed form: 0x2C8000 over two steps from 0
  // gives 0x590000 >> 16 = 89 = 44 + 45.
  return static_cast<ULONG>((fraction + static_cast<ULONGLONG>(steps) * feedback) >> kFractionBits);
}

ULONG PatternFrames(const RatePattern& pattern, ULONG index, ULONG steps) {
  // An empty pattern gives 0 instead of a modulo by zero.
  if (pattern.length == 0) return 0;
  PatternSteps walk{pattern, index % pattern.length};
  ULONG frames = 0;
  for (ULONG s = 0; s < steps; ++s) frames += walk.Next();
  return frames;
}

NTSTATUS PlanImplicitPackets(const RenderStream& stream, ULONG length, ULONG milliseconds, ImplicitPlan* plan) {
  const ULONG k = stream.nominalPacketBytes;
  const ULONG j = stream.frameBytes;
  if (k == 0 || j == 0 || stream.packetInterval == 0) return STATUS_INVALID_PARAMETER;
  // One packet per service interval: b x 8 / G at high speed.
  const ULONGLONG d = static_cast<ULONGLONG>(milliseconds) * PacketsPerFrame(stream);
  if (d > kMaxIsoPackets) return STATUS_INVALID_PARAMETER;
  const ULONG packets = static_cast<ULONG>(d);
  const ULONG small = stream.wholeFramesPerPacket ? k - j : k;
  ImplicitPlan p{0, k + j, 0, k, 0, small};
  // The frames by which the length lies above (+) or below (-) d nominal packets, truncated toward
  // zero: k 192, j 6, d 8 and length 1554 give 18 / 6 = 3, so 3 big and 5 nominal packets.
  const LONGLONG e = (static_cast<LONGLONG>(length) - static_cast<LONGLONG>(d * k)) / static_cast<LONGLONG>(j);
  if (e > 0 && e <= static_cast<LONGLONG>(d)) {
    p.bigCount = static_cast<ULONG>(e);
    p.nominalCount = packets - p.bigCount;
  } else if (e < 0 && -e <= static_cast<LONGLONG>(d) && stream.wholeFramesPerPacket) {
    p.smallCount = static_cast<ULONG>(-e);
    p.nominalCount = packets - p.smallCount;
  } else {
    // Reached when e is 0, lies beyond d, or is negative without whole frames per packet: enough
    // nominal packets to cover the length, so 1540 bytes at 192 take 9.
    const ULONGLONG nominal = (static_cast<ULONGLONG>(length) + k - 1) / k;
    if (nominal > kMaxIsoPackets) return STATUS_INVALID_PARAMETER;
    p.nominalCount = static_cast<ULONG>(nominal);
  }
  // The padding is small packets; the layout cuts each to the bytes left, so padding past the
  // length carries none.
  if (stream.highSpeed) p.smallCount += RoundUp(p.Count(), PacketsPerFrame(stream)) - p.Count();
  if (p.Count() > kMaxIsoPackets) return STATUS_INVALID_PARAMETER;
  *plan = p;
  return STATUS_SUCCESS;
}

void LayOutImplicitPackets(const ImplicitPlan& plan, ULONG length, USBD_ISO_PACKET_DESCRIPTOR* packets) {
  const struct {
    ULONG count, bytes;
  } runs[] = {{plan.bigCount, plan.bigBytes}, {plan.nominalCount, plan.nominalBytes}, {plan.smallCount, plan.smallBytes}};
  ULONG offset = 0;
  ULONG i = 0;
  // Big packets first, then nominal, then small, each cut to what is left of the length.
  for (const auto& run : runs) {
    for (ULONG n = 0; n < run.count; ++n, ++i) {
      const ULONG left = length - offset;
      const ULONG size = run.bytes < left ? run.bytes : left;
      packets[i].Offset = offset;
      packets[i].Length = size;
      offset += size;
    }
  }
}

NTSTATUS PlanFeedbackPackets(const RenderStream& stream, ULONG feedback, ULONG fraction, ULONG length,
                             FeedbackPlan* plan) {
  // A zero value would never reach the length.
  if (feedback == 0 || !Walkable(stream)) return STATUS_INVALID_PARAMETER;
  ULONG count = 0;
  // Only the fraction bits of the carried value are used.
  const NTSTATUS status = CountWalk(stream, FeedbackSteps{feedback, fraction & kFractionMask}, length, &count);
  if (!NT_SUCCESS(status)) return status;
  // `padded` records that rounding added packets, which selects the even spread when laying out.
  const ULONG rounded = stream.highSpeed ? RoundUp(count, PacketsPerFrame(stream)) : count;
  if (rounded > kMaxIsoPackets) return STATUS_INVALID_PARAMETER;
  *plan = {rounded, rounded != count};
  return STATUS_SUCCESS;
}

void LayOutFeedbackPackets(const RenderStream& stream, ULONG feedback, PULONG fraction, ULONG length,
                           const FeedbackPlan& plan, USBD_ISO_PACKET_DESCRIPTOR* packets) {
  if (!plan.padded) {
    // Repeats the counting walk from the same fraction and hands back the fraction it ends on for
    // the next transfer.
    FeedbackSteps steps{feedback, *fraction & kFractionMask};
    LayOutWalk(stream, steps, length, plan.count, packets);
    *fraction = steps.fraction;
    return;
  }
  // Padded: the transfer's whole frames spread evenly; a host-to-device packet's size follows from the
  // next packet's offset.
  if (plan.count == 0) return;
  const ULONG frames = length / stream.frameBytes;
  // 90 frames in 8 packets: each 11, extra 2, so the first two packets hold 12 frames and the rest
  // 11.
  const ULONG each = frames / plan.count;
  const ULONG extra = frames % plan.count;
  ULONG offset = 0;
  for (ULONG i = 0; i < plan.count; ++i) {
    packets[i].Offset = offset;
    packets[i].Length = 0;
    offset += (each + (i < extra ? 1 : 0)) * stream.frameBytes;
  }
}

NTSTATUS PlanPatternPackets(const RenderStream& stream, const RatePattern* pattern, ULONG index, ULONG length,
                            PULONG count) {
  // The table holds no zero entry; a missing or empty pattern means no rate was selected.
  if (pattern == nullptr || pattern->length == 0 || !Walkable(stream)) return STATUS_INVALID_PARAMETER;
  ULONG walked = 0;
  const NTSTATUS status = CountWalk(stream, PatternSteps{*pattern, index % pattern->length}, length, &walked);
  if (!NT_SUCCESS(status)) return status;
  const ULONG rounded = stream.highSpeed ? RoundUp(walked, PacketsPerFrame(stream)) : walked;
  if (rounded > kMaxIsoPackets) return STATUS_INVALID_PARAMETER;
  *count = rounded;
  return STATUS_SUCCESS;
}

void LayOutPatternPackets(const RenderStream& stream, const RatePattern& pattern, PULONG index, ULONG length,
                          ULONG count, USBD_ISO_PACKET_DESCRIPTOR* packets) {
  // Divides by pattern.length unchecked, so it relies on a successful PlanPatternPackets for the
  // same pattern.
  PatternSteps steps{pattern, *index % pattern.length};
  LayOutWalk(stream, steps, length, count, packets);
  *index = steps.index;
}

void LayOutHeaderPackets(const RenderStream& stream, const RatePattern& pattern, PULONG index, const UCHAR* data,
                         ULONG length, PUCHAR extra, ULONG extraLength, ULONG count,
                         USBD_ISO_PACKET_DESCRIPTOR* packets) {
  PatternSteps steps{pattern, *index % pattern.length};
  ULONG at = 0;    // in extra
  ULONG read = 0;  // of data
  // Stops once the room left cannot hold a header and one byte of audio.
  for (ULONG i = 0; i < count && extraLength - at > kPacketHeaderBytes; ++i) {
    // One pattern step per packet here, whatever the packet interval.
    const ULONGLONG wanted = static_cast<ULONGLONG>(steps.Next()) * stream.frameBytes;
    // Bounded by the room after the header and by the audio still unread.
    ULONG size = extraLength - at - kPacketHeaderBytes;
    if (length - read < size) size = length - read;
    if (wanted < size) size = static_cast<ULONG>(wanted);
    // The size goes in least significant byte first: 0x180 becomes 80 01 and then zeros, the count
    // MixIntoRecord reads back with ReadLe32.
    for (ULONG b = 0; b < kPacketHeaderBytes; ++b) extra[at + b] = static_cast<UCHAR>(size >> (8 * b));
    RtlCopyMemory(extra + at + kPacketHeaderBytes, data + read, size);
    packets[i].Offset = at;
    // The descriptor covers the header and its audio, so the next header starts right after; once
    // the audio is used up, packets carry a header of size 0.
    packets[i].Length = size + kPacketHeaderBytes;
    at += size + kPacketHeaderBytes;
    read += size;
  }
  *index = steps.index;
}

}  // namespace drivers::iso
