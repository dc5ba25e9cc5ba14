// Copies between host buffers and their places among interleaved device frames, for every sample width
// the drivers use: one channel lands in its own bytes only and comes back unchanged; the all-channel
// passes give, over random channel maps and frame counts, exactly what a plain loop gives.
#include "asio/common/sample_interleave.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "asio/common/slot_copy.h"

#include "asio/common/slot_copy.h"

namespace {

// Sample width in bytes, channels per frame, the one channel the round trip writes, and the frame
// count.
struct Shape {
  std::uint32_t sampleBytes, channels, channel, frames;
};

class SampleInterleave : public ::testing::TestWithParam<Shape> {};

TEST_P(SampleInterleave, OwnBytesOnlyAndBackUnchanged) {
  const Shape s = GetParam();
  // Bytes per frame; for Shape{3, 6, 5, 33} that is 18, with channel 5 at bytes 15 to 17 of each
  // frame.
  const std::uint32_t stride = s.sampleBytes * s.channels;
  std::vector<std::uint8_t> host(s.frames * s.sampleBytes);
  for (std::size_t i = 0; i < host.size(); ++i) host[i] = static_cast<std::uint8_t>(i * 7 + 1);
  std::vector<std::uint8_t> device(s.frames * stride, 0xEE);
  // The device pointer is advanced to the channel's first byte; the copy then steps by the stride,
  // writing sampleBytes bytes per frame.
  interleaveSamples(host.data(), device.data() + s.channel * s.sampleBytes, stride, s.sampleBytes, s.frames);
  for (std::uint32_t f = 0; f < s.frames; ++f)
    for (std::uint32_t b = 0; b < stride; ++b) {
      const std::uint32_t c = b / s.sampleBytes;
      // c is the channel of frame byte b: with 3-byte samples, b = 16 is byte 1 of channel 5.
      const std::uint8_t expected = c == s.channel ? host[f * s.sampleBytes + b % s.sampleBytes] : 0xEE;
      ASSERT_EQ(device[f * stride + b], expected) << "frame " << f << " byte " << b;
    }
  std::vector<std::uint8_t> back(host.size(), 0);
  deinterleaveSamples(device.data() + s.channel * s.sampleBytes, stride, s.sampleBytes, s.frames,
                      back.data());
  EXPECT_EQ(back, host);
}

// Cases include the frame's last channel, where a write past the sample would cross into the next
// frame, and widths of 1, 2, 3, 4 and 8 bytes.
INSTANTIATE_TEST_SUITE_P(Widths, SampleInterleave,
                         ::testing::Values(Shape{2, 2, 1, 64}, Shape{3, 2, 0, 64}, Shape{3, 6, 5, 33},
                                           Shape{4, 8, 3, 512}, Shape{1, 4, 2, 16}, Shape{8, 2, 1, 16}));

// A random channel map: mostly runs of consecutive channels from random starts (the vector paths), with
// lone, repeated and out-of-order channels among them.
std::vector<std::uint32_t> RandomMap(std::mt19937& random, std::uint32_t channelsPerFrame) {
  std::vector<std::uint32_t> map;
  // From zero up to channelsPerFrame + 2 entries, so empty maps occur, and maps longer than a
  // frame, which must repeat channels.
  const std::uint32_t count = random() % (channelsPerFrame + 3);
  while (map.size() < count) {
    std::uint32_t channel = random() % channelsPerFrame;
    // Each run holds 1 to 9 consecutive channels and stops early at the frame's last channel or at
    // the count.
    for (std::uint32_t run = 1 + random() % 9; run > 0 && channel < channelsPerFrame && map.size() < count;
         --run)
      map.push_back(channel++);
  }
  return map;
}

struct RandomShape {
  std::uint32_t sampleBytes, channelsPerFrame, frames;
  std::vector<std::uint32_t> map;
};
void PrintTo(const RandomShape& s, std::ostream* os) {
  *os << s.sampleBytes << "-byte samples, " << s.channelsPerFrame << " per frame, " << s.frames
      << " frames, map";
  for (std::uint32_t c : s.map) *os << " " << c;
}

std::vector<RandomShape> RandomShapes() {
  // A fixed seed gives the same shapes on every run and to both the Wide and Narrow instances.
  std::mt19937 random(20261215);
  const std::uint32_t frameCounts[] = {0, 1, 7, 8, 9, 31, 33, 63, 65, 255, 257, 512};
  std::vector<RandomShape> shapes;
  for (int i = 0; i < 240; ++i) {
    RandomShape s;
    s.sampleBytes = 1 + static_cast<std::uint32_t>(i % 4);
    s.channelsPerFrame = 1 + random() % 40;
    // Every third shape takes a count from the list, just either side of powers of two; the rest
    // take a random count below 300.
    s.frames = i % 3 == 0 ? frameCounts[random() % std::size(frameCounts)] : random() % 300;
    s.map = RandomMap(random, s.channelsPerFrame);
    shapes.push_back(std::move(s));
  }
  return shapes;
}

// Marks bytes no copy may touch.
constexpr std::uint8_t kFill = 0xEE;

// With and without the 256-bit forms the processor may have.
class SampleChannels : public ::testing::TestWithParam<bool> {
 protected:
  // TearDown allows the wide forms again so later tests run with them.
  void SetUp() override { allowWideVectors(GetParam()); }
  void TearDown() override { allowWideVectors(true); }
};

TEST_P(SampleChannels, InterleaveGivesWhatAPlainLoopGives) {
  for (const RandomShape& s : RandomShapes()) {
    SCOPED_TRACE(::testing::PrintToString(s));
    const std::uint32_t stride = s.sampleBytes * s.channelsPerFrame;
    std::vector<std::vector<std::uint8_t>> host;
    std::vector<SampleWriter> writers;
    for (std::uint32_t i = 0; i < s.map.size(); ++i) {
      host.emplace_back(s.frames * s.sampleBytes);
      for (std::size_t b = 0; b < host.back().size(); ++b)
        host.back()[b] = static_cast<std::uint8_t>(i * 31 + b * 7 + 1);
    }
    for (std::uint32_t i = 0; i < s.map.size(); ++i) writers.push_back({s.map[i], host[i].data()});
    // One frame past the end as a guard.
    std::vector<std::uint8_t> device((s.frames + 1) * stride, kFill), expected = device;
    // Built in map order, so with a repeated channel the later writer's bytes win; the interleave
    // must give the same result.
    for (std::uint32_t i = 0; i < s.map.size(); ++i)
      for (std::uint32_t f = 0; f < s.frames; ++f)
        for (std::uint32_t b = 0; b < s.sampleBytes; ++b)
          expected[f * stride + s.map[i] * s.sampleBytes + b] = host[i][f * s.sampleBytes + b];
    interleaveSampleChannels(writers.data(), static_cast<std::uint32_t>(writers.size()), s.frames,
                             s.channelsPerFrame, s.sampleBytes, device.data());
    ASSERT_EQ(device, expected);
  }
}

TEST_P(SampleChannels, DeinterleaveGivesWhatAPlainLoopGives) {
  for (const RandomShape& s : RandomShapes()) {
    SCOPED_TRACE(::testing::PrintToString(s));
    const std::uint32_t stride = s.sampleBytes * s.channelsPerFrame;
    std::vector<std::uint8_t> device(s.frames * stride);
    // Adding b / 251 keeps the pattern from repeating every 256 bytes, so a sample read from the
    // wrong frame shows.
    for (std::size_t b = 0; b < device.size(); ++b) device[b] = static_cast<std::uint8_t>(b * 13 + b / 251);
    // One sample past each host buffer as a guard.
    std::vector<std::vector<std::uint8_t>> host(
        s.map.size(), std::vector<std::uint8_t>((s.frames + 1) * s.sampleBytes, kFill));
    std::vector<SampleReader> readers;
    for (std::uint32_t i = 0; i < s.map.size(); ++i) readers.push_back({s.map[i], host[i].data()});
    deinterleaveSampleChannels(device.data(), s.channelsPerFrame, s.sampleBytes, s.frames, readers.data(),
                               static_cast<std::uint32_t>(readers.size()));
    for (std::uint32_t i = 0; i < s.map.size(); ++i) {
      // The guard sample after the frames must still hold kFill.
      std::vector<std::uint8_t> expected((s.frames + 1) * s.sampleBytes, kFill);
      for (std::uint32_t f = 0; f < s.frames; ++f)
        for (std::uint32_t b = 0; b < s.sampleBytes; ++b)
          expected[f * s.sampleBytes + b] = device[f * stride + s.map[i] * s.sampleBytes + b];
      ASSERT_EQ(host[i], expected) << "host channel " << i;
    }
  }
}

// The bool parameter becomes the instance name, Wide for true and Narrow for false.
INSTANTIATE_TEST_SUITE_P(Vectors, SampleChannels, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Wide" : "Narrow"; });

}  // namespace
