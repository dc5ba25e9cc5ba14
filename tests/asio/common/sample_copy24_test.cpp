// The byte-shuffle kernels of the 3-byte copies give, byte for byte, what the scalar kernel gives, and the
// scalar kernel what a plain loop gives: over frame counts around the vector steps and blocks, channel
// counts that leave runs of eight, four, two and one, maps with gaps, repeats and runs that end a frame, and
// buffers at every alignment. Buffers end exactly where their samples do, so the sanitizer sees any read or
// write past them; and again with patterned bytes after them, which must stay as they are, for the stores
// the sanitizer does not see (a kernel's own assembly).
#include "asio/common/sample_copy24.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

// A buffer whose first byte sits `offset` bytes into its allocation and whose last byte ends it, or is
// followed by `tail` more, which bytes() includes.
class Placed {
 public:
  Placed(std::size_t bytes, std::size_t offset, std::size_t tail = 0)
      : storage_(bytes + offset + tail), offset_(offset) {}
  std::uint8_t* data() { return storage_.data() + offset_; }
  std::vector<std::uint8_t> bytes() const { return {storage_.begin() + offset_, storage_.end()}; }
  void fill(std::uint32_t seed) {
    for (std::size_t i = offset_; i < storage_.size(); ++i)
      storage_[i] = static_cast<std::uint8_t>((i - offset_) * 29 + seed * 101 + (i - offset_) / 253);
  }

 private:
  std::vector<std::uint8_t> storage_;
  std::size_t offset_;
};

struct Shape {
  std::uint32_t channelsPerFrame, frames;
  std::vector<std::uint32_t> map;
  std::size_t offset;
};

std::string Describe(const Shape& s) {
  std::string text = std::to_string(s.channelsPerFrame) + " per frame, " + std::to_string(s.frames) +
                     " frames, offset " + std::to_string(s.offset) + ", map";
  for (std::uint32_t c : s.map) {
    text += ' ';
    text += std::to_string(c);
  }
  return text;
}

std::vector<Shape> Shapes() {
  const std::uint32_t frameCounts[] = {0,  1,  3,  4,  5,  6,  7,  8,  9,  11,  12,  15, 16,
                                       17, 31, 32, 33, 47, 63, 64, 65, 70, 129, 175, 512};
  const std::uint32_t widths[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 31, 32};
  std::mt19937 random(20261215);
  std::vector<Shape> shapes;
  for (std::uint32_t width : widths) {
    for (std::uint32_t frames : frameCounts) {
      const std::size_t offset = random() % 16;
      std::vector<std::uint32_t> all, tail, gaps;
      for (std::uint32_t c = 0; c < width; ++c) all.push_back(c);
      // A run that ends the frame without starting it, then the first channel again.
      for (std::uint32_t c = width / 3; c < width; ++c) tail.push_back(c);
      tail.push_back(0);
      // Runs broken by gaps and repeats.
      for (std::uint32_t c = 0; c < width; c += 1 + random() % 3) {
        gaps.push_back(c);
        if (random() % 5 == 0) gaps.push_back(c);
      }
      std::vector<std::uint32_t> scattered;
      for (std::uint32_t k = random() % (width + 4); k > 0; --k) scattered.push_back(random() % width);
      for (auto* map : {&all, &tail, &gaps, &scattered}) shapes.push_back({width, frames, *map, offset});
    }
  }
  return shapes;
}

// The device buffer after interleaving each map entry's host samples into a patterned buffer, with the
// kernel as capped.
std::vector<std::uint8_t> Interleaved(const Shape& s, ShuffleKernel kernel, std::size_t tail = 0) {
  const ShuffleKernel before = limitShuffleKernel(kernel);
  const std::size_t stride = std::size_t{s.channelsPerFrame} * 3;
  std::vector<Placed> host;
  std::vector<SampleWriter> writers;
  for (std::size_t i = 0; i < s.map.size(); ++i) {
    host.emplace_back(std::size_t{s.frames} * 3, (s.offset + i) % 16);
    host.back().fill(static_cast<std::uint32_t>(i + 1));
  }
  for (std::size_t i = 0; i < s.map.size(); ++i) writers.push_back({s.map[i], host[i].data()});
  Placed device(s.frames * stride, s.offset, tail);
  device.fill(0);
  interleave24(writers.data(), static_cast<std::uint32_t>(writers.size()), s.frames, s.channelsPerFrame,
               device.data());
  limitShuffleKernel(before);
  return device.bytes();
}

// Every map entry's host buffer after deinterleaving a patterned device buffer, end to end.
std::vector<std::uint8_t> Deinterleaved(const Shape& s, ShuffleKernel kernel, std::size_t tail = 0) {
  const ShuffleKernel before = limitShuffleKernel(kernel);
  Placed device(s.frames * std::size_t{s.channelsPerFrame} * 3, s.offset);
  device.fill(7);
  std::vector<Placed> host;
  std::vector<SampleReader> readers;
  for (std::size_t i = 0; i < s.map.size(); ++i) {
    host.emplace_back(std::size_t{s.frames} * 3, (s.offset + i) % 16, tail);
    host.back().fill(static_cast<std::uint32_t>(i + 3));
  }
  for (std::size_t i = 0; i < s.map.size(); ++i) readers.push_back({s.map[i], host[i].data()});
  deinterleave24(device.data(), s.channelsPerFrame, s.frames, readers.data(),
                 static_cast<std::uint32_t>(readers.size()));
  limitShuffleKernel(before);
  std::vector<std::uint8_t> all;
  for (const Placed& h : host) {
    const std::vector<std::uint8_t> bytes = h.bytes();
    all.insert(all.end(), bytes.begin(), bytes.end());
  }
  return all;
}

// What a plain loop gives for the two directions.
std::vector<std::uint8_t> PlainInterleaved(const Shape& s) {
  const std::size_t stride = std::size_t{s.channelsPerFrame} * 3;
  Placed device(s.frames * stride, s.offset);
  device.fill(0);
  for (std::size_t i = 0; i < s.map.size(); ++i) {
    Placed host(std::size_t{s.frames} * 3, (s.offset + i) % 16);
    host.fill(static_cast<std::uint32_t>(i + 1));
    for (std::uint32_t f = 0; f < s.frames; ++f)
      for (std::uint32_t b = 0; b < 3; ++b)
        device.data()[f * stride + s.map[i] * 3 + b] = host.data()[f * 3 + b];
  }
  return device.bytes();
}

std::vector<std::uint8_t> PlainDeinterleaved(const Shape& s) {
  const std::size_t stride = std::size_t{s.channelsPerFrame} * 3;
  Placed device(s.frames * stride, s.offset);
  device.fill(7);
  std::vector<std::uint8_t> all;
  for (std::uint32_t channel : s.map)
    for (std::uint32_t f = 0; f < s.frames; ++f)
      for (std::uint32_t b = 0; b < 3; ++b) all.push_back(device.data()[f * stride + channel * 3 + b]);
  return all;
}

TEST(SampleCopy24, ScalarKernelGivesWhatAPlainLoopGives) {
  for (const Shape& s : Shapes()) {
    SCOPED_TRACE(Describe(s));
    ASSERT_EQ(Interleaved(s, ShuffleKernel::Scalar), PlainInterleaved(s));
    ASSERT_EQ(Deinterleaved(s, ShuffleKernel::Scalar), PlainDeinterleaved(s));
  }
}

class ShuffleKernels : public ::testing::TestWithParam<ShuffleKernel> {
 protected:
  void SetUp() override {
    if (availableShuffleKernel() < GetParam()) GTEST_SKIP() << "the processor lacks this kernel";
  }
};

// Bytes after each buffer in the second round: more than any store reaches past its samples.
constexpr std::size_t kTail = 64;

TEST_P(ShuffleKernels, InterleaveGivesWhatTheScalarKernelGives) {
  for (const Shape& s : Shapes()) {
    SCOPED_TRACE(Describe(s));
    ASSERT_EQ(Interleaved(s, GetParam()), Interleaved(s, ShuffleKernel::Scalar));
    ASSERT_EQ(Interleaved(s, GetParam(), kTail), Interleaved(s, ShuffleKernel::Scalar, kTail));
  }
}

TEST_P(ShuffleKernels, DeinterleaveGivesWhatTheScalarKernelGives) {
  for (const Shape& s : Shapes()) {
    SCOPED_TRACE(Describe(s));
    ASSERT_EQ(Deinterleaved(s, GetParam()), Deinterleaved(s, ShuffleKernel::Scalar));
    ASSERT_EQ(Deinterleaved(s, GetParam(), kTail), Deinterleaved(s, ShuffleKernel::Scalar, kTail));
  }
}

std::string KernelName(const ::testing::TestParamInfo<ShuffleKernel>& info) {
  static const char* const names[] = {"Scalar", "Ssse3", "Avx2", "Avx512Vbmi"};
  return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Kernels, ShuffleKernels,
                         ::testing::Values(ShuffleKernel::Ssse3, ShuffleKernel::Avx2,
                                           ShuffleKernel::Avx512Vbmi),
                         KernelName);

}  // namespace
