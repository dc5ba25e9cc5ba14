// Capture: packets from the device reach only the running stream of their cable and read back as MIDI
// bytes; the edges of Read and of a stream's ring; render looped back by the device reads as written.
#include "tests/bulk/midi/midi_fixture.h"

namespace midi_test {
namespace {

class MidiReadTest : public MidiTest {};

TEST_F(MidiReadTest, PacketsReachOnlyTheRunningStreamOfTheirCable) {
  ASSERT_EQ(Start(Cables(1, 6)), STATUS_SUCCESS);
  // R = 1, K = 6: the capture pin of cable c is 7 + c.
  MidiPin* c0 = OpenPin(7);
  MidiPin* c1 = OpenPin(8);
  MidiPin* c5 = OpenPin(12);
  for (MidiPin* p : {c0, c1}) ASSERT_EQ(platform::portcls::SetMidiPinState(p, KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_EQ(platform::portcls::SetMidiPinState(c5, KSSTATE_PAUSE), STATUS_SUCCESS);
  ASSERT_TRUE(SettleCapture());

  Device().QueueIn(Packets({{0x09, 0x90, 0x40, 0x7F},
                            {0x1B, 0xB0, 0x07, 0x64},
                            {0x59, 0x90, 0x41, 0x7F},
                            {0x29, 0x90, 0x42, 0x7F},
                            {0x0C, 0xC0, 0x05, 0x00}}));
  ASSERT_TRUE(SettleCapture());
  EXPECT_EQ(platform::portcls::TakeMidiPinBytes(c0), (Bytes{0x90, 0x40, 0x7F, 0xC0, 0x05}));
  EXPECT_EQ(platform::portcls::TakeMidiPinBytes(c1), (Bytes{0xB0, 0x07, 0x64}));
  EXPECT_EQ(platform::portcls::TakeMidiPinBytes(c5), Bytes{});  // paused: dropped, not kept for later

  ASSERT_EQ(platform::portcls::SetMidiPinState(c5, KSSTATE_RUN), STATUS_SUCCESS);
  Device().QueueIn(Packets({{0x58, 0x80, 0x41, 0x00}}));
  ASSERT_TRUE(SettleCapture());
  EXPECT_EQ(platform::portcls::TakeMidiPinBytes(c5), (Bytes{0x80, 0x41, 0x00}));
}

TEST_F(MidiReadTest, ReadNeedsRoomForAPacketAndSkipsPacketsWithoutBytes) {
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  IMiniportMidiStream* stream = StreamAt(2, true, KSSTATE_RUN);  // R = K = 1: the capture pin is 2
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(SettleCapture());
  Device().QueueIn(Packets({{0x00, 0x01, 0x02, 0x03}, {0x0B, 0xB0, 0x07, 0x64}, {0x0F, 0xF8, 0x00, 0x00}}));
  ASSERT_TRUE(SettleCapture());

  UCHAR buffer[64] = {};
  ULONG read = 99;
  EXPECT_EQ(stream->Read(buffer, 2, &read), STATUS_SUCCESS);
  EXPECT_EQ(read, 0u);
  // Room for one packet's bytes only: the code-0 packet gives none, the next fills the room.
  EXPECT_EQ(stream->Read(buffer, 3, &read), STATUS_SUCCESS);
  EXPECT_EQ(Bytes(buffer, buffer + read), (Bytes{0xB0, 0x07, 0x64}));
  EXPECT_EQ(stream->Read(buffer, sizeof(buffer), &read), STATUS_SUCCESS);
  EXPECT_EQ(Bytes(buffer, buffer + read), (Bytes{0xF8}));
  EXPECT_EQ(stream->Read(buffer, sizeof(buffer), &read), STATUS_SUCCESS);
  EXPECT_EQ(read, 0u);
}

TEST_F(MidiReadTest, FullCaptureRingDropsItsOldestPackets) {
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  IMiniportMidiStream* stream = StreamAt(2, true, KSSTATE_RUN);
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(SettleCapture());
  constexpr ULONG kSent = kMidiStreamRingPackets + 6;
  std::vector<MidiPacket> packets;
  for (ULONG i = 0; i < kSent; ++i)
    packets.push_back({0x0B, 0xB0, static_cast<UCHAR>(i & 0x7F), static_cast<UCHAR>(i >> 7)});
  Device().QueueIn(packets);
  ASSERT_TRUE(SettleCapture());

  std::vector<UCHAR> buffer(4 * kMidiStreamRingPackets);
  ULONG read = 0;
  ASSERT_EQ(stream->Read(buffer.data(), static_cast<ULONG>(buffer.size()), &read), STATUS_SUCCESS);
  // The ring keeps one entry free: the newest 1023 packets are left.
  const ULONG kept = kMidiStreamRingPackets - 1;
  ASSERT_EQ(read, 3 * kept);
  const ULONG firstKept = kSent - kept;
  EXPECT_EQ(buffer[1], firstKept & 0x7F);
  EXPECT_EQ(buffer[2], firstKept >> 7);
  EXPECT_EQ(buffer[read - 2], (kSent - 1) & 0x7F);
  EXPECT_EQ(buffer[read - 1], (kSent - 1) >> 7);
}

TEST_F(MidiReadTest, LoopedBackRenderReadsAsWritten) {
  ASSERT_EQ(Start(Cables(2, 2)), STATUS_SUCCESS);
  Device().SetLoopback(true);
  // R = K = 2: render pins 0-1, capture pins 4-5.
  MidiPin* out = OpenPin(1);
  MidiPin* in = OpenPin(5);
  for (MidiPin* p : {in, out}) ASSERT_EQ(platform::portcls::SetMidiPinState(p, KSSTATE_RUN), STATUS_SUCCESS);
  const Bytes written = {0x90, 0x40, 0x7F, 0x41, 0x7F,              // running status
                         0xF0, 0x43, 0x12, 0x00, 0x01, 0x02, 0xF7,  // split system exclusive
                         0x80, 0x40, 0xF8, 0x00};                   // real time inside a message
  ASSERT_EQ(platform::portcls::WriteMidiPin(out, written.data(), static_cast<ULONG>(written.size())),
            written.size());
  ASSERT_TRUE(SettleRender());
  ASSERT_TRUE(SettleCapture());
  // Running status is spelled out again on the way back; the real-time byte comes first.
  EXPECT_EQ(platform::portcls::TakeMidiPinBytes(in),
            (Bytes{0x90, 0x40, 0x7F, 0x90, 0x41, 0x7F, 0xF0, 0x43, 0x12, 0x00, 0x01, 0x02, 0xF7, 0xF8, 0x80, 0x40,
                   0x00}));
}

}  // namespace
}  // namespace midi_test
