// The MIDI transport's transfers racing its state changes and its writers.
#include <atomic>
#include <thread>

#include "tests/bulk/midi/midi_fixture.h"

namespace midi_test {
namespace {

class MidiConcurrencyTest : public MidiTest {};

TEST_F(MidiConcurrencyTest, PauseNeverLeavesAnInTransferInFlightOverItsBuffer) {
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  IMiniportMidiStream* stream = nullptr;
  ASSERT_EQ(NewStream(2, true, &stream), STATUS_SUCCESS);
  ASSERT_EQ(stream->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
  ASSERT_EQ(stream->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    // The device answers IN transfers as fast as the driver sends them while the stream pauses.
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
      while (!stop.load()) Device().QueueIn(Packets({{0x09, 0x90, 0x40, 0x7F}}));
    });
    ASSERT_EQ(stream->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    // Pause returned: the record is idle and nothing of it is on the bus.
    EXPECT_TRUE(Miniport()->PipeIdle(1));
    EXPECT_EQ(Device().PendingCount(Device().InEndpoint()), 0u);
    stop.store(true);
    feeder.join();
    EXPECT_EQ(Device().PendingCount(Device().InEndpoint()), 0u);
    UCHAR buffer[256];
    ULONG read = 0;
    while (stream->Read(buffer, sizeof(buffer), &read) == STATUS_SUCCESS && read != 0) {
    }
  }
  // Closing frees the buffer; a transfer still using it would show up under the sanitizers.
  ASSERT_EQ(stream->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
  ASSERT_EQ(stream->SetState(KSSTATE_STOP), STATUS_SUCCESS);
}

TEST_F(MidiConcurrencyTest, TwoWritersNeverHaveTwoOutTransfersInFlight) {
  ASSERT_EQ(Start(Cables(2, 1)), STATUS_SUCCESS);
  MidiPin* pins[] = {OpenPin(0), OpenPin(1)};
  for (MidiPin* p : pins) ASSERT_EQ(platform::portcls::SetMidiPinState(p, KSSTATE_RUN), STATUS_SUCCESS);
  Device().HoldOut(true);
  constexpr int kMessages = 400;
  std::atomic<int> writersDone{0};
  std::atomic<size_t> mostHeld{0};
  std::vector<std::thread> writers;
  for (MidiPin* p : pins) {
    writers.emplace_back([&, p] {
      for (int i = 0; i < kMessages; ++i) {
        const Bytes note = {0x90, static_cast<UCHAR>(i & 0x7F), 0x7F};
        platform::portcls::WriteMidiPin(p, note.data(), 3);
      }
      writersDone.fetch_add(1);
    });
  }
  // The device answers one held transfer at a time and watches how many the driver had out at once.
  auto answer = [&] {
    const size_t held = Device().HeldOut();
    size_t seen = mostHeld.load();
    while (held > seen && !mostHeld.compare_exchange_weak(seen, held)) {
    }
    Device().ReleaseOut();
  };
  while (writersDone.load() < 2) answer();
  for (std::thread& t : writers) t.join();
  ASSERT_TRUE(Settle([&] {
    answer();
    return Miniport()->RenderEventCount() == 0 && Miniport()->PipeIdle(0) && Device().HeldOut() == 0 &&
           platform::portcls::MidiPinPendingWrite(pins[0]) == 0 && platform::portcls::MidiPinPendingWrite(pins[1]) == 0;
  }));
  EXPECT_LE(mostHeld.load(), 1u);
  // Every note arrived, each cable's in order.
  int next[2] = {0, 0};
  for (const MidiPacket& p : Device().Received()) {
    const int cable = p[0] >> 4;
    ASSERT_LT(cable, 2);
    EXPECT_EQ(p[2], next[cable] & 0x7F);
    ++next[cable];
  }
  EXPECT_EQ(next[0], kMessages);
  EXPECT_EQ(next[1], kMessages);
}

}  // namespace
}  // namespace midi_test
