// Packet geometry of a selected stream, the nominal feedback value, feedback transfer lengths, packet
// counts of a transfer and the packing of received packets.
#include <gtest/gtest.h>

#include <vector>

#include "drivers/iso/packet_geometry.h"

using namespace drivers::iso;

namespace {

struct GeometryCase {
  const char* name;
  bool highSpeed;
  ULONG channels, containerBits, rate;
  UCHAR bInterval;
  USHORT wMaxPacketSize;
  PacketGeometry expected;
};

TEST(PacketGeometryTest, GeometryTable) {
  const GeometryCase cases[] = {
      {"fs 44100 24-in-3", false, 2, 24, 44100, 1, 300, {6, 264, 264, 270, 300, 1, false}},
      {"fs 48000 24-in-3", false, 2, 24, 48000, 1, 300, {6, 288, 282, 294, 300, 1, true}},
      {"hs 96000 32-bit", true, 2, 32, 96000, 1, 0x0064, {8, 96, 88, 104, 800, 1, true}},
      {"hs 44100 32-bit", true, 2, 32, 44100, 1, 0x0064, {8, 40, 40, 48, 800, 1, false}},
      // Two transactions a microframe: (0x0800 >> 11) + 1.
      {"hs 384000 8ch high bandwidth", true, 8, 32, 384000, 1, 0x0A00, {32, 1536, 1504, 1568, 8192, 1, true}},
      // bInterval 4: one packet a millisecond carrying eight microframes' worth.
      {"hs 48000 bInterval 4", true, 2, 16, 48000, 4, 0x0200, {4, 192, 188, 196, 512, 8, true}},
      {"hs 44100 bInterval 2", true, 2, 16, 44100, 2, 0x0030, {4, 44, 44, 48, 192, 2, false}},
      {"bInterval 0 counts as 1", false, 1, 16, 8000, 0, 18, {2, 16, 14, 18, 18, 1, true}},
      {"no format", true, 0, 0, 0, 1, 0x0064, {0, 0, 0, 0, 0, 1, false}},
      {"no rate", false, 2, 16, 0, 1, 192, {0, 0, 0, 0, 0, 1, false}},
  };
  for (const GeometryCase& c : cases) {
    SCOPED_TRACE(c.name);
    const PacketGeometry g =
        ComputePacketGeometry(c.highSpeed, c.channels, c.containerBits, c.rate, c.bInterval, c.wMaxPacketSize);
    EXPECT_EQ(g.frameBytes, c.expected.frameBytes);
    EXPECT_EQ(g.nominalPacketBytes, c.expected.nominalPacketBytes);
    EXPECT_EQ(g.minPacketBytes, c.expected.minPacketBytes);
    EXPECT_EQ(g.maxPacketBytes, c.expected.maxPacketBytes);
    EXPECT_EQ(g.capacity, c.expected.capacity);
    EXPECT_EQ(g.packetInterval, c.expected.packetInterval);
    EXPECT_EQ(g.wholeFramesPerPacket, c.expected.wholeFramesPerPacket);
  }
}

// rate x G passes 32 bits at long service intervals; the packet must still hold rate x G / 8000 frames.
TEST(PacketGeometryTest, LongServiceIntervalsDoNotWrapTheRate) {
  const PacketGeometry g = ComputePacketGeometry(true, 2, 16, 768000, 16, 0x0400);
  EXPECT_EQ(g.packetInterval, 32768u);
  EXPECT_EQ(g.nominalPacketBytes, 4u * (768000ull * 32768 / 8000));
  EXPECT_EQ(g.capacity, 0x400u);  // one packet per millisecond at most
  // A malformed bInterval stops at the bus's largest interval instead of shifting past 32 bits.
  EXPECT_EQ(PacketIntervalOf(200), 32768u);
}

TEST(PacketGeometryTest, NominalFeedbackIsPerFrameOrPerMicroframe) {
  const struct {
    bool highSpeed;
    ULONG rate;
    ULONG expected;
  } cases[] = {
      {false, 44100, 2890137},     // 44.1 in 16.16
      {false, 48000, 48u << 16},
      {false, 768000, 768u << 16},  // rate x 65536 passes 32 bits
      {true, 44100, 361267},       // 5.5125 per microframe
      {true, 96000, 12u << 16},
      {true, 768000, 96u << 16},
  };
  for (const auto& c : cases) EXPECT_EQ(NominalFeedback(c.highSpeed, c.rate), c.expected) << c.rate;
}

TEST(PacketGeometryTest, FeedbackTransferCoversFourMilliseconds) {
  const struct {
    bool highSpeed;
    ULONG maxPacket, interval, expected;
  } cases[] = {
      {false, 3, 1, 12}, {false, 3, 5, 12},                   // full speed: four packets of 1 ms
      {true, 4, 1, 128}, {true, 4, 2, 64}, {true, 4, 3, 32},  // 32, 16, 8 packets
      {true, 4, 4, 16},  {true, 4, 5, 8},  {true, 4, 9, 4},   // 4, 2, then at least one packet
      {true, 4, 0, 128},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FeedbackTransferBytes(c.highSpeed, c.maxPacket, c.interval), c.expected)
        << c.highSpeed << " interval " << c.interval;
}

TEST(PacketGeometryTest, PacketCountsOfATransfer) {
  const struct {
    ULONG length, maxPacket;
    bool highSpeed;
    ULONG interval;
    NTSTATUS status;
    ULONG packets;
  } cases[] = {
      {1000, 200, true, 1, STATUS_SUCCESS, 8},   // 5 rounded up to a frame of microframes
      {1000, 200, false, 1, STATUS_SUCCESS, 5},  // full speed: no rounding
      {1000, 200, true, 2, STATUS_SUCCESS, 8},   // multiple of 4
      {1000, 200, true, 3, STATUS_SUCCESS, 6},   // multiple of 2
      {1000, 200, true, 4, STATUS_SUCCESS, 5},
      {1000, 200, true, 5, STATUS_SUCCESS, 5},
      {0, 200, true, 1, STATUS_SUCCESS, 0},
      {64 * 200, 200, false, 1, STATUS_SUCCESS, 64},
      {64 * 200 + 1, 200, false, 1, STATUS_INVALID_PARAMETER, 0},  // past the pool entry
      {57 * 200, 200, true, 1, STATUS_SUCCESS, 64},                // rounded up to the limit
      {65 * 200, 200, true, 1, STATUS_INVALID_PARAMETER, 0},       // rounded past it
      {100, 0, false, 1, STATUS_INVALID_PARAMETER, 0},             // a pipe without packet size
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.length << "/" << c.maxPacket << " hs " << c.highSpeed << " i " << c.interval);
    ULONG packets = 0xDEAD;
    const NTSTATUS status = CountIsoPackets(c.length, c.maxPacket, c.highSpeed, c.interval, &packets);
    EXPECT_EQ(status, c.status);
    if (NT_SUCCESS(c.status)) {
      EXPECT_EQ(packets, c.packets);
    }
  }
}

TEST(PacketGeometryTest, ReceivedPacketsArePackedToTheFront) {
  std::vector<UCHAR> buffer(600, 0);
  for (ULONG i = 0; i < 192; ++i) buffer[i] = 0x11;
  for (ULONG i = 400; i < 588; ++i) buffer[i] = 0x33;
  const USBD_ISO_PACKET_DESCRIPTOR packets[] = {{0, 192, 0}, {200, 0, 0}, {400, 188, 0}};
  EXPECT_EQ(PackInboundPackets(buffer.data(), 600, packets, 3), 380u);
  EXPECT_EQ(buffer[191], 0x11);
  EXPECT_EQ(buffer[192], 0x33);
  EXPECT_EQ(buffer[379], 0x33);
}

// A packet table that names bytes outside the buffer moves nothing from there.
TEST(PacketGeometryTest, PackingSkipsPacketsOutsideTheBuffer) {
  std::vector<UCHAR> buffer(400, 0x22);
  const USBD_ISO_PACKET_DESCRIPTOR packets[] = {{0, 100, 0}, {390, 20, 0}, {0xFFFFFFF0u, 0x20, 0}, {200, 50, 0}};
  EXPECT_EQ(PackInboundPackets(buffer.data(), 400, packets, 4), 150u);
}

}  // namespace
