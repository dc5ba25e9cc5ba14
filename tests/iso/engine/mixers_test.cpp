// The render sources' mixer table: which width pairs it fills, saturation at every destination width, the
// DSD copy, and the frame walk over unequal channel counts.
#include <gtest/gtest.h>

#include <vector>

#include "drivers/iso/mixer_table.h"

using namespace drivers::iso;

namespace {

// Writes the low `bytes` bytes of `value` little-endian and drops any higher bytes; for example,
// -1 in 3 bytes becomes FF FF FF.
void Put(std::vector<UCHAR>& v, size_t at, ULONG bytes, LONG value) {
  for (ULONG i = 0; i < bytes; ++i) v[at + i] = static_cast<UCHAR>(static_cast<ULONG>(value) >> (8 * i));
}

// Reads little-endian and sign-extends from the top byte read. It moves the sample up to bit 31
// and shifts it back arithmetically, so 00 00 80 in 3 bytes gives 0x80000000 >> 8 = -0x800000.
LONG Get(const std::vector<UCHAR>& v, size_t at, ULONG bytes) {
  ULONG u = 0;
  for (ULONG i = 0; i < bytes; ++i) u |= ULONG{v[at + i]} << (8 * i);
  const ULONG shift = 32 - 8 * bytes;
  return static_cast<LONG>(u << shift) >> shift;
}

TEST(MixerTable, FillsOnlyWideningPairsOfSixteenBitsAndMore) {
  const ULONG widths[] = {8, 16, 24, 32};
  for (ULONG source : widths) {
    for (ULONG destination : widths) {
      // A cell is filled when the source is at least 16 bits and the destination is no narrower
      // than it. So 8 into 32 and 24 into 16 must both be empty.
      const bool filled = source >= 16 && destination >= source;
      EXPECT_EQ(MixerFor(destination, source) != nullptr, filled) << source << " into " << destination;
    }
  }
  // Widths outside 8/16/24/32, including zero, get no mixer.
  EXPECT_EQ(MixerFor(16, 12), nullptr);
  EXPECT_EQ(MixerFor(0, 16), nullptr);
  EXPECT_EQ(MixerFor(32, 40), nullptr);
}

TEST(MixerTable, AddsAndSaturatesAtTheDestinationWidth) {
  struct Case {
    ULONG sourceBits, destinationBits;
    LONG source, destination, expected;
  };
  // Narrower sources are left-aligned before the add: 16-bit 0x0001 into 24 bits is 0x000100, plus
  // 0x10 gives 0x110. Into 32 bits it is 0x10000, plus 1 gives 0x10001.
  const Case cases[] = {
      {16, 16, 0x1000, 0x2000, 0x3000},
      {16, 16, 0x7FFF, 0x0001, 0x7FFF},
      {16, 16, -0x8000, -0x0001, -0x8000},
      // A 16-bit Windows sample into a 24-bit device: 0x7FFF left-aligned onto 0x7FFFFF stays there.
      {16, 24, 0x7FFF, 0x7FFFFF, 0x7FFFFF},
      {16, 24, 0x0001, 0x000010, 0x000110},
      {16, 24, -0x8000, -0x800000, -0x800000},
      {16, 32, 0x0001, 0x00000001, 0x00010001},
      {24, 24, 0x400000, 0x400000, 0x7FFFFF},
      {24, 32, 0x000001, 0x00000010, 0x00000110},
      {24, 32, -0x800000, -0x7FFFFFFF - 1, -0x7FFFFFFF - 1},
      {32, 32, 0x7FFFFFFF, 0x00000001, 0x7FFFFFFF},
      {32, 32, 0x12345678, -0x02345678, 0x10000000},
  };
  for (const Case& c : cases) {
    const ULONG s = c.sourceBits / 8, d = c.destinationBits / 8;
    std::vector<UCHAR> source(s), destination(d);
    Put(source, 0, s, c.source);
    Put(destination, 0, d, c.destination);
    SaturatingMixer mixer = MixerFor(c.destinationBits, c.sourceBits);
    ASSERT_NE(mixer, nullptr);
    // The count is one sample, so only the first `d` destination bytes change.
    mixer->samples(destination.data(), source.data(), 1);
    EXPECT_EQ(Get(destination, 0, d), c.expected) << c.sourceBits << "->" << c.destinationBits << " " << c.source;
  }
}

TEST(MixerTable, DsdCopyOverwritesWholeWords) {
  std::vector<UCHAR> destination(12, 0x96), source(12);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<UCHAR>(0x30 + i);
  // A count of 2 copies two 4-byte words, 8 bytes, so the last 4 bytes keep the 0x96 fill.
  kDsdCopy.samples(destination.data(), source.data(), 2);
  EXPECT_EQ(std::vector<UCHAR>(destination.begin(), destination.begin() + 8),
            std::vector<UCHAR>(source.begin(), source.begin() + 8));
  EXPECT_EQ(std::vector<UCHAR>(destination.begin() + 8, destination.end()), std::vector<UCHAR>(4, 0x96));
}

TEST(MixerTable, FrameWalkMixesTheGivenChannelsAndStepsEachSideByItsFrame) {
  // A stereo 16-bit source into a four-channel 24-bit device: channels 3 and 4 keep what they held.
  std::vector<UCHAR> source(2 * 2 * 2), destination(2 * 4 * 3, 0);
  // Source samples run 0x100, 0x200, 0x300, 0x400 in frame and channel order.
  for (int f = 0; f < 2; ++f)
    for (int ch = 0; ch < 2; ++ch) Put(source, (f * 2 + ch) * 2, 2, 0x100 * (f * 2 + ch + 1));
  for (int f = 0; f < 2; ++f) Put(destination, (f * 4 + 3) * 3, 3, 0x55);
  // The byte strides 12 (four 3-byte channels) and 4 (two 2-byte channels) step each side by one
  // frame.
  MixFrames(MixerFor(24, 16), destination.data(), 12, source.data(), 4, 2, 2);
  for (int f = 0; f < 2; ++f) {
    // Each mixed value lands shifted up 8 bits, so frame 1 channel 0 reads 0x300 << 8 = 0x30000.
    EXPECT_EQ(Get(destination, (f * 4 + 0) * 3, 3), 0x100 * (f * 2 + 1) << 8);
    EXPECT_EQ(Get(destination, (f * 4 + 1) * 3, 3), 0x100 * (f * 2 + 2) << 8);
    EXPECT_EQ(Get(destination, (f * 4 + 2) * 3, 3), 0);
    EXPECT_EQ(Get(destination, (f * 4 + 3) * 3, 3), 0x55);
  }
}

}  // namespace
