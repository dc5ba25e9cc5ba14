// Copies between interleaved device frames (a fixed number of 32-bit slots per frame) and the host's
// per-channel buffers, all channels of a buffer in one pass. A channel copied on its own strides through
// the whole buffer once per channel; here the frames are taken a block at a time that stays in the first
// cache level, and channels in consecutive slots move four frames at a time through a 4x4 transpose.
#pragma once

#include <cstdint>

// One host channel and the device slot it maps to.
struct SlotReader {
  std::uint32_t slot;
  std::uint32_t* host;  // receives `frames` words
};
struct SlotWriter {
  std::uint32_t slot;
  const std::uint32_t* host;  // holds `frames` words
};

// host[f] = device[f * slotsPerFrame + slot] for every channel; slots must lie below slotsPerFrame.
void deinterleaveSlots(const std::uint32_t* device, std::uint32_t slotsPerFrame, std::uint32_t frames,
                       const SlotReader* channels, std::uint32_t count);
// device[f * slotsPerFrame + slot] = host[f] for every channel; other slots are left as they are.
void interleaveSlots(const SlotWriter* channels, std::uint32_t count, std::uint32_t frames,
                     std::uint32_t slotsPerFrame, std::uint32_t* device);
