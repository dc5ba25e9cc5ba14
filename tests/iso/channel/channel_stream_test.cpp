// Streaming through the channel on the manual clock: duplex READ and WRITE at 48 kHz against the device's
// packets, position and alignment, render-only playback through the worker, and a rate change from a
// second handle under a running stream.
#include <algorithm>
#include <cstring>

#include "platform/km/dpc.h"
#include "sim/devices/streaming/sample_tags.h"
#include "sim/devices/streaming/tag_checker.h"
#include "tests/iso/channel/iso_channel_fixture.h"

namespace iso_channel_test {
namespace {

namespace streaming = sim::streaming;
using iso_adapter_test::kClockA;
using iso_adapter_test::kRenderEndpoint;

constexpr ULONG kBufferBytes = kBufferFrames * kFrameBytes;

std::vector<UCHAR> Tagged(std::uint64_t firstFrame, ULONG frames) {
  std::vector<UCHAR> data(frames * kFrameBytes);
  streaming::WriteTaggedFrames(data, 2, 3, firstFrame, frames);
  return data;
}

streaming::TagCheckReport Check(const std::vector<UCHAR>& captured) {
  streaming::TagCheckOptions options;
  options.channels = 2;
  options.bytes = 3;
  return streaming::CheckTaggedFrames(captured, options);
}

class ChannelStreamTest : public IsoChannelTest {
 protected:
  // An ASIO client's loop: a READ of one buffer, and once it is back, the WRITE of the next buffer.
  // Returns what the READs brought.
  std::vector<UCHAR> Loop(PFILE_OBJECT file, ULONG buffers, bool writeTags) {
    std::vector<UCHAR> captured;
    for (ULONG n = 0; n < buffers; ++n) {
      Request* read = Read(file, kBufferBytes);
      EXPECT_TRUE(RunUntil([&] { return read->done.load(); }, 100)) << "buffer " << n;
      if (!read->done || read->completion.status != STATUS_SUCCESS) break;
      EXPECT_EQ(read->completion.information, kBufferBytes);
      captured.insert(captured.end(), read->data.begin(), read->data.end());
      if (!writeTags) continue;
      Request* write = Write(file, Tagged(static_cast<std::uint64_t>(n) * kBufferFrames, kBufferFrames));
      ExpectCompletedWith(write, STATUS_SUCCESS);
      EXPECT_EQ(write->completion.information, kBufferBytes);
    }
    return captured;
  }
  // One buffer's READ, waited for; empty when it did not come back whole.
  std::vector<UCHAR> ReadBuffer(PFILE_OBJECT file) {
    Request* read = Read(file, kBufferBytes);
    if (!RunUntil([&] { return read->done.load(); }, 100) || read->completion.status != STATUS_SUCCESS) return {};
    return read->data;
  }
  // The WRITE of tagged buffer `index`; the bytes it did not take.
  ULONG WriteBuffer(PFILE_OBJECT file, ULONG index) {
    Request* write = Write(file, Tagged(static_cast<std::uint64_t>(index) * kBufferFrames, kBufferFrames));
    ExpectCompletedWith(write, STATUS_SUCCESS);
    const ULONG_PTR taken = write->completion.information;
    EXPECT_LE(taken, kBufferBytes);
    return taken < kBufferBytes ? kBufferBytes - static_cast<ULONG>(taken) : 0;
  }
};

TEST_F(ChannelStreamTest, DuplexReadsPendUntilTheRingIsReadyThenCarryTheDevicesCaptureIntact) {
  streaming::StreamOptions stream;
  stream.capture = streaming::CaptureSource::kTagged;
  StartDevice({}, 48000, stream);
  PFILE_OBJECT file = Open();
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(Status(file, IOCTL_ISO_ACQUIRE), STATUS_SUCCESS);
  ASSERT_EQ(Prepare(file, Duplex()), STATUS_SUCCESS);
  EXPECT_EQ(Buffers().CaptureRing().Size(), 3 * kBufferBytes);
  EXPECT_EQ(Buffers().RenderRing().Size(), 3 * kBufferBytes);
  EXPECT_EQ(Buffers().RenderRing().Available(), kBufferBytes) << "one buffer of idle prefill";
  ASSERT_EQ(Status(file, IOCTL_ISO_START), STATUS_SUCCESS);
  Request* first = Read(file, kBufferBytes);
  Advance(20);
  EXPECT_FALSE(first->done) << "the capture ring is not ready";
  ASSERT_EQ(Status(file, IOCTL_ISO_SET_RING_READY), STATUS_SUCCESS);
  ASSERT_TRUE(RunUntil([&] { return first->done.load(); }, 50));
  ExpectCompletedWith(first, STATUS_SUCCESS);
  std::vector<UCHAR> captured = first->data;
  const std::vector<UCHAR> more = Loop(file, 40, false);
  captured.insert(captured.end(), more.begin(), more.end());
  const auto report = Check(captured);
  EXPECT_TRUE(report.Intact()) << report.Text();
  EXPECT_EQ(report.gapCount, 0u) << report.Text();
  EXPECT_EQ(report.leadingSilence, 0u) << report.Text();
  EXPECT_EQ(report.frames, 41u * kBufferFrames);
}

// Capture arrives a transfer (1 ms, 288 bytes at 48 kHz) at a time and a READ takes what has come. A READ
// ahead of a 512-byte one leaves 300 bytes for it at one delivery: it stays queued holding them and ends at
// the next delivery with 212 more, the stream unbroken across both READs.
TEST_F(ChannelStreamTest, AReadHoldingPartOfItsLengthStaysQueuedUntilTheNextTransferFillsIt) {
  constexpr ULONG kTransferBytes = 48 * kFrameBytes;
  streaming::StreamOptions stream;
  stream.capture = streaming::CaptureSource::kTagged;
  StartDevice({}, 48000, stream);
  PFILE_OBJECT file = Open();
  ASSERT_NE(file, nullptr);
  Run(file, Duplex());
  AsioRingBuffer& ring = Buffers().CaptureRing();
  ASSERT_TRUE(RunUntil([&] { return ring.Available() != 0; }, 50));
  const ULONG waiting = ring.Available();
  ASSERT_EQ(waiting % kTransferBytes, 0u);
  // At the next delivery the ring holds `waiting` + one transfer: the first READ leaves 300 of it.
  Request* first = Read(file, waiting + kTransferBytes - 300);
  Request* held = Read(file, 512);
  ASSERT_TRUE(RunUntil([&] { return first->done.load(); }, 5));
  ExpectCompletedWith(first, STATUS_SUCCESS);
  EXPECT_FALSE(held->done);
  EXPECT_EQ(ring.Available(), 0u) << "the waiting READ took all 300 bytes";
  Advance(1);
  ExpectCompletedWith(held, STATUS_SUCCESS);
  EXPECT_EQ(held->completion.information, 512u);
  EXPECT_EQ(ring.Available(), kTransferBytes - 212) << "the rest of the transfer waits for the next READ";
  std::vector<UCHAR> captured = first->data;
  captured.insert(captured.end(), held->data.begin(), held->data.end());
  captured.resize(captured.size() / kFrameBytes * kFrameBytes);
  const auto report = Check(captured);
  EXPECT_TRUE(report.Intact()) << report.Text();
  EXPECT_EQ(report.gapCount, 0u) << report.Text();
}

TEST_F(ChannelStreamTest, DuplexWritesReachTheDeviceBehindTheRingsPrefillAndLoopBackIntact) {
  StartDevice();
  PFILE_OBJECT file = Open();
  ASSERT_NE(file, nullptr);
  Run(file, Duplex());
  const std::vector<UCHAR> captured = Loop(file, 60, true);
  ASSERT_EQ(captured.size(), 60u * kBufferBytes);
  const auto report = Check(captured);
  EXPECT_TRUE(report.Intact()) << report.Text();
  EXPECT_EQ(report.gapCount, 0u) << report.Text();
  // The round trip: the client's buffer, the prefill of one buffer and the render offset behind the
  // capture timing (1 ms, and half of the 15 ms more at percent 50), then what the device holds before
  // playing: never a render transfer (8 ms) beyond that. Not the render transfers in flight: the data
  // follows the capture timing into them, it does not wait for the next one to be built.
  constexpr ULONG kOffsetFrames = 48 + 15 * 48 / 2;
  EXPECT_GE(report.leadingSilence, 2 * kBufferFrames + kOffsetFrames) << report.Text();
  EXPECT_LE(report.leadingSilence, 2 * kBufferFrames + kOffsetFrames + 8 * 48) << report.Text();
  EXPECT_GT(Device().Stats(kRenderEndpoint).frames, 0u);
}

// At 96 kHz a render transfer (8 ms) is as long as three 256-frame buffers and takes them from the ring at
// once: streaming steadily, every WRITE stores its whole length and loops back without a gap.
TEST_F(ChannelStreamTest, At96kHzEveryDuplexWriteIsStoredWholeThoughRenderTransfersSpanThreeBuffers) {
  StartDevice({}, 96000);
  PFILE_OBJECT file = Open();
  ASSERT_NE(file, nullptr);
  Run(file, Duplex());
  const std::vector<UCHAR> captured = Loop(file, 60, true);
  ASSERT_EQ(captured.size(), 60u * kBufferBytes);
  const auto report = Check(captured);
  EXPECT_TRUE(report.Intact()) << report.Text();
  EXPECT_EQ(report.gapCount, 0u) << report.Text();
  EXPECT_GT(report.frames - report.leadingSilence, 0u) << report.Text();
  EXPECT_EQ(Buffers().RenderRing().Debt(), 0);
}

// At 96 kHz a render transfer (8 ms, up to 832 frames at high speed) is longer than three 256-frame
// buffers and takes its whole length from the ring when the render DPC builds it. In the millisecond where
// a READ completes and a transfer is built, the client's WRITE may land before or after that transfer:
// in either order every WRITE is stored whole and loops back without a gap.
struct WriteOrder {
  const char* what;
  bool beforeTheTransfer;  // the render DPC held over each millisecond until the WRITE is in
};
void PrintTo(const WriteOrder& o, std::ostream* os) { *os << o.what; }

class DuplexWriteOrder : public ChannelStreamTest, public ::testing::WithParamInterface<WriteOrder> {};

TEST_P(DuplexWriteOrder, At96kHzEveryWriteIsStoredWholeWhicheverComesFirstInItsMillisecond) {
  StartDevice({}, 96000);
  PFILE_OBJECT file = Open();
  ASSERT_NE(file, nullptr);
  Run(file, Duplex());
  PKDPC renderDpc = &Adapter()->engine.render.dpc;
  std::vector<UCHAR> captured;
  ULONG lostBytes = 0;
  for (ULONG n = 0; n < 60; ++n) {
    Request* read = Read(file, kBufferBytes);
    for (ULONG ms = 0; !read->done; ++ms) {
      ASSERT_LT(ms, 100u) << "buffer " << n;
      if (GetParam().beforeTheTransfer) platform::km::dpc::Hold(renderDpc);
      Advance(1);
      // The millisecond's capture has come; its render transfer, with the DPC held, is not built yet.
      if (read->done) {
        ExpectCompletedWith(read, STATUS_SUCCESS);
        captured.insert(captured.end(), read->data.begin(), read->data.end());
        lostBytes += WriteBuffer(file, n);
      }
      if (GetParam().beforeTheTransfer) {
        platform::km::dpc::Release(renderDpc);
        Settle();
      }
    }
  }
  EXPECT_EQ(lostBytes, 0u) << "bytes the ring could not store";
  const auto report = Check(captured);
  EXPECT_TRUE(report.Intact()) << report.Text();
  EXPECT_EQ(report.gapCount, 0u) << report.Text();
  EXPECT_GT(report.frames - report.leadingSilence, 0u) << report.Text();
  EXPECT_EQ(Buffers().RenderRing().Debt(), 0);
}

INSTANTIATE_TEST_SUITE_P(Orders, DuplexWriteOrder,
                         ::testing::Values(WriteOrder{"WRITE after the transfer", false},
                                           WriteOrder{"WRITE before the transfer", true}));

// A client that once writes four buffers for one READ, then nothing until the READs catch up with what it
// wrote: the render ring takes what fits and the WRITE says so; the frames it could not store come back as
// silence in their own place, and everything written before and after plays at its time.
TEST_F(ChannelStreamTest, FramesAWriteCouldNotStoreComeBackAsSilenceInTheirPlaceAndTheDataKeepsItsTime) {
  constexpr ULONG kAheadAt = 20;
  StartDevice();
  PFILE_OBJECT file = Open();
  ASSERT_NE(file, nullptr);
  Run(file, Duplex());
  std::vector<UCHAR> captured;
  ULONG written = 0;  // buffers written so far
  ULONG lostBytes = 0;
  for (ULONG n = 0; n < 60; ++n) {
    const std::vector<UCHAR> data = ReadBuffer(file);
    ASSERT_EQ(data.size(), kBufferBytes) << "buffer " << n;
    captured.insert(captured.end(), data.begin(), data.end());
    for (const ULONG upTo = n == kAheadAt ? n + 4 : n + 1; written < upTo; ++written)
      lostBytes += WriteBuffer(file, written);
  }
  // The four buffers at once are more than the ring's 768 frames can take beside what it holds.
  ASSERT_GT(lostBytes, 0u);
  ASSERT_EQ(lostBytes % kFrameBytes, 0u);
  const auto report = Check(captured);
  EXPECT_TRUE(report.Intact()) << report.Text();
  ASSERT_EQ(report.gapCount, 1u) << report.Text();
  EXPECT_EQ(report.gapFrames, lostBytes / kFrameBytes) << report.Text();
  EXPECT_EQ(report.gaps.front().late, 0) << report.Text();
  EXPECT_EQ(Buffers().RenderRing().Debt(), 0);
}

// The host stalls for 80 ms: the render ring runs dry meanwhile, and the reads that follow the capture
// timing owe what they missed. The client's WRITEs, one for each READ as the capture it missed comes in (all
// 80 ms of it, silence for what the capture ring could not hold), are late by as much: they are dropped
// against that debt as they arrive (taken whole, so the client's timing goes on), and then it is heard
// again, whole and in order, never a ring ahead.
TEST_F(ChannelStreamTest, AfterAHostStallTheClientsWritesAreHeardAgainWholeAndInOrder) {
  constexpr ULONG kStallAt = 30;
  constexpr ULONG kBuffers = 120;
  constexpr ULONG kCheckedFrom = 80;
  StartDevice();
  PFILE_OBJECT file = Open();
  ASSERT_NE(file, nullptr);
  Run(file, Duplex());
  std::vector<UCHAR> tail;
  ULONG lostBytes = 0;
  ULONG lastShort = 0;
  for (ULONG n = 0; n < kBuffers; ++n) {
    if (n == kStallAt) Advance(80);
    const std::vector<UCHAR> data = ReadBuffer(file);
    ASSERT_EQ(data.size(), kBufferBytes) << "buffer " << n;
    if (n >= kCheckedFrom) tail.insert(tail.end(), data.begin(), data.end());
    const ULONG lost = WriteBuffer(file, n);
    if (lost != 0) lastShort = n;
    lostBytes += lost;
  }
  EXPECT_EQ(lostBytes, 0u) << "late WRITEs are dropped against the debt, not refused; the last short one was "
                           << lastShort;
  const auto report = Check(tail);
  EXPECT_TRUE(report.Intact()) << report.Text();
  EXPECT_EQ(report.gapCount, 0u) << report.Text();
  EXPECT_EQ(report.leadingSilence, 0u) << report.Text();
  EXPECT_EQ(Buffers().RenderRing().Debt(), 0);
}

TEST_F(ChannelStreamTest, PositionCountsFramesFromTheFirstReadAndAlignmentShiftsBothRings) {
  StartDevice();
  PFILE_OBJECT file = Open();
  ASSERT_NE(file, nullptr);
  Run(file, Duplex());
  EXPECT_EQ(Buffers().StartTime(), 0);
  Loop(file, 1, false);
  const LONGLONG started = Buffers().StartTime();
  ASSERT_NE(started, 0);
  // Whole milliseconds of the clock are exact frames at 48 kHz; the tenth of a microsecond rounds.
  const std::optional<ULONG> p1 = QueryU32(file, IOCTL_ISO_GET_POSITION);
  ASSERT_TRUE(p1.has_value());
  EXPECT_EQ(*p1, static_cast<ULONG>(((platform::km::clock::Now() - started + 5) / 10 * 48000 + 500'000) / 1'000'000));
  Advance(10);
  EXPECT_EQ(QueryU32(file, IOCTL_ISO_GET_POSITION), *p1 + 480);

  // A common position 10 frames behind this device's: 10 captured frames go, 10 idle render frames come.
  AsioRingBuffer& capture = Buffers().CaptureRing();
  AsioRingBuffer& render = Buffers().RenderRing();
  ASSERT_EQ(capture.Debt(), 0);
  ASSERT_GE(capture.Available(), 10 * kFrameBytes);
  const ULONG captureBefore = capture.Available();
  const LONGLONG renderBefore = static_cast<LONGLONG>(render.Available()) + render.Debt();
  ASSERT_EQ(ControlU32(file, IOCTL_ISO_ALIGN_POSITION, *p1 + 480 - 10).status, STATUS_SUCCESS);
  EXPECT_EQ(capture.Available(), captureBefore - 10 * kFrameBytes);
  EXPECT_EQ(static_cast<LONGLONG>(render.Available()) + render.Debt(), renderBefore + 10 * kFrameBytes);
  // A common position ahead of this device's changes nothing.
  ASSERT_EQ(ControlU32(file, IOCTL_ISO_ALIGN_POSITION, *p1 + 1000).status, STATUS_SUCCESS);
  EXPECT_EQ(capture.Available(), captureBefore - 10 * kFrameBytes);

  // STOP ends the queued READ.
  Request* queued = Read(file, kBufferBytes * 3);
  ASSERT_EQ(Status(file, IOCTL_ISO_STOP), STATUS_SUCCESS);
  ExpectCompletedWith(queued, STATUS_CANCELLED);
  EXPECT_EQ(queued->completion.information, 0u);
}

TEST_F(ChannelStreamTest, RenderOnlyWritesPendUntilTheWorkerStoresThemAndPlayOnceTheRingIsFull) {
  StartDevice({.capture = false});
  PFILE_OBJECT file = Open();
  ASSERT_NE(file, nullptr);
  // Without a second direction there is no device-wide rate: the client names the one it streams at.
  EXPECT_EQ(QueryU32(file, IOCTL_ISO_GET_SAMPLE_RATE), 0u);
  ASSERT_EQ(ControlU32(file, IOCTL_SET_SAMPLE_RATE, 48000).status, STATUS_SUCCESS);
  Run(file, RenderOnly());
  // 3 x max(256, 48 x 4 ms) frames, but never less than 20 ms.
  EXPECT_EQ(Buffers().RenderRing().Size(), 960u * kFrameBytes);
  EXPECT_FALSE(Buffers().RenderRing().IsReady());
  std::vector<Request*> writes;
  for (ULONG n = 0; n < 8; ++n) writes.push_back(Write(file, Tagged(n * kBufferFrames, kBufferFrames)));
  for (Request* w : writes) EXPECT_EQ(!w->done || w->completion.status == STATUS_SUCCESS, true);
  ASSERT_TRUE(RunUntil([&] { return writes.back()->done.load(); }, 500));
  for (Request* w : writes) {
    ExpectCompletedWith(w, STATUS_SUCCESS);
    EXPECT_EQ(w->completion.information, kBufferBytes);
  }
  EXPECT_TRUE(Buffers().RenderRing().IsReady());
  EXPECT_GE(Device().Stats(kRenderEndpoint).frames, 4u * kBufferFrames);
  // A READ has no capture ring to come from.
  Request* read = Read(file, 64);
  ExpectCompletedWith(read, STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(ChannelStreamTest, ARateChangeFromASecondHandleStopsTheOwnersStreamAndRenamesTheFilter) {
  StartDevice({}, 44100);
  PFILE_OBJECT owner = Open();
  PFILE_OBJECT other = Open();
  ASSERT_NE(owner, nullptr);
  ASSERT_NE(other, nullptr);
  Run(owner, Duplex());
  Loop(owner, 2, true);
  Request* queued = Read(owner, kBufferBytes * 3);
  ClearWire();
  ASSERT_EQ(ControlU32(other, IOCTL_SET_SAMPLE_RATE, 48000).status, STATUS_SUCCESS);
  ExpectCompletedWith(queued, STATUS_CANCELLED);
  ASSERT_FALSE(ClockRatesSent(kClockA).empty());
  EXPECT_EQ(ClockRatesSent(kClockA).back(), 48000u);
  EXPECT_EQ(DeviceDword(u"SampleRate"), 48000u);
  EXPECT_EQ(Subdevices(), std::vector<std::u16string>{iso_adapter_test::WaveName(48000)});
  EXPECT_EQ(QueryU32(other, IOCTL_ISO_GET_SAMPLE_RATE), 48000u);
  EXPECT_EQ(StateOf(owner), 4u) << "the owner's handle keeps its state";
  Request* refused = Read(owner, 64);
  ExpectCompletedWith(refused, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Status(owner, IOCTL_ISO_STOP), STATUS_SUCCESS);
  EXPECT_EQ(StateOf(owner), 3u);
}

TEST_F(ChannelStreamTest, DsdFillsRingsAndIdleTransfersWithTheDsdIdlePatternAndCopiesDataUnchanged) {
  // 32 bits of each channel per frame: one buffer is 256 x 8 bytes.
  constexpr ULONG kDsdBufferBytes = kBufferFrames * 8;
  StartDevice({.dsd = true});
  PFILE_OBJECT file = Open();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(QueryU32(file, IOCTL_ISO_GET_DSD_SUPPORT), 1u);
  Run(file, Duplex(kBufferFrames, kPrepareDsdFormat));
  EXPECT_EQ(Buffers().SampleFormat(), kPrepareDsdFormat);
  EXPECT_EQ(Buffers().RenderRing().IdleByte(), 0x96);
  EXPECT_EQ(Buffers().CaptureRing().IdleByte(), 0x96);
  // What the client writes goes out byte for byte (copied, not mixed) and loops back behind the idle
  // pattern the device played meanwhile.
  std::vector<UCHAR> written;
  std::vector<UCHAR> captured;
  for (ULONG n = 0; n < 40; ++n) {
    Request* read = Read(file, kDsdBufferBytes);
    ASSERT_TRUE(RunUntil([&] { return read->done.load(); }, 100));
    ExpectCompletedWith(read, STATUS_SUCCESS);
    captured.insert(captured.end(), read->data.begin(), read->data.end());
    std::vector<UCHAR> data(kDsdBufferBytes);
    for (ULONG i = 0; i < kDsdBufferBytes; ++i) data[i] = static_cast<UCHAR>(written.size() + i + 1);
    written.insert(written.end(), data.begin(), data.end());
    ExpectCompletedWith(Write(file, std::move(data)), STATUS_SUCCESS);
  }
  const auto first = std::find_if(captured.begin(), captured.end(), [](UCHAR b) { return b != 0x96; });
  const size_t idle = static_cast<size_t>(first - captured.begin());
  EXPECT_GE(idle, kDsdBufferBytes) << "at least the prefill played idle";
  ASSERT_LT(idle, captured.size());
  const size_t looped = captured.size() - idle;
  EXPECT_EQ(std::vector<UCHAR>(first, captured.end()), std::vector<UCHAR>(written.begin(), written.begin() + looped));
  EXPECT_EQ(Status(file, IOCTL_ISO_STOP), STATUS_SUCCESS);
  EXPECT_EQ(Status(file, IOCTL_ISO_UNPREPARE), STATUS_SUCCESS);
  EXPECT_EQ(Adapter()->Usb().GetInterfaceMode(), 0) << "back to PCM";
}

struct EdgeRow {
  const char* name;
  bool read;
  ULONG length;
  NTSTATUS status;
  ULONG information;
};

// Requests of odd and zero length: nothing to move ends at once, any byte count streams.
const EdgeRow kEdges[] = {
    {"ZeroRead", true, 0, STATUS_SUCCESS, 0},
    {"ZeroWrite", false, 0, STATUS_SUCCESS, 0},
    {"OddRead", true, 7, STATUS_SUCCESS, 7},
    {"OddWrite", false, 7, STATUS_SUCCESS, 7},
    {"ReadOfMoreThanTheRing", true, 4 * kBufferBytes, STATUS_SUCCESS, 4 * kBufferBytes},
};

TEST_F(ChannelStreamTest, ZeroAndOddLengthsEndAsTheirBytesAllow) {
  StartDevice();
  PFILE_OBJECT file = Open();
  ASSERT_NE(file, nullptr);
  Run(file, Duplex());
  for (const EdgeRow& row : kEdges) {
    SCOPED_TRACE(row.name);
    Request* r = row.read ? Read(file, row.length) : Write(file, std::vector<UCHAR>(row.length, 0x11));
    if (row.length == 0) {
      EXPECT_TRUE(r->done) << "no wait for nothing";
    }
    ASSERT_TRUE(RunUntil([&] { return r->done.load(); }, 200));
    ExpectCompletedWith(r, row.status);
    EXPECT_EQ(r->completion.information, row.information);
  }
}

}  // namespace
}  // namespace iso_channel_test
