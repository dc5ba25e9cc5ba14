// Render: MIDI bytes written to a pin reach the device as USB-MIDI event packets; a full render ring makes
// Write take less (the rest goes later, in order); a failed OUT transfer drops every queued event.
#include "tests/bulk/midi/midi_fixture.h"

namespace midi_test {
namespace {

class MidiWriteTest : public MidiTest {
 protected:
  // Writes through a fresh render pin of `cable` and returns the packets the device received.
  std::vector<MidiPacket> WriteAndCollect(ULONG pin, const Bytes& bytes) {
    // Device().Received() keeps growing across the loop's cases, so the size taken here lets the
    // slice at the end return only the packets this call produced.
    const size_t before = Device().Received().size();
    MidiPin* p = OpenPin(pin);
    EXPECT_EQ(platform::portcls::SetMidiPinState(p, KSSTATE_RUN), STATUS_SUCCESS);
    // The render ring is empty at this point, so the whole buffer is expected to be taken in one
    // write; a shorter count would mean bytes held back.
    EXPECT_EQ(platform::portcls::WriteMidiPin(p, bytes.data(), static_cast<ULONG>(bytes.size())), bytes.size());
    // Waits for the queued events to reach the device before the pin is closed, so closing cannot
    // race the last transfer.
    EXPECT_TRUE(SettleRender());
    ClosePin(p);
    const auto all = Device().Received();
    return std::vector<MidiPacket>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  }
};

TEST_F(MidiWriteTest, BytesBecomeTheirEventPackets) {
  ASSERT_EQ(Start(Cables(2, 1)), STATUS_SUCCESS);
  struct Case {
    const char* what;
    ULONG pin;
    Bytes bytes;
    std::vector<MidiPacket> packets;
  };
  // In each expected packet the high nibble of the first byte is the cable and the low nibble the
  // code index: 0x09 is cable 0 note on, 0x19 is cable 1. A system exclusive message is split into
  // three-byte pieces: 0x04 starts or continues it, and 0x05, 0x06 or 0x07 end it with one, two or
  // three bytes.
  const Case cases[] = {
      {"note on", 0, {0x90, 0x40, 0x7F}, Packets({{0x09, 0x90, 0x40, 0x7F}})},
      {"running status", 0, {0x90, 0x40, 0x7F, 0x40, 0x00},
       Packets({{0x09, 0x90, 0x40, 0x7F}, {0x09, 0x90, 0x40, 0x00}})},
      {"second cable", 1, {0x90, 0x40, 0x7F}, Packets({{0x19, 0x90, 0x40, 0x7F}})},
      {"program change", 0, {0xC0, 0x05}, Packets({{0x0C, 0xC0, 0x05, 0x00}})},
      {"program change, running status", 0, {0xC0, 0x05, 0x06},
       Packets({{0x0C, 0xC0, 0x05, 0x00}, {0x0C, 0xC0, 0x06, 0x00}})},
      {"pitch bend", 0, {0xE0, 0x00, 0x40}, Packets({{0x0E, 0xE0, 0x00, 0x40}})},
      {"time code", 0, {0xF1, 0x10}, Packets({{0x02, 0xF1, 0x10, 0x00}})},
      {"song position", 0, {0xF2, 0x01, 0x02}, Packets({{0x03, 0xF2, 0x01, 0x02}})},
      {"tune request", 0, {0xF6}, Packets({{0x05, 0xF6, 0x00, 0x00}})},
      {"system exclusive", 0, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7},
       Packets({{0x04, 0xF0, 0x7E, 0x7F}, {0x07, 0x09, 0x01, 0xF7}})},
      {"system exclusive ended by a status", 0, {0xF0, 0x01, 0x02, 0x90, 0x40, 0x7F},
       Packets({{0x04, 0xF0, 0x01, 0x02}, {0x05, 0xF7, 0x00, 0x00}, {0x09, 0x90, 0x40, 0x7F}})},
      {"empty system exclusive", 0, {0xF0, 0xF7}, Packets({{0x06, 0xF0, 0xF7, 0x00}})},
      {"real time first", 0, {0xF8, 0x90, 0x40, 0x7F}, Packets({{0x0F, 0xF8, 0x00, 0x00}, {0x09, 0x90, 0x40, 0x7F}})},
      {"real time inside a message", 0, {0x90, 0x40, 0xF8, 0x7F},
       Packets({{0x0F, 0xF8, 0x00, 0x00}, {0x09, 0x90, 0x40, 0x7F}})},
      {"real time inside system exclusive", 0, {0xF0, 0x01, 0xFE, 0x02, 0xF7},
       Packets({{0x0F, 0xFE, 0x00, 0x00}, {0x04, 0xF0, 0x01, 0x02}, {0x05, 0xF7, 0x00, 0x00}})},
      {"undefined status and a lone end dropped", 0, {0xF4, 0x01, 0xF7, 0x90, 0x40, 0x7F},
       Packets({{0x09, 0x90, 0x40, 0x7F}})},
      {"data without status dropped", 0, {0x40, 0x7F}, {}},
  };
  // Each case opens its own pin on the same started device, so running status and an unfinished
  // system exclusive cannot carry over into the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(WriteAndCollect(c.pin, c.bytes), c.packets);
  }
}

TEST_F(MidiWriteTest, FullRingTakesLessAndThePendingPacketLeavesFirstLater) {
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  CUSBMidiMiniport* miniport = Miniport();
  IMiniportMidiStream* stream = nullptr;
  ASSERT_EQ(NewStream(0, false, &stream), STATUS_SUCCESS);
  // The stream is stepped through acquire and pause before run rather than jumping straight to
  // run.
  for (KSSTATE s : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}) ASSERT_EQ(stream->SetState(s), STATUS_SUCCESS);

  // One OUT transfer left unanswered, then the ring filled behind it: one entry always stays free.
  Device().HoldOut(true);
  UCHAR first[] = {0x90, 0x3C, 0x7F};
  ULONG written = 0;
  ASSERT_EQ(stream->Write(first, sizeof(first), &written), STATUS_SUCCESS);
  // The first note is now the held in-flight OUT transfer, not a ring entry, so the loop below can
  // fill every ring slot.
  ASSERT_TRUE(Settle([&] { return Device().HeldOut() == 1; }));
  ULONG filled = 0;
  while (miniport->QueueRenderEvent(0, 0x8, 0x80, 0x3C, 0x00)) ++filled;
  EXPECT_EQ(filled, kMidiRenderRingPackets - 1);

  UCHAR two[] = {0x90, 0x40, 0x7F, 0x90, 0x41, 0x7F};
  ASSERT_EQ(stream->Write(two, sizeof(two), &written), STATUS_SUCCESS);
  // Only the first of the two messages is taken, as the pending packet; the caller must write the
  // second again later.
  EXPECT_EQ(written, 3u);

  // The device answers: the ring drains transfer by transfer.
  Device().HoldOut(false);
  // ReleaseOut answers one held transfer per call, and the loop ends when none is left.
  while (Device().ReleaseOut()) {
  }
  ASSERT_TRUE(SettleRender());
  UCHAR rest[] = {0x90, 0x41, 0x7F};
  ASSERT_EQ(stream->Write(rest, sizeof(rest), &written), STATUS_SUCCESS);
  EXPECT_EQ(written, 3u);
  ASSERT_TRUE(SettleRender());

  const auto received = Device().Received();
  // Expected count: the held note, the filled note-offs, the pending note and the rewritten note.
  // The note-offs occupy indexes 1 through filled, so the last note-off is at index filled.
  ASSERT_EQ(received.size(), 1u + filled + 2u);
  EXPECT_EQ(received.front(), (MidiPacket{0x09, 0x90, 0x3C, 0x7F}));
  EXPECT_EQ(received[filled], (MidiPacket{0x08, 0x80, 0x3C, 0x00}));
  EXPECT_EQ(received[filled + 1], (MidiPacket{0x09, 0x90, 0x40, 0x7F}));
  EXPECT_EQ(received[filled + 2], (MidiPacket{0x09, 0x90, 0x41, 0x7F}));
}

TEST_F(MidiWriteTest, PortRetriesWhatAFullRingLeftInOrder) {
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  MidiPin* pin = OpenPin(0);
  ASSERT_EQ(platform::portcls::SetMidiPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  Device().HoldOut(true);
  const Bytes first = {0x90, 0x3C, 0x7F};
  ASSERT_EQ(platform::portcls::WriteMidiPin(pin, first.data(), 3), 3u);
  ASSERT_TRUE(Settle([&] { return Device().HeldOut() == 1; }));
  while (Miniport()->QueueRenderEvent(0, 0x8, 0x80, 0x3C, 0x00)) {
  }
  const Bytes two = {0x90, 0x40, 0x7F, 0x90, 0x41, 0x7F};
  // The port keeps the three bytes the miniport refused and reports them through
  // MidiPinPendingWrite.
  EXPECT_EQ(platform::portcls::WriteMidiPin(pin, two.data(), 6), 3u);
  EXPECT_EQ(platform::portcls::MidiPinPendingWrite(pin), 3u);

  Device().HoldOut(false);
  while (Device().ReleaseOut()) {
  }
  // The port's DPC hands the rest over once the ring has room.
  ASSERT_TRUE(Settle([&] {
    return platform::portcls::MidiPinPendingWrite(pin) == 0 && Miniport()->RenderEventCount() == 0 &&
           Miniport()->PipeIdle(0);
  }));
  const auto received = Device().Received();
  ASSERT_GE(received.size(), 2u);
  // Only the last two packets are checked, because the pending message must arrive after every
  // note-off that was already queued.
  EXPECT_EQ(received[received.size() - 2], (MidiPacket{0x09, 0x90, 0x40, 0x7F}));
  EXPECT_EQ(received.back(), (MidiPacket{0x09, 0x90, 0x41, 0x7F}));
}

TEST_F(MidiWriteTest, FailedOutTransferDropsEveryCablesQueuedEvents) {
  ASSERT_EQ(Start(Cables(2, 1)), STATUS_SUCCESS);
  MidiPin* a = OpenPin(0);
  MidiPin* b = OpenPin(1);
  for (MidiPin* p : {a, b}) ASSERT_EQ(platform::portcls::SetMidiPinState(p, KSSTATE_RUN), STATUS_SUCCESS);
  Device().HoldOut(true);
  const Bytes note = {0x90, 0x40, 0x7F};
  ASSERT_EQ(platform::portcls::WriteMidiPin(a, note.data(), 3), 3u);
  ASSERT_TRUE(Settle([&] { return Device().HeldOut() == 1; }));
  const Bytes more = {0x80, 0x40, 0x00};
  // The two cables' note-offs share one render ring, so the count below is two.
  for (MidiPin* p : {a, b}) ASSERT_EQ(platform::portcls::WriteMidiPin(p, more.data(), 3), 3u);
  EXPECT_EQ(Miniport()->RenderEventCount(), 2u);

  // Failing the held transfer empties the ring for both cables, not only cable 0, whose note was
  // the one on the bus.
  ASSERT_TRUE(Device().FailOut(USBD_STATUS_XACT_ERROR));
  ASSERT_TRUE(Settle([&] { return Miniport()->PipeIdle(0); }));
  EXPECT_EQ(Miniport()->RenderEventCount(), 0u);
  EXPECT_TRUE(Device().Received().empty());

  // The pipe goes on with what comes next.
  Device().HoldOut(false);
  ASSERT_EQ(platform::portcls::WriteMidiPin(b, note.data(), 3), 3u);
  ASSERT_TRUE(SettleRender());
  // The 0x19 packet shows the pipe still carries cable 1 traffic after the failure.
  EXPECT_EQ(Device().Received(), Packets({{0x19, 0x90, 0x40, 0x7F}}));
}

}  // namespace
}  // namespace midi_test
