/*
 * Averages a completed feedback transfer into one 16.16 rate, widening 3-byte 10.14 packets to
 * 16.16 and carrying the last value through `lastRaw` so that an empty packet repeats it.
 */
#include "drivers/iso/feedback_parse.h"

namespace drivers::iso {

namespace {

constexpr ULONG kFullSpeedBytes = 3;  // 10.14
constexpr ULONG kHighSpeedBytes = 4;  // 16.16
constexpr ULONG kTenFourteenToSixteenSixteen = 2;

ULONG ReadLittleEndian(const UCHAR* p, ULONG bytes) {
  ULONG value = 0;
  // Bytes are taken from the highest address down, so p[0] ends up least significant; for example
  // 00 00 0C reads as 0xC0000 (48.0 in 10.14), and the shift by 2 makes it 0x300000 (48.0 in
  // 16.16).
  for (ULONG i = bytes; i-- > 0;) value = (value << 8) | p[i];
  return value;
}

}  // namespace

ULONG AverageFeedback(const UCHAR* buffer, ULONG bufferLength, const USBD_ISO_PACKET_DESCRIPTOR* packets,
                      ULONG count, ULONG* lastRaw) {
  ULONG last = *lastRaw;
  ULONGLONG sum = 0;
  ULONG counted = 0;
  for (ULONG i = 0; i < count; ++i) {
    const USBD_ISO_PACKET_DESCRIPTOR& packet = packets[i];
    if (USBD_ERROR(packet.Status)) continue;
    const ULONG length = packet.Length;
    // Tested as length against the remaining room rather than Offset + Length, so a huge length
    // cannot wrap the sum past the check.
    if (packet.Offset > bufferLength || length > bufferLength - packet.Offset) continue;
    const UCHAR* data = buffer + packet.Offset;
    if (length == kFullSpeedBytes)
      last = ReadLittleEndian(data, kFullSpeedBytes) << kTenFourteenToSixteenSixteen;
    else if (length == kHighSpeedBytes)
      last = ReadLittleEndian(data, kHighSpeedBytes);
    else if (length != 0)
      continue;
    sum += last;
    ++counted;
  }
  // A transfer whose values were all zero leaves the caller's previous raw value in place.
  if (last != 0) *lastRaw = last;
  return counted == 0 ? 0 : static_cast<ULONG>(sum / counted);
}

}  // namespace drivers::iso
