// The all-channel copies between interleaved device frames and host buffers, against the plain
// definition (one word per frame and channel), over channel maps that take every path: runs of four
// and two consecutive slots, lone and repeated slots, and frame counts off the block and vector sizes.
#include "asio/common/slot_copy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

struct Case {
  const char* name;
  std::uint32_t slotsPerFrame;
  std::uint32_t frames;
  std::vector<std::uint32_t> slots;  // host channel i maps to slots[i]
};

const Case kCases[] = {
    {"stereo", 32, 512, {0, 1}},
    {"all 32 in order", 32, 512, {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                  16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31}},
    {"runs split across a cache line", 32, 67, {13, 14, 15, 16, 17, 18, 30, 31}},
    {"three in a row then a gap", 32, 33, {4, 5, 6, 9}},
    {"reversed", 32, 35, {7, 6, 5, 4, 3, 2, 1, 0}},
    {"last slot alone", 32, 1, {31}},
    {"a frame short of a vector", 32, 3, {0, 1, 2, 3}},
    {"a frame over a block", 32, 33, {0, 1, 2, 3, 4, 5, 6, 7}},
    {"narrow frames", 8, 100, {0, 1, 2, 3, 4, 5, 6, 7}},
    {"odd frame width", 6, 37, {1, 2, 3, 4, 5}},
    {"no frames", 32, 0, {0, 1}},
};

constexpr std::uint32_t kUntouched = 0xA5A5A5A5u;
constexpr std::uint32_t kGuard = 0xEEEEEEEEu;

std::uint32_t Word(std::uint32_t channel, std::uint32_t frame) { return (channel + 1) << 20 | frame; }

TEST(SlotCopy, InterleaveMatchesOneWordPerFrameAndChannel) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto n = static_cast<std::uint32_t>(c.slots.size());
    std::vector<std::vector<std::uint32_t>> host(n, std::vector<std::uint32_t>(c.frames));
    std::vector<SlotWriter> writers;
    for (std::uint32_t i = 0; i < n; ++i) {
      for (std::uint32_t f = 0; f < c.frames; ++f) host[i][f] = Word(i, f);
      writers.push_back({c.slots[i], host[i].data()});
    }
    // One frame past the end as a guard.
    std::vector<std::uint32_t> device((c.frames + 1) * c.slotsPerFrame, kUntouched);
    std::vector<std::uint32_t> expected = device;
    for (std::uint32_t i = 0; i < n; ++i)
      for (std::uint32_t f = 0; f < c.frames; ++f) expected[f * c.slotsPerFrame + c.slots[i]] = host[i][f];
    interleaveSlots(writers.data(), n, c.frames, c.slotsPerFrame, device.data());
    EXPECT_EQ(device, expected);
  }
}

TEST(SlotCopy, DeinterleaveMatchesOneWordPerFrameAndChannel) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto n = static_cast<std::uint32_t>(c.slots.size());
    std::vector<std::uint32_t> device(c.frames * c.slotsPerFrame);
    for (std::uint32_t f = 0; f < c.frames; ++f)
      for (std::uint32_t s = 0; s < c.slotsPerFrame; ++s) device[f * c.slotsPerFrame + s] = Word(s, f);
    // One word past each host buffer as a guard.
    std::vector<std::vector<std::uint32_t>> host(n, std::vector<std::uint32_t>(c.frames + 1, kGuard));
    std::vector<SlotReader> readers;
    for (std::uint32_t i = 0; i < n; ++i) readers.push_back({c.slots[i], host[i].data()});
    deinterleaveSlots(device.data(), c.slotsPerFrame, c.frames, readers.data(), n);
    for (std::uint32_t i = 0; i < n; ++i) {
      std::vector<std::uint32_t> expected(c.frames + 1, kGuard);
      for (std::uint32_t f = 0; f < c.frames; ++f) expected[f] = Word(c.slots[i], f);
      EXPECT_EQ(host[i], expected) << "channel " << i << " from slot " << c.slots[i];
    }
  }
}

// Two host channels on one slot: the later one's words stand, as when each channel is copied in turn.
TEST(SlotCopy, LaterChannelOnTheSameSlotWins) {
  constexpr std::uint32_t kFrames = 40;
  std::vector<std::uint32_t> a(kFrames, 1), b(kFrames, 2), c(kFrames, 3);
  const SlotWriter writers[] = {{4, a.data()}, {5, b.data()}, {4, c.data()}};
  std::vector<std::uint32_t> device(kFrames * 32, 0);
  interleaveSlots(writers, 3, kFrames, 32, device.data());
  for (std::uint32_t f = 0; f < kFrames; ++f) {
    EXPECT_EQ(device[f * 32 + 4], 3u) << f;
    EXPECT_EQ(device[f * 32 + 5], 2u) << f;
  }
}

}  // namespace
