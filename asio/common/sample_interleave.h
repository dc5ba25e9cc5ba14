// Copies between one host channel buffer (samples one after the other) and that channel's place in an
// interleaved device buffer (every `strideBytes` bytes). Samples are copied unchanged.
#pragma once

#include <cstdint>

// `deviceStart` points at the channel's first sample inside the device buffer.
void interleaveSamples(const std::uint8_t* host, std::uint8_t* deviceStart, std::uint32_t strideBytes,
                       std::uint32_t sampleBytes, std::uint32_t frames);
void deinterleaveSamples(const std::uint8_t* deviceStart, std::uint32_t strideBytes,
                         std::uint32_t sampleBytes, std::uint32_t frames, std::uint8_t* host);
