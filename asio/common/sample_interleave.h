// Copies between host channel buffers (samples one after the other) and their places in an interleaved
// device buffer, for any sample width. Samples are copied unchanged.
#pragma once

#include <cstdint>

// One channel: `deviceStart` points at the channel's first sample inside the device buffer, and the
// channel's samples follow every `strideBytes` bytes.
void interleaveSamples(const std::uint8_t* host, std::uint8_t* deviceStart, std::uint32_t strideBytes,
                       std::uint32_t sampleBytes, std::uint32_t frames);
void deinterleaveSamples(const std::uint8_t* deviceStart, std::uint32_t strideBytes,
                         std::uint32_t sampleBytes, std::uint32_t frames, std::uint8_t* host);

// One host channel and the device channel (its place within a frame) it maps to.
struct SampleReader {
  std::uint32_t channel;
  std::uint8_t* host;  // receives `frames` samples
};
struct SampleWriter {
  std::uint32_t channel;
  const std::uint8_t* host;  // holds `frames` samples
};

// Every channel of a buffer in one pass, for frames of `channelsPerFrame` samples of `sampleBytes` bytes
// (channels must lie below channelsPerFrame). 2- and 4-byte samples go through the slot copies, so the
// device buffer and the host buffers must be aligned to the sample width; 3-byte samples go through the
// byte-shuffle kernels of sample_copy24.h, which need no alignment. Interleaving leaves other
// channels' bytes as they are; where two host channels share a device channel, the later one's stand.
void deinterleaveSampleChannels(const std::uint8_t* device, std::uint32_t channelsPerFrame,
                                std::uint32_t sampleBytes, std::uint32_t frames, const SampleReader* channels,
                                std::uint32_t count);
void interleaveSampleChannels(const SampleWriter* channels, std::uint32_t count, std::uint32_t frames,
                              std::uint32_t channelsPerFrame, std::uint32_t sampleBytes, std::uint8_t* device);
