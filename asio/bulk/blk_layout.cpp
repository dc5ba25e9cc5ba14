/*
 * Pure arithmetic for the bulk driver: the buffer-size ladder, the output-latency lookup, the
 * capture frame size taken from stream format records, the sample type of an io format, the stop
 * wait, and single-channel copies between device frames and host halves through the shared
 * slot-copy helpers. Nothing here holds state, so each result depends only on the arguments and
 * the constant table.
 */
#include "asio/bulk/blk_layout.h"

#include <algorithm>

#include "asio/common/slot_copy.h"

namespace {

// One row per supported PCM rate: the output latency base for a bus speed of 3 and the base for
// any other speed.
struct LatencyRow {
  std::uint32_t rate;
  std::uint32_t superSpeed;
  std::uint32_t other;
};
constexpr LatencyRow kOutputLatencyBase[] = {
    {44100, 113, 105},  {48000, 113, 105},  {88200, 149, 173},  {96000, 148, 172},  {176400, 174, 190},
    {192000, 174, 190}, {352800, 174, 190}, {384000, 174, 190}, {705600, 174, 174}, {768000, 174, 174},
};

}  // namespace

std::uint32_t bufferFramesFromIndex(std::uint32_t index, std::uint32_t rate, bool dsd) {
  if (index >= 32) return 0;
  // A DSD rate counts per 32-bit slot, so 2822400 >> 5 = 88200, which falls in the 44.1 kHz
  // family.
  const std::uint32_t r = dsd ? rate >> 5 : rate;
  // Below 44.1 kHz the ladder steps by 64 frames: index 0 gives 64 and index 31 gives 2048.
  if (r < 44100) return (index + 1) * 64;
  std::uint32_t m = 0;
  if (r % 44100 == 0)
    m = r / 44100;
  else if (r % 48000 == 0)
    m = r / 48000;
  // A rate in neither family leaves m at 0, so the result is 0. For example, 96000 at index 1
  // gives 2 * 2 * 64 = 256.
  return (index + 1) * m * 64;
}

std::uint32_t outputLatencyBase(std::uint32_t busSpeed, std::uint32_t rate) {
  for (const auto& row : kOutputLatencyBase)
    if (row.rate == rate) return busSpeed == 3 ? row.superSpeed : row.other;
  return 0;
}

std::uint32_t captureFrameBytesAt(const std::vector<StreamFormatRecord>& records, std::uint32_t rate) {
  const auto holds = [rate](const StreamFormatRecord& r) {
    return r.minimumSampleFrequency <= rate && rate <= r.maximumSampleFrequency;
  };
  std::uint32_t bits = 0, channels = 0;
  for (const auto& r : records) {
    if (!holds(r)) continue;
    bits = std::max(bits, r.maximumBitsPerSample);
    channels = std::max(channels, r.maximumChannels);
  }
  // A format with more than two channels still matches when two are asked for.
  channels = std::min<std::uint32_t>(channels, 2);
  for (const auto& r : records)
    if (holds(r) && r.maximumBitsPerSample == bits &&
        (r.maximumChannels == channels || (channels == 2 && r.maximumChannels > 2)))
      return r.maximumChannels * ((bits + 7) / 8);
  return 0;
}

ASIOSampleType sampleTypeFor(ASIOIoFormatType format, std::uint32_t bitsPerSample) {
  if (format == kASIOPCMFormat) {
    switch (bitsPerSample) {
      case 32: return ASIOSTInt32LSB;
      case 24: return ASIOSTInt24LSB;
      case 16: return ASIOSTInt16LSB;
      default: return -1;
    }
  }
  if (format == kASIODSDFormat) return bitsPerSample == 32 ? ASIOSTDSDInt8MSB1 : -1;
  return -1;
}

std::uint32_t stopDrainMilliseconds(std::uint32_t rate) {
  // The lowest rate a device offers is 32 kHz; a rate of 0 never streams, so waiting as for it is enough.
  if (rate == 0) rate = 32000;
  // Ceiling division: 48000 gives 11311999 / 48000 = 235 ms, and 32000 gives 352 ms.
  return static_cast<std::uint32_t>((std::uint64_t{rate} + 11263999) / rate);
}

void deinterleaveChannel(const std::uint32_t* deviceHalf, std::uint32_t slot, std::uint32_t frames,
                         std::uint32_t* hostHalf) {
  // With one reader for one slot, only that slot's words reach the host half.
  const SlotReader channel{slot, hostHalf};
  deinterleaveSlots(deviceHalf, kFrameSlots, frames, &channel, 1);
}

void interleaveChannel(const std::uint32_t* hostHalf, std::uint32_t slot, std::uint32_t frames,
                       std::uint32_t* deviceHalf) {
  const SlotWriter channel{slot, hostHalf};
  interleaveSlots(&channel, 1, frames, kFrameSlots, deviceHalf);
}
