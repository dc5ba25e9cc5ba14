// Copies of one channel between a host buffer and its place among interleaved device frames, for every
// sample width the drivers use: the channel lands in its own bytes only and comes back unchanged.
#include "asio/common/sample_interleave.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

struct Shape {
  std::uint32_t sampleBytes, channels, channel, frames;
};

class SampleInterleave : public ::testing::TestWithParam<Shape> {};

TEST_P(SampleInterleave, OwnBytesOnlyAndBackUnchanged) {
  const Shape s = GetParam();
  const std::uint32_t stride = s.sampleBytes * s.channels;
  std::vector<std::uint8_t> host(s.frames * s.sampleBytes);
  for (std::size_t i = 0; i < host.size(); ++i) host[i] = static_cast<std::uint8_t>(i * 7 + 1);
  std::vector<std::uint8_t> device(s.frames * stride, 0xEE);
  interleaveSamples(host.data(), device.data() + s.channel * s.sampleBytes, stride, s.sampleBytes, s.frames);
  for (std::uint32_t f = 0; f < s.frames; ++f)
    for (std::uint32_t b = 0; b < stride; ++b) {
      const std::uint32_t c = b / s.sampleBytes;
      const std::uint8_t expected = c == s.channel ? host[f * s.sampleBytes + b % s.sampleBytes] : 0xEE;
      ASSERT_EQ(device[f * stride + b], expected) << "frame " << f << " byte " << b;
    }
  std::vector<std::uint8_t> back(host.size(), 0);
  deinterleaveSamples(device.data() + s.channel * s.sampleBytes, stride, s.sampleBytes, s.frames,
                      back.data());
  EXPECT_EQ(back, host);
}

INSTANTIATE_TEST_SUITE_P(Widths, SampleInterleave,
                         ::testing::Values(Shape{2, 2, 1, 64}, Shape{3, 2, 0, 64}, Shape{3, 6, 5, 33},
                                           Shape{4, 8, 3, 512}, Shape{1, 4, 2, 16}, Shape{8, 2, 1, 16}));

}  // namespace
