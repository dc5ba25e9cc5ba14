// Tagged samples: every sample names its channel and carries part of its frame index, so a checker can
// tell from the data alone which frame of the writer's stream it is looking at, far beyond one lap of any
// ring (tag_checker.h).
//
// A sample's top 16 bits are its core: "11", the channel (as many bits as the channel count needs), then
// a payload of the frame index's low bits. Every channel but channel 0 adds a further slice of the
// frame's higher bits to its payload, so each channel still changes every frame while the frame as a
// whole spells out many more bits. 24- and 32-bit samples carry yet higher
// slices in their low bytes. Frame bits no slice carries are mixed into the payload (times an odd
// constant), so even a mono 16-bit stream sees most long shifts.
//
// The leading "11" makes a tag a small negative number: never silence, and two tags add without clipping,
// so a summed sample can be taken apart again. The core stays on top, so a conversion that keeps the most
// significant bytes (RescaleSample) still holds a readable tag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace sim::streaming {

// The most channels a tag names; a wider writer tags these and leaves the rest silent.
inline constexpr unsigned kMaxTagChannels = 32;

// How the writer tagged its frames: channel count (1 to kMaxTagChannels) and sample width in bytes (2 to
// 4; a 1-byte sample carries the core's top byte).
struct TagLayout {
  unsigned channels = 0;
  unsigned bytes = 0;
  bool operator==(const TagLayout&) const = default;
};

// Bits of the frame index a frame of this layout spells out exactly (more than 32 is "practically all").
// Shifts that are not a multiple of 2^SpelledFrameBits are always seen; the mixing sees most others.
unsigned SpelledFrameBits(const TagLayout& layout);

// The sample of `channel` in frame `frame`, as an unsigned value `layout.bytes` wide.
std::uint32_t TaggedSample(const TagLayout& layout, unsigned channel, std::uint64_t frame);

// The channel a sample names (read `sampleBytes` wide, which may be narrower or wider than the tag);
// nothing when it is not a tag of this layout.
std::optional<unsigned> TagChannel(const TagLayout& layout, std::uint32_t sample, unsigned sampleBytes);

// The frame whose tags `samples` (channels 0, 1, ... in order, each read `sampleBytes` wide) are; nothing
// when they are not one tagged frame. Frame bits the samples cannot spell are taken from `near`: of the
// frames that fit, the one closest to it.
std::optional<std::uint64_t> TaggedFrame(const TagLayout& layout, std::span<const std::uint32_t> samples,
                                         unsigned sampleBytes, std::uint64_t near);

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
