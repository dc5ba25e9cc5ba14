// The arithmetic the ring and the capture feed share: the wire framing's frame positions, the silence span,
// and the byte rule that turns device capture samples into Windows capture samples.
#include <gtest/gtest.h>

#include <vector>

#include "drivers/bulk/render_ring.h"
#include "drivers/bulk/render_ring_layout.h"

using namespace drivers::bulk;

namespace {

// One row per ring shape: capacity, packet and frame sizes in bytes, the frames per packet and
// ring frames they must give, and one frame index with the byte offset it must map to.
struct LayoutCase {
  const char* name;
  ULONG capacity, packet, frameBytes;
  ULONG framesPerPacket, frames;
  // The frame index may run past the ring's frame count; the expected offset is where that frame
  // modulo the count sits.
  ULONGLONG frame;
  ULONG offset;
};

TEST(RenderRingLayout, FramesSitWholeInPacketsBeforeThePadding) {
  // With 6-byte frames in 512-byte packets, 85 frames fill 510 bytes and 2 are padding, so frame
  // 85 opens the second packet at 512, and frame 768*85+86 wraps to frame 86, packet 1 slot 1,
  // offset 518; at full speed 64/6 gives 10 per packet, so frame 25 is packet 2 slot 5, 128+30.
  const LayoutCase cases[] = {
      {"4_byte_frames", 1024 * 512, 512, 4, 128, 1024 * 128, 200, 200 * 4},
      {"6_byte_frames_padded", 768 * 512, 512, 6, 85, 768 * 85, 85, 512},
      {"6_byte_last_in_packet", 768 * 512, 512, 6, 85, 768 * 85, 84, 84 * 6},
      {"wraps_at_ring_frames", 768 * 512, 512, 6, 85, 768 * 85, 768 * 85 + 86, 512 + 6},
      {"model_128_byte_frames", 8192 * 1024, 1024, 128, 8, 8192 * 8, 17, 2 * 1024 + 128},
      {"full_speed", 4096 * 64, 64, 6, 10, 4096 * 10, 25, 2 * 64 + 5 * 6},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    const RenderRingLayout layout = RenderRingLayout::Make(c.capacity, c.packet, c.frameBytes);
    EXPECT_EQ(layout.framesPerPacket, c.framesPerPacket);
    EXPECT_EQ(layout.Frames(), c.frames);
    EXPECT_EQ(layout.OffsetOfFrame(c.frame), c.offset);
    // The reverse mapping must give back the same frame, reduced into the ring.
    EXPECT_EQ(layout.FrameAtOffset(c.offset), c.frame % c.frames);
  }
}

TEST(RenderRingLayout, AnOffsetInThePaddingBelongsToTheNextPacketsFirstFrame) {
  const RenderRingLayout layout = RenderRingLayout::Make(4 * 512, 512, 6);
  // Frame 84 takes bytes 504 to 509, so 510 and 511 are padding and both name frame 85, the first
  // of the next packet.
  EXPECT_EQ(layout.FrameAtOffset(510), 85u);
  EXPECT_EQ(layout.FrameAtOffset(511), 85u);
  EXPECT_EQ(layout.FrameAtOffset(3 * 512 + 511), 0u) << "past the last frame: back to the ring's start";
  EXPECT_EQ(layout.FrameAtOffset(7), 2u) << "inside a frame: the next whole one";
}

TEST(RenderRingLayout, WireBytesCountWholeFramesOnly) {
  const RenderRingLayout layout = RenderRingLayout::Make(512, 512, 6);
  struct Case {
    ULONG bytes, frames;
  };
  // Each full 512-byte packet counts 85 frames and the remainder only whole 6-byte frames: 525
  // bytes give 85 plus 13/6 = 2, so 87, while 510 and 512 both give 85.
  for (const Case c : {Case{0, 0}, Case{5, 0}, Case{6, 1}, Case{510, 85}, Case{512, 85}, Case{512 + 13, 87},
                       Case{8 * 512, 8 * 85}}) {
    EXPECT_EQ(layout.FramesInBytes(c.bytes), c.frames) << c.bytes;
  }
}

TEST(RenderRingLayout, NothingForAFormatThatCannotBeFramed) {
  // A zero packet size, a zero frame size and a 128-byte frame that cannot fit a 64-byte packet
  // each make an invalid layout, and every query then answers 0.
  for (const RenderRingLayout& layout :
       {RenderRingLayout::Make(4096, 0, 4), RenderRingLayout::Make(4096, 512, 0),
        RenderRingLayout::Make(4096, 64, 128)}) {
    EXPECT_FALSE(layout.Valid());
    EXPECT_EQ(layout.Frames(), 0u);
    EXPECT_EQ(layout.OffsetOfFrame(12), 0u);
    EXPECT_EQ(layout.FramesInBytes(4096), 0u);
  }
}

TEST(RenderSilence, SpanFromTheFillPositionToTheGuardBehindPlay) {
  struct Case {
    const char* name;
    ULONG capacity;
    LONGLONG fill, read;
    ULONG guard, length;
  };
  // The expected length is read less guard less fill, kept between zero and the capacity:
  // wraps_at_the_end gives 65536+10000-4096-60000 = 11440, which is 5536 bytes to the ring's end
  // plus 5904 after the wrap, and two_laps gives 131172, cut to 65536.
  const Case cases[] = {
      // read 1,000 into the second lap with a guard of 4,096 in 65,536 bytes: the silence ends at 62,440.
      {"read_1000_guard_4096", 65536, 40000, 65536 + 1000, 4096, 62440 - 40000},
      {"wraps_at_the_end", 65536, 60000, 65536 + 10000, 4096, 65536 - 60000 + 5904},
      {"up_to_the_guard", 65536, 40000, 50000, 4096, 45904 - 40000},
      {"read_within_the_guard", 65536, 500, 1000, 4096, 0},
      {"read_within_the_guard_near_the_end", 65536, 60000, 62000, 4096, 0},
      {"caught_up", 65536, 5904, 10000, 4096, 0},
      {"at_the_start", 65536, -4096, 0, 4096, 0},
      // The read went further than the ring less the guard (it was at 44,096): all of the ring but 3,996
      // bytes holds audio the device has read; round it more than once: every ring byte does.
      {"more_than_the_ring_less_the_guard", 65536, 40000, 40000 + 65536 + 100, 4096, 65536 - 3996},
      {"two_laps", 65536, 40000, 40000 + 2 * 65536 + 4096 + 100, 4096, 65536},
      {"empty_ring", 0, 0, 0, 4096, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RenderSilenceLength(c.capacity, c.fill, c.read, c.guard), c.length) << c.name;
}

struct WidthCase {
  const char* name;
  ULONG deviceChannels, deviceBytes;
  ULONG windowsChannels, windowsBytes;
  // Samples are little-endian, low byte first, as the cases show.
  std::vector<UCHAR> device;   // one device frame
  std::vector<UCHAR> windows;  // the Windows frame it becomes
};

TEST(CaptureConversion, WindowsSamplesTakeTheDeviceSamplesMostSignificantBytes) {
  // Going from 16 to 8 bits, 0x1234 becomes 0x92, its top byte 0x12 with the top bit flipped, so
  // 0x8000 gives 0x00 and a missing 8-bit channel gets 0x80. Wider outputs put zero bytes below
  // the device bytes.
  const WidthCase cases[] = {
      {"same_width", 2, 2, 2, 2, {0x34, 0x12, 0x78, 0x56}, {0x34, 0x12, 0x78, 0x56}},
      {"24_to_16_keeps_upper", 2, 3, 2, 2, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, {0x22, 0x33, 0x55, 0x66}},
      {"32_to_24_keeps_upper", 1, 4, 1, 3, {0x11, 0x22, 0x33, 0x44}, {0x22, 0x33, 0x44}},
      {"16_to_8_flips_top_bit", 2, 2, 2, 1, {0x34, 0x12, 0x00, 0x80}, {0x92, 0x00}},
      {"16_to_24_low_bytes_zero", 1, 2, 1, 3, {0x34, 0x12}, {0x00, 0x34, 0x12}},
      {"16_to_32_low_bytes_zero", 1, 2, 1, 4, {0x34, 0x12}, {0x00, 0x00, 0x34, 0x12}},
      {"24_to_32_low_byte_zero", 1, 3, 1, 4, {0x11, 0x22, 0x33}, {0x00, 0x11, 0x22, 0x33}},
      {"missing_channel_silent", 1, 2, 2, 2, {0x34, 0x12}, {0x34, 0x12, 0x00, 0x00}},
      {"missing_8_bit_channel_silent", 1, 2, 2, 1, {0x34, 0x12}, {0x92, 0x80}},
      {"extra_device_channels_skipped", 4, 2, 2, 2, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4}},
  };
  for (const WidthCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Two frames, the device frames one packet-frame apart, so the step is honoured.
    std::vector<UCHAR> device = c.device;
    device.insert(device.end(), c.device.begin(), c.device.end());
    // Pre-filling with 0xCD makes any output byte the conversion leaves unwritten show up in the
    // comparison.
    std::vector<UCHAR> out(2 * c.windows.size(), 0xCD);
    // The size of one device frame is passed as the step between device frames, and 2 as the frame
    // count.
    ConvertCaptureFrames(out.data(), c.windowsChannels, c.windowsBytes, device.data(), c.deviceChannels,
                         c.deviceBytes, static_cast<ULONG>(c.device.size()), 2);
    std::vector<UCHAR> expected = c.windows;
    expected.insert(expected.end(), c.windows.begin(), c.windows.end());
    // Both frames must come out the same, so a wrong step shows in the second one.
    EXPECT_EQ(out, expected);
  }
}

}  // namespace
