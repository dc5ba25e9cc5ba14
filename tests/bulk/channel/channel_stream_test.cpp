// Streaming through the private channel on the manual clock: READs and WRITEs in duplex with the render
// data placed one margin ahead of the capture the client received, arbitration with Windows pins, and
// what stop, cleanup, removal and power-down leave behind.
#include <algorithm>
#include <cstring>
#include <deque>

#include "drivers/bulk/asio_clients.h"
#include "drivers/bulk/engine.h"
#include "platform/km/system_thread.h"
#include "include/bulk_transfer_geometry.h"
#include "tests/bulk/channel/channel_fixture.h"

namespace channel_test {
namespace {

constexpr ULONG kFrames = 256;
constexpr ULONG kBufferBytes = kFrames * kClientFrameBytes;

class StreamTest : public ChannelTest {
 protected:
  // A handle with `frames`-frame buffers, streaming, its render data placed far enough ahead for this
  // fixture's device by the margin table StartStereo stores.
  PFILE_OBJECT StartClient(ULONG frames = kFrames) {
    PFILE_OBJECT file = Open();
    EXPECT_NE(file, nullptr);
    if (file == nullptr) return nullptr;
    EXPECT_EQ(ControlU32(file, IOCTL_BLK_SET_BUFFER_FRAMES, frames).status, STATUS_SUCCESS);
    EXPECT_EQ(Control(file, IOCTL_BLK_START).status, STATUS_SUCCESS);
    ULONG margin = 0;
    EXPECT_EQ(Control(file, IOCTL_BLK_GET_MARGIN, nullptr, 0, &margin, sizeof margin).status, STATUS_SUCCESS);
    EXPECT_GE(margin, DeviceMargin()) << "the margin table does not cover the device's read-ahead";
    return file;
  }
  // What render data needs ahead of a client's capture position on this fixture's device: its 20 ms of
  // read-ahead, a capture transfer (a READ completes only with one) and 2 ms of clock steps.
  ULONG DeviceMargin() {
    const ULONG rate = Adapter().captureActual.sampleRate;
    const ULONG captureTransfer = CaptureLayout(&Adapter()).FramesInBytes(Adapter().captureTransferBytes);
    return rate * kDeviceReadAheadMs / 1000 + captureTransfer + rate * kStepSlackMs / 1000;
  }
  static constexpr ULONG kDeviceReadAheadMs = 20;
  static constexpr ULONG kStepSlackMs = 2;
};

// A client that answers every READ with a WRITE at once hears every frame it wrote, once and in order,
// when the margin covers the device's read-ahead.
TEST_F(StreamTest, EveryWrittenFramePlaysOnceInOrder) {
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  struct Case {
    ULONG frames;
    ULONG writes;
  };
  for (const Case c : {Case{256, 60}, Case{512, 30}, Case{1024, 15}}) {
    SCOPED_TRACE(testing::Message() << c.frames << "-frame buffers");
    PFILE_OBJECT file = StartClient(c.frames);
    ASSERT_NE(file, nullptr);
    Device().RecordPlayed(sim::uac::models::kRenderEndpoint, 200'000);
    const ULONG bytes = c.frames * kClientFrameBytes;
    std::deque<Pending*> reads = {Read(file, bytes), Read(file, bytes)};
    for (ULONG n = 1; n <= c.writes; ++n) {
      ASSERT_TRUE(RunUntil([&] { return reads.front()->done.load(); }));
      ASSERT_EQ(reads.front()->completion.status, STATUS_SUCCESS);
      reads.pop_front();
      reads.push_back(Read(file, bytes));
      Write(file, NumberedWrite(n, c.frames));
    }
    Run(60);
    ASSERT_EQ(Control(file, IOCTL_BLK_STOP).status, STATUS_SUCCESS);
    Close(file);
    const sim::streaming::PlayedFrames played = Device().TakePlayed(sim::uac::models::kRenderEndpoint);
    EXPECT_EQ(PlayedInOrder(played, c.frames), c.frames * c.writes) << "frames written were not all played";
  }
}

// With the margin table and the device as installed, the margin is the buffer: the first WRITE goes to the
// render frame one margin past the capture frame the first READ ended at. The device loops what it plays
// back into capture at the same instant, so the client's own capture stream shows where on the wire each
// played frame went.
TEST_F(StreamTest, DuplexPlacesRenderOneMarginAheadOfCapture) {
  ASSERT_EQ(StartStereo(48000, false), STATUS_SUCCESS);
  Device().RecordPlayed(sim::uac::models::kRenderEndpoint, 48000);
  PFILE_OBJECT file = Open();
  ASSERT_NE(file, nullptr);
  ULONG counter = 0;
  Pending* wait = WaitTransferCount(file, &counter);
  ASSERT_EQ(ControlU32(file, IOCTL_BLK_SET_BUFFER_FRAMES, kFrames).status, STATUS_SUCCESS);
  ASSERT_EQ(Control(file, IOCTL_BLK_START).status, STATUS_SUCCESS);
  // A second start on the streaming handle succeeds without starting again.
  EXPECT_EQ(Control(file, IOCTL_BLK_START).status, STATUS_SUCCESS);
  EXPECT_EQ(Adapter().captureStreams, 1);
  EXPECT_EQ(Adapter().renderStreams, 1);
  ULONG margin = 0;
  ASSERT_EQ(Control(file, IOCTL_BLK_GET_MARGIN, nullptr, 0, &margin, 4).status, STATUS_SUCCESS);
  EXPECT_EQ(margin, 256u);

  Pending* read = Read(file, kBufferBytes);
  ASSERT_TRUE(RunUntil([&] { return read->done.load(); }));
  ASSERT_EQ(read->completion.status, STATUS_SUCCESS);
  EXPECT_EQ(read->completion.information, kBufferBytes);
  const LONG64 captured = Client(file)->captureFramePosition;
  EXPECT_GT(captured, 0);
  // The device's samples sit upper-justified in its channels' slots; every other slot is 0.
  const ULONG bits = Adapter().captureActual.bitsPerSample;
  ASSERT_GT(bits, 0u);
  const ULONG channels = Adapter().captureActual.channels;
  for (ULONG f = 0; f < kFrames; ++f) {
    for (ULONG slot = 0; slot < kClientFrameSlots; ++slot) {
      LONG sample = 0;
      std::memcpy(&sample, read->data.data() + f * kClientFrameBytes + slot * 4, 4);
      if (slot >= channels) {
        ASSERT_EQ(sample, 0) << "frame " << f << " slot " << slot;
      } else if (bits < 32) {
        ASSERT_EQ(sample & ((1 << (32 - bits)) - 1), 0) << "frame " << f << " slot " << slot;
      }
    }
  }

  std::vector<UCHAR> data(kBufferBytes);
  for (ULONG f = 0; f < kFrames; ++f)
    for (ULONG c = 0; c < 2; ++c) {
      const LONG sample = static_cast<LONG>((0x1000 + f * 2 + c) << 16);
      std::memcpy(data.data() + f * kClientFrameBytes + c * 4, &sample, 4);
    }
  Pending* write = Write(file, data);
  ASSERT_TRUE(RunUntil([&] { return write->done.load(); }));
  ASSERT_EQ(write->completion.status, STATUS_SUCCESS);
  EXPECT_EQ(write->completion.information, kBufferBytes);
  // The first frame of the first WRITE went to render frame (capture frame of the READ) + margin, less what
  // the render stream's start came late, which the stepping of the start's waits decides here.
  const LONG64 lateness = RenderStartLateness(&Adapter());
  EXPECT_EQ(Client(file)->renderFramePosition, static_cast<ULONGLONG>(captured + margin - lateness) + kFrames);
  // On the wire: the WRITE comes back through the loop, whole.
  std::vector<UCHAR> heard;
  for (int i = 0; i < 8; ++i) {
    Pending* more = Read(file, kBufferBytes);
    ASSERT_TRUE(RunUntil([&] { return more->done.load(); }));
    ASSERT_EQ(more->completion.status, STATUS_SUCCESS);
    heard.insert(heard.end(), more->data.begin(), more->data.end());
  }
  const size_t heardFrames = heard.size() / kClientFrameBytes;
  size_t back = 0;
  while (back < heardFrames && std::memcmp(&heard[back * kClientFrameBytes], data.data(), 8) != 0) ++back;
  ASSERT_LT(back, heardFrames) << "the first written frame never came back";
  ASSERT_LE(back + kFrames, heardFrames);
  for (ULONG f = 0; f < kFrames; ++f)
    ASSERT_EQ(std::memcmp(&heard[(back + f) * kClientFrameBytes], &data[f * kClientFrameBytes], 8), 0)
        << "written frame " << f << " came back as something else";
  // The device played it once, whole.
  const sim::streaming::PlayedFrames played = Device().TakePlayed(sim::uac::models::kRenderEndpoint);
  ASSERT_EQ(played.bytesPerFrame, 8u) << "two 32-bit slots at this rate";
  size_t playedAt = 0;
  while (playedAt < played.Frames() && std::memcmp(&played.bytes[playedAt * 8], data.data(), 8) != 0)
    ++playedAt;
  ASSERT_LT(playedAt, played.Frames()) << "the first written frame was never played";
  // Recorded from the stream's first frame on: the first written frame is OUT stream frame `captured` +
  // margin.
  EXPECT_EQ(playedAt, static_cast<size_t>(captured + margin - lateness))
      << "where on the OUT wire the first written frame went";
  for (size_t f = 0; f < played.Frames(); ++f) {
    const bool written = f >= playedAt && f < playedAt + kFrames;
    const UCHAR* frame = &played.bytes[f * 8];
    if (written)
      ASSERT_EQ(std::memcmp(frame, &data[(f - playedAt) * kClientFrameBytes], 8), 0) << "played frame " << f;
    else
      ASSERT_TRUE(std::all_of(frame, frame + 8, [](UCHAR b) { return b == 0; })) << "played frame " << f;
  }

  Pending* longRead = Read(file, 48000 * kClientFrameBytes);
  Run(20);
  EXPECT_FALSE(longRead->done);
  EXPECT_EQ(Control(file, IOCTL_BLK_STOP).status, STATUS_SUCCESS);
  ExpectCompleted(longRead, STATUS_CANCELLED);
  ExpectCompleted(wait, STATUS_SUCCESS);
  // The counter counted every capture transfer from the start to the stop.
  EXPECT_EQ(counter, static_cast<ULONG>(EngineTest::Read(Adapter().engine.statistics.captureTransfers)));
  // ... which are the IN transfers the device completed.
  EXPECT_EQ(counter, Device().Stats(sim::uac::models::kCaptureEndpoint).transfers);
  EXPECT_GT(counter, 0u);
  EXPECT_TRUE(WireStaysQuiet(10)) << "the device still streams after the stop";
  Run(10);
  EXPECT_EQ(counter, static_cast<ULONG>(EngineTest::Read(Adapter().engine.statistics.captureTransfers)));
  // After the stop READ and WRITE are refused.
  Pending* late = Read(file, kBufferBytes);
  ExpectCompleted(late, STATUS_UNSUCCESSFUL);
}

// Halves shorter than a capture transfer complete several at once, and a client may be served more READs
// before its first WRITE reaches the ring: that WRITE answers the first READ and goes one margin past where
// that READ ended, so the round trip does not depend on how many were served meanwhile. Only a client whose
// first WRITE comes after that place has been played goes past its last READ instead.
TEST_F(StreamTest, FirstWriteGoesOneMarginPastTheFirstRead) {
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  constexpr ULONG kHalf = 64;
  struct Case {
    const char* what;
    ULONG reads;    // 64-frame READs completed before the first WRITE
    bool stall;     // the client waits a margin and more before it writes
    ULONG answers;  // the READ (from 0) the WRITE goes past
  };
  for (const Case c : {Case{"three halves of one transfer", 3, false, 0}, Case{"first place already played", 2, true, 1}}) {
    SCOPED_TRACE(c.what);
    PFILE_OBJECT file = StartClient(kHalf);
    ASSERT_NE(file, nullptr);
    std::vector<Pending*> reads;
    for (ULONG r = 0; r < c.reads; ++r) reads.push_back(Read(file, kHalf * kClientFrameBytes));
    ASSERT_TRUE(RunUntil([&] { return std::all_of(reads.begin(), reads.end(), [](Pending* p) { return p->done.load(); }); }));
    if (c.stall) Run(Adapter().asioMargin * 1000 / 48000 + 20);
    const LONG64 lastEnd = Client(file)->captureFramePosition;
    Pending* write = Write(file, std::vector<UCHAR>(kHalf * kClientFrameBytes));
    ASSERT_TRUE(RunUntil([&] { return write->done.load(); }));
    const LONG64 answeredEnd = lastEnd - static_cast<LONG64>((c.reads - 1 - c.answers) * kHalf);
    // Less what the render stream's start came late, which the stepping of the start's waits decides here.
    EXPECT_EQ(Client(file)->renderFramePosition, static_cast<ULONGLONG>(answeredEnd + Adapter().asioMargin -
                                                                        RenderStartLateness(&Adapter())) +
                                                     kHalf)
        << "the READs ended at " << lastEnd - static_cast<LONG64>((c.reads - 1) * kHalf) << " to " << lastEnd;
    EXPECT_EQ(Control(file, IOCTL_BLK_STOP).status, STATUS_SUCCESS);
    Close(file);
  }
}

// Without margin tables the margin is one buffer, too short to answer a 64-frame half early in a capture
// transfer in time: the first WRITE goes one margin past the end of the transfer that completed the first
// READ, which lies beyond every READ that transfer served. A client whose first WRITE comes after that place
// has been played has been served no READ beyond it: going back to its last READ would play its whole
// stream that much earlier than the latency reported, the first buffers lost all the same.
TEST_F(StreamTest, FirstWriteAnswersTheFirstReadsTransferEvenWhenLate) {
  ASSERT_EQ(StartStereo(48000, false), STATUS_SUCCESS);
  constexpr ULONG kHalf = 64;
  struct Case {
    const char* what;
    bool stall;  // the client waits until the place it answers has been played before it writes
  };
  for (const Case c : {Case{"in time", false}, Case{"first place already played", true}}) {
    SCOPED_TRACE(c.what);
    PFILE_OBJECT file = Open();
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(ControlU32(file, IOCTL_BLK_SET_BUFFER_FRAMES, kHalf).status, STATUS_SUCCESS);
    ASSERT_EQ(Control(file, IOCTL_BLK_START).status, STATUS_SUCCESS);
    const ULONG transfer = CaptureLayout(&Adapter()).FramesInBytes(Adapter().captureTransferBytes);
    ASSERT_NE(BulkCaptureTransferWait(transfer, kHalf, Adapter().asioMargin), 0u) << "the margin covers the wait";
    std::vector<Pending*> reads;
    for (ULONG r = 0; r < 3; ++r) reads.push_back(Read(file, kHalf * kClientFrameBytes));
    ASSERT_TRUE(RunUntil([&] { return std::all_of(reads.begin(), reads.end(), [](Pending* p) { return p->done.load(); }); }));
    const LONG64 transferEnd = Client(file)->firstReadCaptureEnd;
    ASSERT_GT(transferEnd, Client(file)->captureFramePosition) << "the three READs end inside one transfer";
    if (c.stall) Run(static_cast<ULONG>(transferEnd * 1000 / 48000) + 20);
    Pending* write = Write(file, std::vector<UCHAR>(kHalf * kClientFrameBytes));
    ASSERT_TRUE(RunUntil([&] { return write->done.load(); }));
    EXPECT_EQ(Client(file)->renderFramePosition,
              static_cast<ULONGLONG>(transferEnd + Adapter().asioMargin - RenderStartLateness(&Adapter())) + kHalf)
        << "the READs ended at " << Client(file)->firstReadFramePosition << " to "
        << Client(file)->captureFramePosition << ", their transfer at " << transferEnd;
    EXPECT_EQ(Control(file, IOCTL_BLK_STOP).status, STATUS_SUCCESS);
    Close(file);
  }
}

// A host too busy to run the render thread soon after the start: the client's first WRITE comes before the
// render stream's first transfer. It is placed once that transfer has gone out, by all the start came late,
// not by as much of it as had passed when the WRITE came.
TEST_F(StreamTest, FirstWriteBeforeTheRenderStreamsFirstTransferWaitsForIt) {
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  constexpr ULONG kRenderThreadLateMs = 20;
  platform::km::threads::DelayNextStart(&drivers::bulk::RenderThread,
                                        kRenderThreadLateMs * platform::km::clock::kTicksPerMillisecond);
  PFILE_OBJECT file = StartClient();
  platform::km::threads::DelayNextStart(nullptr, 0);
  ASSERT_NE(file, nullptr);
  const auto renderStart = [&] { return InterlockedCompareExchange64(&Adapter().engine.renderStartTime, 0, 0); };
  Pending* read = Read(file, kBufferBytes);
  ASSERT_TRUE(RunUntil([&] { return read->done.load(); }));
  ASSERT_EQ(renderStart(), 0) << "the render stream sent before the first READ completed";
  const LONG64 first = Client(file)->captureFramePosition;
  Pending* write = Write(file, std::vector<UCHAR>(kBufferBytes));
  ASSERT_TRUE(RunUntil([&] { return write->done.load() && renderStart() != 0; }));
  const LONG64 lateness = RenderStartLateness(&Adapter());
  EXPECT_GE(lateness, static_cast<LONG64>(48 * kRenderThreadLateMs) - 48) << "the render stream started late";
  EXPECT_EQ(Client(file)->renderFramePosition, static_cast<ULONGLONG>(first + Adapter().asioMargin - lateness) + kFrames);
  EXPECT_EQ(Control(file, IOCTL_BLK_STOP).status, STATUS_SUCCESS);
  Close(file);
}

// A render stream that began later still, by more than the margin and the first READ's frames: where the
// first WRITE belongs lies before the render stream's first frame. Its frames are late like any others, and
// dropped; the stream goes on where the latency reported puts it, not moved up to the ring's first frame.
TEST_F(StreamTest, FirstWriteThatBelongsBeforeTheRenderStreamsStartIsLate) {
  ASSERT_EQ(StartStereo(48000, false), STATUS_SUCCESS);
  constexpr ULONG kRenderThreadLateMs = 20;
  platform::km::threads::DelayNextStart(&drivers::bulk::RenderThread,
                                        kRenderThreadLateMs * platform::km::clock::kTicksPerMillisecond);
  PFILE_OBJECT file = Open();
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(ControlU32(file, IOCTL_BLK_SET_BUFFER_FRAMES, kFrames).status, STATUS_SUCCESS);
  ASSERT_EQ(Control(file, IOCTL_BLK_START).status, STATUS_SUCCESS);
  platform::km::threads::DelayNextStart(nullptr, 0);
  Pending* read = Read(file, kBufferBytes);
  ASSERT_TRUE(RunUntil([&] { return read->done.load(); }));
  const LONG64 first = Client(file)->captureFramePosition;
  std::vector<UCHAR> data(kBufferBytes, 0x5A);
  Pending* write = Write(file, data);
  ASSERT_TRUE(RunUntil([&] { return write->done.load(); }));
  const LONG64 lateness = RenderStartLateness(&Adapter());
  const LONG64 place = first + static_cast<LONG64>(Adapter().asioMargin) - lateness;
  ASSERT_LT(place + static_cast<LONG64>(kFrames), 0) << "the whole WRITE belongs before the render stream began";
  EXPECT_EQ(static_cast<LONG64>(Client(file)->renderFramePosition), place + static_cast<LONG64>(kFrames));
  const RenderRingLayout layout = RenderLayout(&Adapter());
  for (ULONG offset = 0; offset < layout.capacity; ++offset)
    ASSERT_NE(Adapter().renderRing[offset], 0x5A) << "late client data in the ring at byte " << offset;
  EXPECT_EQ(Control(file, IOCTL_BLK_STOP).status, STATUS_SUCCESS);
  Close(file);
}

// A WRITE whose frames the device has already played (the client stalled for longer than the margin) is
// dropped where it is late: written into the ring it would sound a lap later among newer data.
TEST_F(StreamTest, LateWriteIsDroppedNotPlayedALapLater) {
  // The margin as installed (the buffer): 50 ms is far longer.
  ASSERT_EQ(StartStereo(48000, false), STATUS_SUCCESS);
  PFILE_OBJECT file = Open();
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(ControlU32(file, IOCTL_BLK_SET_BUFFER_FRAMES, kFrames).status, STATUS_SUCCESS);
  ASSERT_EQ(Control(file, IOCTL_BLK_START).status, STATUS_SUCCESS);
  Pending* read = Read(file, kBufferBytes);
  ASSERT_TRUE(RunUntil([&] { return read->done.load(); }));
  std::vector<UCHAR> data(kBufferBytes);
  for (ULONG f = 0; f < kFrames; ++f)
    for (ULONG c = 0; c < 2; ++c) {
      const LONG sample = static_cast<LONG>((0x1000 + f * 2 + c) << 16);
      std::memcpy(data.data() + f * kClientFrameBytes + c * 4, &sample, 4);
    }
  Pending* first = Write(file, data);
  ASSERT_TRUE(RunUntil([&] { return first->done.load(); }));
  // The client stalls for 50 ms: the device plays its first half and silence long past where the next
  // half belongs.
  Run(50);
  Pending* late = Write(file, data);
  ASSERT_TRUE(RunUntil([&] { return late->done.load(); }));
  EXPECT_EQ(late->completion.status, STATUS_SUCCESS);
  EXPECT_EQ(Client(file)->renderFramePosition,
            static_cast<ULONGLONG>(Client(file)->captureFramePosition + Adapter().asioMargin -
                                   RenderStartLateness(&Adapter())) +
                2 * kFrames);
  const RenderRingLayout layout = RenderLayout(&Adapter());
  for (ULONG offset = 0; offset < layout.capacity; ++offset)
    ASSERT_EQ(Adapter().renderRing[offset], 0) << "late client data in the ring at byte " << offset;
  EXPECT_EQ(Control(file, IOCTL_BLK_STOP).status, STATUS_SUCCESS);
}

// A client that falls silent after more than a lap of the render ring: where it wrote nothing in time the
// device plays silence, never what the client wrote there a lap earlier. Every WRITE carries its number in
// the upper half of each sample; numbers follow the play position, so a number a lap (ring frames / 256
// WRITEs) older than its time is data from the previous lap.
TEST_F(StreamTest, ALateClientLeavesSilenceNotTheRingsPreviousLap) {
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  PFILE_OBJECT file = StartClient();
  ASSERT_NE(file, nullptr);
  const ULONG lap = RenderLayout(&Adapter()).Frames();
  ASSERT_GT(lap, 0u);
  Device().RecordPlayed(sim::uac::models::kRenderEndpoint, 3 * lap);
  ULONG written = 0;
  ULONG number = 0;
  // Two READs queued, as a client keeps both halves of its input in the driver.
  std::deque<Pending*> reads = {Read(file, kBufferBytes), Read(file, kBufferBytes)};
  auto readThenWrite = [&] {
    ASSERT_TRUE(RunUntil([&] { return reads.front()->done.load(); }));
    ASSERT_EQ(reads.front()->completion.status, STATUS_SUCCESS);
    reads.pop_front();
    reads.push_back(Read(file, kBufferBytes));
    std::vector<UCHAR> data(kBufferBytes);
    const LONG sample = static_cast<LONG>(++number << 16);
    for (ULONG f = 0; f < kFrames; ++f)
      for (ULONG c = 0; c < 2; ++c) std::memcpy(data.data() + f * kClientFrameBytes + c * 4, &sample, 4);
    Write(file, data);
    written += kFrames;
  };
  while (written < lap + lap / 4) ASSERT_NO_FATAL_FAILURE(readThenWrite());
  // The client stalls for 50 ms, then goes on: its next buffers are late.
  Run(50);
  for (int i = 0; i < 8; ++i) ASSERT_NO_FATAL_FAILURE(readThenWrite());
  Run(20);
  EXPECT_EQ(Control(file, IOCTL_BLK_STOP).status, STATUS_SUCCESS);

  const sim::streaming::PlayedFrames played = Device().TakePlayed(sim::uac::models::kRenderEndpoint);
  ASSERT_GT(played.Frames(), static_cast<size_t>(lap + lap / 4)) << "more than a lap was played";
  const ULONG bytesPerSample = played.bytesPerFrame / 2;
  ASSERT_GE(bytesPerSample, 2u);
  // Far less than a lap of slack for where the numbering starts against the recording.
  const ULONG slack = lap / kFrames / 4;
  size_t heard = 0;
  for (size_t f = 0; f < played.Frames(); ++f) {
    // The top 16 bits of the first sample (little-endian).
    const UCHAR* top = played.bytes.data() + f * played.bytesPerFrame + bytesPerSample - 2;
    const ULONG value = top[0] | static_cast<ULONG>(top[1]) << 8;
    if (value == 0) continue;
    ++heard;
    ASSERT_GE(value + slack, f / kFrames) << "frame " << f << " played WRITE " << value << " a lap late";
  }
  EXPECT_GT(heard, 0u);
}

TEST_F(StreamTest, ReadLongerThanTheRingHoldsWaitsWithWhatItGot) {
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  PFILE_OBJECT file = StartClient();
  ASSERT_NE(file, nullptr);
  Pending* first = Read(file, kBufferBytes);
  ASSERT_TRUE(RunUntil([&] { return first->done.load(); }));
  const ULONG perTransfer = CaptureLayout(&Adapter()).FramesInBytes(Adapter().captureTransferBytes);
  // Far more than the next transfers bring: after each DPC the READ holds exactly what the ring has.
  const ULONG frames = 40 * perTransfer;
  Settle();
  const ULONG start = Client(file)->captureReadPosition;
  const LONG64 firstEnd = Client(file)->captureFramePosition;
  Pending* read = Read(file, frames * kClientFrameBytes);
  for (int i = 0; i < 5; ++i) {
    // One more capture transfer delivered: the DPC that delivered it served the READ.
    const LONG64 transfers = EngineTest::Read(Adapter().engine.statistics.captureTransfers);
    ASSERT_TRUE(RunUntil([&] { return EngineTest::Read(Adapter().engine.statistics.captureTransfers) > transfers; }));
    Settle();
    const AsioCaptureRing& ring = Adapter().asioCaptureRing;
    const ULONG held = (ring.writePosition + ring.size - start) % ring.size;
    ASSERT_FALSE(read->done);
    ASSERT_FALSE(IsListEmpty(&Client(file)->readQueue));
    PIRP queued = CONTAINING_RECORD(Client(file)->readQueue.Flink, IRP, Tail.Overlay.ListEntry);
    EXPECT_EQ(queued->IoStatus.Information, held);
    EXPECT_EQ(Client(file)->captureReadPosition, ring.writePosition);
  }
  ASSERT_TRUE(RunUntil([&] { return read->done.load(); }));
  EXPECT_EQ(read->completion.status, STATUS_SUCCESS);
  EXPECT_EQ(read->completion.information, frames * kClientFrameBytes);
  // The READ continued where the first one ended.
  EXPECT_EQ(Client(file)->captureFramePosition, firstEnd + static_cast<LONG64>(frames));
  EXPECT_EQ(Control(file, IOCTL_BLK_STOP).status, STATUS_SUCCESS);
}

TEST_F(StreamTest, RefusedRequestShapes) {
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  PFILE_OBJECT file = StartClient();
  ASSERT_NE(file, nullptr);
  const struct {
    const char* name;
    bool read;
    ULONG bytes;
  } cases[] = {
      {"write of a partial frame", false, kClientFrameBytes + 1},
      {"write of half a frame", false, 64},
      {"read longer than the capture ring", true, kAsioCaptureRingBytes + kClientFrameBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pending* p = c.read ? Read(file, c.bytes) : Write(file, std::vector<UCHAR>(c.bytes));
    ExpectCompleted(p, STATUS_INVALID_PARAMETER);
  }
  EXPECT_EQ(Control(file, IOCTL_BLK_STOP).status, STATUS_SUCCESS);
}

TEST_F(StreamTest, WindowsAudioAndAsioKeepEachOtherOut) {
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  PFILE_OBJECT file = Open();
  ASSERT_NE(file, nullptr);
  ASSERT_NO_FATAL_FAILURE(OpenAndRun(true, true));
  Stream(20);
  // Pins hold both directions: reservations and starts are busy.
  const ReserveRecord capture{1, 0, 0, 0};
  const ReserveRecord exclusive{1, 1, 1, 0};
  EXPECT_EQ(Control(file, IOCTL_BLK_RESERVE_STREAMS, &capture, sizeof capture).status, STATUS_DEVICE_BUSY);
  EXPECT_EQ(Control(file, IOCTL_BLK_RESERVE_STREAMS, &exclusive, sizeof exclusive).status, STATUS_DEVICE_BUSY);
  EXPECT_EQ(Control(file, IOCTL_BLK_START).status, STATUS_DEVICE_BUSY);
  EXPECT_EQ(Client(file)->streaming, 0);
  EXPECT_EQ(Adapter().asioStreaming, 0);
  EXPECT_EQ(WhileStepping([&] { return Engine().Close(); }), STATUS_SUCCESS);
  engine_.reset();

  // The other way round: a reservation refuses the pin, and its release lets the pin open.
  EXPECT_EQ(Control(file, IOCTL_BLK_RESERVE_STREAMS, &exclusive, sizeof exclusive).status, STATUS_SUCCESS);
  client_test::AudioEngine& engine = OpenEngine();
  EXPECT_EQ(engine.OpenStream(false, {}), static_cast<NTSTATUS>(0x80000011));
  EXPECT_EQ(Control(file, IOCTL_BLK_RELEASE_STREAMS).status, STATUS_SUCCESS);
  EXPECT_EQ(Control(file, IOCTL_BLK_RELEASE_STREAMS).status, STATUS_SUCCESS);
  EXPECT_EQ(engine.OpenStream(false, {}), STATUS_SUCCESS);
}

TEST_F(StreamTest, CleanupWithRequestsPendingCompletesThemAndFreesTheDevice) {
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  PFILE_OBJECT file = Open();
  ASSERT_NE(file, nullptr);
  const ReserveRecord both{1, 1, 0, 0};
  ASSERT_EQ(Control(file, IOCTL_BLK_RESERVE_STREAMS, &both, sizeof both).status, STATUS_SUCCESS);
  ASSERT_EQ(ControlU32(file, IOCTL_BLK_SET_BUFFER_FRAMES, kFrames).status, STATUS_SUCCESS);
  ASSERT_EQ(Control(file, IOCTL_BLK_START).status, STATUS_SUCCESS);
  ULONG counter = 0;
  Pending* wait = WaitTransferCount(file, &counter);
  Pending* reads[] = {Read(file, 48000 * kClientFrameBytes), Read(file, kBufferBytes)};
  Run(5);
  // The handle goes without a stop.
  Close(file);
  for (Pending* r : reads) {
    ExpectCompleted(r, STATUS_CANCELLED);
  }
  ASSERT_TRUE(wait->done);
  EXPECT_EQ(Adapter().asioStreaming, 0);
  EXPECT_TRUE(ThreadsGone());
  EXPECT_EQ(Adapter().captureUsers + Adapter().renderUsers, 0u);
  EXPECT_TRUE(WireStaysQuiet(10)) << "the device still streams after the cleanup";
  // A Windows pin opens next.
  ASSERT_NO_FATAL_FAILURE(OpenAndRun(true, false));
}

TEST_F(StreamTest, RemovalMidStreamFailsTheReadAndLaterControls) {
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  PFILE_OBJECT file = StartClient();
  ASSERT_NE(file, nullptr);
  Pending* read = Read(file, 48000 * kClientFrameBytes);
  Run(5);
  RunWhileStepping([&] { Adapter().SurpriseRemoval(); });
  ASSERT_TRUE(read->done);
  EXPECT_FALSE(NT_SUCCESS(read->completion.status));
  EXPECT_EQ(Control(file, IOCTL_BLK_STOP).status, STATUS_DELETE_PENDING);
  EXPECT_EQ(Control(file, IOCTL_BLK_START).status, STATUS_DELETE_PENDING);
  Pending* late = Read(file, kBufferBytes);
  ExpectCompleted(late, STATUS_UNSUCCESSFUL);
}

TEST_F(StreamTest, PowerDownQueryCompletesTheCounterAndRefusesUntilD0) {
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  PFILE_OBJECT file = StartClient();
  ASSERT_NE(file, nullptr);
  ULONG counter = 0;
  Pending* wait = WaitTransferCount(file, &counter);
  Pending* read = Read(file, 48000 * kClientFrameBytes);
  Run(5);
  POWER_STATE d3;
  d3.DeviceState = PowerDeviceD3;
  EXPECT_EQ(Adapter().QueryPowerChangeState(d3), STATUS_SUCCESS);
  ExpectCompleted(wait, STATUS_SUCCESS);
  ExpectCompleted(read, STATUS_CANCELLED);
  Pending* refusedRead = Read(file, kBufferBytes);
  Pending* refusedWrite = Write(file, std::vector<UCHAR>(kBufferBytes));
  ASSERT_TRUE(refusedRead->done && refusedWrite->done);
  EXPECT_EQ(refusedRead->completion.status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(refusedWrite->completion.status, STATUS_UNSUCCESSFUL);
  // Back in D0 the handle reads again.
  Adapter().ResumeAsioClients();
  WriteFlag<UCHAR>(Adapter().powerDownPending, 0);
  Pending* again = Read(file, kBufferBytes);
  EXPECT_FALSE(again->done && again->completion.status == STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Control(file, IOCTL_BLK_STOP).status, STATUS_SUCCESS);
  ASSERT_TRUE(again->done);
}

}  // namespace
}  // namespace channel_test
