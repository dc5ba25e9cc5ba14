// Tagged samples: every sample names its channel and its frame index, so a test can check every byte
// that crossed the driver. The tag sits in the sample's upper bits (channel in the top five, the frame
// index below it, modulo what the width holds), so a conversion that keeps the most significant bytes
// keeps a readable tag.
#pragma once

#include <cstdint>
#include <span>

namespace sim::streaming {

inline constexpr unsigned kTagChannelBits = 5;  // up to 32 channels

// The sample of `channel` in frame `frame`, `bytes` wide (2, 3 or 4), as an unsigned value of that width.
constexpr std::uint32_t TaggedSample(unsigned channel, std::uint64_t frame, unsigned bytes) {
  const unsigned bits = bytes * 8;
  const unsigned frameBits = bits - kTagChannelBits;
  const std::uint32_t frameMask = (1u << frameBits) - 1;
  return ((channel & 31u) << frameBits) | (static_cast<std::uint32_t>(frame) & frameMask);
}

// The frame index modulo 2^(bits - 5) of a tagged sample, and its channel.
constexpr std::uint32_t TagFrame(std::uint32_t sample, unsigned bytes) {
  return sample & ((1u << (bytes * 8 - kTagChannelBits)) - 1);
}
constexpr unsigned TagChannel(std::uint32_t sample, unsigned bytes) {
  return (sample >> (bytes * 8 - kTagChannelBits)) & 31u;
}

// Little-endian sample access of 1 to 4 bytes.
inline std::uint32_t ReadSample(const std::uint8_t* p, unsigned bytes) {
  std::uint32_t v = 0;
  for (unsigned i = 0; i < bytes; ++i) v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
  return v;
}
inline void WriteSample(std::uint8_t* p, std::uint32_t value, unsigned bytes) {
  for (unsigned i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Writes `frames` tagged frames of `channels` samples starting at frame index `firstFrame`.
void WriteTaggedFrames(std::span<std::uint8_t> out, unsigned channels, unsigned bytesPerSample,
                       std::uint64_t firstFrame, std::size_t frames);

// One sample converted between widths the way a DAC wired to an ADC would see it: left-justified, the
// narrower side keeping the most significant bytes, missing low bytes zero.
inline std::uint32_t RescaleSample(std::uint32_t value, unsigned fromBytes, unsigned toBytes) {
  if (fromBytes == toBytes) return value;
  const std::uint32_t left = value << (8 * (4 - fromBytes));
  return left >> (8 * (4 - toBytes));
}

}  // namespace sim::streaming
