// Copies between interleaved device frames (a fixed number of 16- or 32-bit slots per frame) and the host's
// per-channel buffers, all channels of a buffer in one pass. A channel copied on its own strides through
// the whole buffer once per channel; here the frames are taken a block at a time that stays in the first
// cache level, and channels in consecutive slots move several frames at a time through small transposes.
#pragma once

#include <cstdint>

// One host channel and the device slot it maps to.
template <typename Word>
struct SlotReaderOf {
  std::uint32_t slot;
  Word* host;  // receives `frames` words
};
template <typename Word>
struct SlotWriterOf {
  std::uint32_t slot;
  const Word* host;  // holds `frames` words
};
using SlotReader = SlotReaderOf<std::uint32_t>;
using SlotWriter = SlotWriterOf<std::uint32_t>;
using SlotReader16 = SlotReaderOf<std::uint16_t>;
using SlotWriter16 = SlotWriterOf<std::uint16_t>;

// host[f] = device[f * slotsPerFrame + slot] for every channel; slots must lie below slotsPerFrame.
void deinterleaveSlots(const std::uint32_t* device, std::uint32_t slotsPerFrame, std::uint32_t frames,
                       const SlotReader* channels, std::uint32_t count);
void deinterleaveSlots(const std::uint16_t* device, std::uint32_t slotsPerFrame, std::uint32_t frames,
                       const SlotReader16* channels, std::uint32_t count);
// device[f * slotsPerFrame + slot] = host[f] for every channel; other slots are left as they are. Where two
// channels share a slot, the later one's words stand.
void interleaveSlots(const SlotWriter* channels, std::uint32_t count, std::uint32_t frames,
                     std::uint32_t slotsPerFrame, std::uint32_t* device);
void interleaveSlots(const SlotWriter16* channels, std::uint32_t count, std::uint32_t frames,
                     std::uint32_t slotsPerFrame, std::uint16_t* device);

// Where the processor has 256-bit registers, the copies use them; for tests of the 128-bit forms on such
// a processor, this turns them off (call it while no copy runs).
void allowWideVectors(bool allowed);
