/*
 * Copies samples between interleaved device frames, where each frame holds channelsPerFrame
 * samples of sampleBytes each, and host buffers that hold one channel's samples back to back. The
 * single-channel copies step through the device at a byte stride, with a fixed-width memcpy for 2,
 * 3 and 4 bytes. The all-channel copies choose by sample width. Words of 4 and 2 bytes go to the
 * slot copies, at most 64 channel maps per call. 3-byte samples go to deinterleave24 and
 * interleave24, and any other width goes channel by channel through the single-channel copies.
 */
#include "asio/common/sample_interleave.h"

#include <cstddef>
#include <cstring>

#include "asio/common/sample_copy24.h"
#include "asio/common/slot_copy.h"

namespace {

// The sample width as a constant lets the compiler turn each copy into one load and one store.
template <std::uint32_t kBytes>
void scatter(const std::uint8_t* host, std::uint8_t* device, std::uint32_t stride, std::uint32_t frames) {
  // Frame f's sample lies at f * stride on the device and f * kBytes on the host; with stride 12
  // and 3-byte samples, frame 2 moves device bytes 24..26 to host bytes 6..8.
  for (std::uint32_t f = 0; f < frames; ++f)
    std::memcpy(device + std::size_t{f} * stride, host + f * kBytes, kBytes);
}

template <std::uint32_t kBytes>
void gather(const std::uint8_t* device, std::uint32_t stride, std::uint32_t frames, std::uint8_t* host) {
  for (std::uint32_t f = 0; f < frames; ++f)
    std::memcpy(host + f * kBytes, device + std::size_t{f} * stride, kBytes);
}

// Channel maps go to the slot copies this many at a time (a run split at the seam still copies right).
constexpr std::uint32_t kChunk = 64;

template <typename Word>
void deinterleaveWords(const std::uint8_t* device, std::uint32_t channelsPerFrame, std::uint32_t frames,
                       const SampleReader* channels, std::uint32_t count) {
  SlotReaderOf<Word> slots[kChunk];
  for (std::uint32_t at = 0; at < count; at += kChunk) {
    // n is what remains, capped at kChunk: a count of 150 goes as 64, 64 and 22, and a count of 0
    // runs no chunk.
    const std::uint32_t n = count - at < kChunk ? count - at : kChunk;
    for (std::uint32_t i = 0; i < n; ++i)
      slots[i] = {channels[at + i].channel, reinterpret_cast<Word*>(channels[at + i].host)};
    // Every chunk passes the whole device buffer and frame count; only its slots differ.
    deinterleaveSlots(reinterpret_cast<const Word*>(device), channelsPerFrame, frames, slots, n);
  }
}

template <typename Word>
void interleaveWords(const SampleWriter* channels, std::uint32_t count, std::uint32_t frames,
                     std::uint32_t channelsPerFrame, std::uint8_t* device) {
  SlotWriterOf<Word> slots[kChunk];
  for (std::uint32_t at = 0; at < count; at += kChunk) {
    const std::uint32_t n = count - at < kChunk ? count - at : kChunk;
    for (std::uint32_t i = 0; i < n; ++i)
      slots[i] = {channels[at + i].channel, reinterpret_cast<const Word*>(channels[at + i].host)};
    interleaveSlots(slots, n, frames, channelsPerFrame, reinterpret_cast<Word*>(device));
  }
}

}  // namespace

void interleaveSamples(const std::uint8_t* host, std::uint8_t* deviceStart, std::uint32_t strideBytes,
                       std::uint32_t sampleBytes, std::uint32_t frames) {
  // Widths outside 2 to 4 fall to a memcpy of runtime size per frame, so a width of 0 copies
  // nothing.
  switch (sampleBytes) {
    case 4:
      return scatter<4>(host, deviceStart, strideBytes, frames);
    case 3:
      return scatter<3>(host, deviceStart, strideBytes, frames);
    case 2:
      return scatter<2>(host, deviceStart, strideBytes, frames);
    default:
      for (std::uint32_t f = 0; f < frames; ++f)
        std::memcpy(deviceStart + std::size_t{f} * strideBytes, host + std::size_t{f} * sampleBytes,
                    sampleBytes);
  }
}

void deinterleaveSamples(const std::uint8_t* deviceStart, std::uint32_t strideBytes,
                         std::uint32_t sampleBytes, std::uint32_t frames, std::uint8_t* host) {
  switch (sampleBytes) {
    case 4:
      return gather<4>(deviceStart, strideBytes, frames, host);
    case 3:
      return gather<3>(deviceStart, strideBytes, frames, host);
    case 2:
      return gather<2>(deviceStart, strideBytes, frames, host);
    default:
      for (std::uint32_t f = 0; f < frames; ++f)
        std::memcpy(host + std::size_t{f} * sampleBytes, deviceStart + std::size_t{f} * strideBytes,
                    sampleBytes);
  }
}

void deinterleaveSampleChannels(const std::uint8_t* device, std::uint32_t channelsPerFrame,
                                std::uint32_t sampleBytes, std::uint32_t frames, const SampleReader* channels,
                                std::uint32_t count) {
  // In the default case, a channel's frame-0 sample lies at channel * sampleBytes and the frames
  // lie channelsPerFrame * sampleBytes apart; with 8 channels of 5 bytes, channel 3 starts at byte
  // 15 with a stride of 40.
  switch (sampleBytes) {
    case 4:
      return deinterleaveWords<std::uint32_t>(device, channelsPerFrame, frames, channels, count);
    case 3:
      return deinterleave24(device, channelsPerFrame, frames, channels, count);
    case 2:
      return deinterleaveWords<std::uint16_t>(device, channelsPerFrame, frames, channels, count);
    default:
      for (std::uint32_t i = 0; i < count; ++i)
        deinterleaveSamples(device + std::size_t{channels[i].channel} * sampleBytes,
                            channelsPerFrame * sampleBytes, sampleBytes, frames, channels[i].host);
  }
}

void interleaveSampleChannels(const SampleWriter* channels, std::uint32_t count, std::uint32_t frames,
                              std::uint32_t channelsPerFrame, std::uint32_t sampleBytes,
                              std::uint8_t* device) {
  // This switch mirrors the one in deinterleaveSampleChannels, with the device and host roles
  // swapped.
  switch (sampleBytes) {
    case 4:
      return interleaveWords<std::uint32_t>(channels, count, frames, channelsPerFrame, device);
    case 3:
      return interleave24(channels, count, frames, channelsPerFrame, device);
    case 2:
      return interleaveWords<std::uint16_t>(channels, count, frames, channelsPerFrame, device);
    default:
      for (std::uint32_t i = 0; i < count; ++i)
        interleaveSamples(channels[i].host, device + std::size_t{channels[i].channel} * sampleBytes,
                          channelsPerFrame * sampleBytes, sampleBytes, frames);
  }
}
