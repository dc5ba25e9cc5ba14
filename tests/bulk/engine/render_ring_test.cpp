// The render ring and the Windows-audio buffer exchange, driven directly on a started adapter with its
// formats selected and no transfer running: where Windows render data lands, how it mixes, what the
// silence fill covers, and how captured frames reach the Windows capture buffer.
#include "drivers/bulk/render_ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "sim/devices/streaming/sample_tags.h"
#include "tests/bulk/engine/engine_fixture.h"

using namespace drivers::bulk;

namespace engine_test {
namespace {

using sim::streaming::ReadSample;
using sim::streaming::WriteSample;

class RingTest : public EngineTest {
 protected:
  // The stereo model at `rate` with Windows render in `bits` (device: the matching setting).
  void Ready(ULONG rate, ULONG bits, ULONG deviceBits = 0) {
    ASSERT_EQ(Start(models::MakeUac2StereoDevice(), {}, rate), STATUS_SUCCESS);
    ASSERT_EQ(Adapter().OpenStream(kRender, 1, 2, deviceBits ? deviceBits : bits, rate), STATUS_SUCCESS);
    ASSERT_EQ(Adapter().ApplyStreamFormat(kRender), STATUS_SUCCESS);
    // Windows may ask for another width than the device runs: only the requested record changes.
    Adapter().renderRequested = {1, 2, bits, rate, 2 * bits / 8};
    layout_ = RenderLayout(&Adapter());
    ASSERT_TRUE(layout_.Valid());
    Miniport().ScriptPump(0);
  }
  // Runs `body` with the ring lock held, as the render DPC does.
  template <typename F>
  void UnderRingLock(F body) {
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&Adapter().renderRingLock, &lock);
    body();
    KeReleaseInStackQueuedSpinLock(&lock);
  }
  UCHAR* Frame(ULONGLONG frame) { return Adapter().renderRing + layout_.OffsetOfFrame(frame); }

  RenderRingLayout layout_;
};

struct MarginCase {
  ULONG rate;
  ULONG bits;
  ULONG marginFrames;
  ULONG writeOffset;
};

TEST_F(RingTest, WindowsDataStartsOneMarginAheadOfPlay) {
  for (const MarginCase c : {MarginCase{48000, 16, 192, 192 * 4}, MarginCase{44100, 16, 177, 177 * 4},
                             // 3-byte frames: 85 to a 512-byte packet, 2 bytes of padding after them.
                             MarginCase{48000, 24, 192, 2 * 512 + 22 * 6}}) {
    SCOPED_TRACE(c.rate);
    ASSERT_NO_FATAL_FAILURE(Ready(c.rate, c.bits));
    ASSERT_EQ(Adapter().ApplyWdmMargin(kRender), STATUS_SUCCESS);
    EXPECT_EQ(gWdmMarginFrames, c.marginFrames);
    EXPECT_EQ(Adapter().windowsWritePosition, c.writeOffset);
    EXPECT_EQ(Adapter().renderWdmRunning, 1);
    Unplug();
  }
}

// Windows render samples are added onto what the ring holds, saturating.
TEST_F(RingTest, WindowsRecordsMixWithSaturationAtTheWritePosition) {
  struct Case {
    SHORT ring;
    SHORT windows;
    SHORT mixed;
  };
  const Case cases[] = {{100, 200, 300}, {30000, 10000, 32767}, {-30000, -10000, -32768}, {0, -5, -5}};
  ASSERT_NO_FATAL_FAILURE(Ready(48000, 16));
  const ULONG frames = std::size(cases);
  const ULONG start = 192;
  for (int ch = 0; ch < 2; ++ch) {
    WriteSample(Frame(start - 1) + ch * 2, 777, 2);
    WriteSample(Frame(start + frames) + ch * 2, 777, 2);
    for (ULONG i = 0; i < frames; ++i)
      WriteSample(Frame(start + i) + ch * 2, static_cast<USHORT>(cases[i].ring), 2);
  }
  std::vector<UCHAR> windows(frames * 4);
  for (ULONG i = 0; i < frames; ++i)
    for (int ch = 0; ch < 2; ++ch)
      WriteSample(&windows[i * 4 + ch * 2], static_cast<USHORT>(cases[i].windows), 2);
  Adapter().QueueRenderBuffer(windows.data(), static_cast<ULONG>(windows.size()));
  Miniport().ScriptPump(static_cast<ULONG>(windows.size()));
  ASSERT_EQ(Adapter().ApplyWdmMargin(kRender), STATUS_SUCCESS);

  for (ULONG i = 0; i < frames; ++i)
    for (int ch = 0; ch < 2; ++ch)
      EXPECT_EQ(static_cast<SHORT>(ReadSample(Frame(start + i) + ch * 2, 2)), cases[i].mixed)
          << "frame " << i;
  EXPECT_EQ(ReadSample(Frame(start - 1), 2), 777u) << "before the write position";
  EXPECT_EQ(ReadSample(Frame(start + frames), 2), 777u) << "after the data";
  EXPECT_EQ(Adapter().windowsWritePosition, layout_.OffsetOfFrame(start + frames));
  EXPECT_EQ(windows, std::vector<UCHAR>(windows.size(), 0)) << "the consumed Windows buffer holds silence";
}

TEST_F(RingTest, RecordsOfWholeFramesAreConsumedAndOthersStopThePass) {
  struct Case {
    ULONG bytes;
    ULONG mixedFrames;
  };
  for (const Case c : {Case{1000, 250}, Case{1002, 0}}) {
    SCOPED_TRACE(c.bytes);
    ASSERT_NO_FATAL_FAILURE(Ready(48000, 16));
    std::vector<UCHAR> windows(c.bytes, 0x01);
    Adapter().QueueRenderBuffer(windows.data(), c.bytes);
    ULONG mixed = 0;
    UnderRingLock([&] { mixed = MixWaveRtRender(&Adapter(), layout_, 0, 1000); });
    EXPECT_EQ(mixed, c.mixedFrames);
    EXPECT_EQ(IsListEmpty(&Engine().renderRecords), c.mixedFrames != 0)
        << "a record that stops the pass stays";
    FreeRenderBufferRecords(&Adapter(), true);
    Unplug();
  }
}

// However much Windows queued, it goes only into ring space the fill has silenced since the device read
// it: never past the ring's end, never into the guard behind the read position; the rest stays queued.
TEST_F(RingTest, PlacingMoreThanTheRingHoldsStaysInsideTheSilencedSpace) {
  ASSERT_NO_FATAL_FAILURE(Ready(48000, 16));
  const ULONG ringFrames = layout_.Frames();
  const ULONG capacity = Adapter().capacity;
  ASSERT_LT(capacity + 64, sizeof(Adapter().renderRing));
  std::memset(Adapter().renderRing + capacity, 0xEE, 64);
  // The device reads frame ringFrames - 60; the fill silenced the ring up to the guard behind it.
  const ULONG read = ringFrames - 60;
  const ULONG readOffset = layout_.OffsetOfFrame(read);
  const ULONG fill = readOffset - Adapter().guard;
  std::memset(Adapter().renderRing + fill, 0x55, readOffset - fill);
  std::vector<UCHAR> windows(static_cast<size_t>(ringFrames + 1000) * 4, 0x01);
  Adapter().QueueRenderBuffer(windows.data(), static_cast<ULONG>(windows.size()));
  Miniport().ScriptPump(static_cast<ULONG>(windows.size()));
  UnderRingLock([&] {
    Adapter().readPosition = readOffset;
    Adapter().fillPosition = fill;
    SetWindowsWriteFrame(&Adapter(), read + 50);
    PlaceWaveRtRender(&Adapter(), read, false);
  });
  const ULONG silentAhead = layout_.FrameAtOffset(fill) + ringFrames - read - 1;
  EXPECT_EQ(Adapter().windowsWritePosition, layout_.OffsetOfFrame(read + silentAhead));
  for (ULONG b = 0; b < 64; ++b)
    ASSERT_EQ(Adapter().renderRing[capacity + b], 0xEE) << "byte " << b << " past the ring";
  for (ULONG b = fill; b < readOffset; ++b)
    ASSERT_EQ(Adapter().renderRing[b], 0x55) << "byte " << b << " the device read and the fill has not silenced";
  EXPECT_EQ(ReadSample(Frame(0), 2), 0x0101u);
  EXPECT_FALSE(IsListEmpty(&Engine().renderRecords)) << "what did not fit stays queued";
  EXPECT_EQ(Engine().statistics.windowsRenderUnderruns, 0);
  FreeRenderBufferRecords(&Adapter(), true);
}

// 3-byte frames leave two bytes of padding in each 512-byte packet: Windows data fills the frames the
// device plays, in order, and never the padding.
TEST_F(RingTest, WindowsDataFollowsTheWireFramingAndSkipsPadding) {
  ASSERT_NO_FATAL_FAILURE(Ready(48000, 24));
  ASSERT_EQ(layout_.framesPerPacket, 85u);
  const ULONG frames = 3 * 85 + 10;
  for (ULONG p = 0; p < 6; ++p) std::memset(Adapter().renderRing + p * 512 + 510, 0x77, 2);
  std::vector<UCHAR> windows(frames * 6);
  sim::streaming::WriteTaggedFrames(windows, 2, 3, 0, frames);
  Adapter().QueueRenderBuffer(windows.data(), static_cast<ULONG>(windows.size()));
  ULONG mixed = 0;
  UnderRingLock([&] { mixed = MixWaveRtRender(&Adapter(), layout_, 40, frames); });
  ASSERT_EQ(mixed, frames);
  for (ULONG i = 0; i < frames; ++i)
    for (unsigned ch = 0; ch < 2; ++ch)
      ASSERT_EQ(ReadSample(Frame(40 + i) + ch * 3, 3), sim::streaming::TaggedSample({2, 3}, ch, i))
          << "frame " << i;
  for (ULONG p = 0; p < 6; ++p)
    EXPECT_EQ(std::memcmp(Adapter().renderRing + p * 512 + 510, "\x77\x77", 2), 0)
        << "padding of packet " << p;
}

struct SilenceCase {
  const char* name;
  LONGLONG read;  // stream bytes, as the fill counts them
  LONGLONG fill;
  bool dsd;
  ULONG length;  // silenced
};

// The ring is silenced from the fill position up to a guard behind the read position: exactly that span,
// split at the ring's end, with the DSD idle byte in native DSD mode; the whole ring once the read went
// further than the ring less the guard.
TEST_F(RingTest, SilenceFillsExactlyUpToTheGuardBehindPlay) {
  constexpr LONGLONG kLap = 65536 * 4;
  for (const SilenceCase c :
       {SilenceCase{"ahead", 100'000, 40'000, false, 51'808},
        SilenceCase{"wraps", kLap + 20'000, 250'000, false, kLap - 250'000 + 11'808},
        SilenceCase{"dsd", 100'000, 40'000, true, 51'808},
        SilenceCase{"read_within_the_guard", 45'000, 40'000, false, 0},
        SilenceCase{"caught_up", 40'000 + 8192, 40'000, false, 0},
        // The read moved 100 bytes less than a lap: all but those 100 bytes were read since the last fill.
        SilenceCase{"went_round", 40'000 + 8192 + kLap - 100, 40'000, false, kLap - 100},
        SilenceCase{"laps_later", 40'000 + 3 * kLap + 5'000, 40'000, false, kLap}}) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(Ready(48000, 16));
    if (c.dsd) {
      ASSERT_EQ(Adapter().SetDsdMode(1), STATUS_SUCCESS);
      layout_ = RenderLayout(&Adapter());
    }
    const ULONG capacity = Adapter().capacity;
    const ULONG guard = Adapter().guard;
    ASSERT_EQ(guard, 8192u);
    ASSERT_EQ(capacity, kLap);
    std::memset(Adapter().renderRing, 0x55, capacity);
    ULONG length = 0;
    UnderRingLock([&] {
      Adapter().readPosition = c.read;
      Adapter().fillPosition = c.fill;
      length = RenderSilenceLength(capacity, c.fill, c.read, guard);
      FillRenderSilence(&Adapter());
    });
    const UCHAR silence = c.dsd ? 0x96 : 0x00;
    const ULONG from = RingOffset(capacity, c.read - guard - length);
    for (ULONG i = 0; i < capacity; ++i) {
      const ULONG fromFill = (i + capacity - from) % capacity;
      ASSERT_EQ(Adapter().renderRing[i], fromFill < length ? silence : 0x55) << "byte " << i;
    }
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(Adapter().fillPosition, length != 0 ? c.read - guard : c.fill);
    Unplug();
  }
}

TEST_F(RingTest, NativeDsdSilencesConsumedWindowsBuffersWithTheIdleByte) {
  ASSERT_NO_FATAL_FAILURE(Ready(48000, 32));
  ASSERT_EQ(Adapter().SetDsdMode(1), STATUS_SUCCESS);
  layout_ = RenderLayout(&Adapter());
  std::vector<UCHAR> windows(64 * 8, 0x11);
  Adapter().QueueRenderBuffer(windows.data(), static_cast<ULONG>(windows.size()));
  UnderRingLock([&] { MixWaveRtRender(&Adapter(), layout_, 0, 64); });
  EXPECT_EQ(windows, std::vector<UCHAR>(windows.size(), 0x96));
}

// At the render thread's end the ring holds zeros, DSD or not, and Windows data will start one margin in.
TEST_F(RingTest, StopLeavesZerosAndTheWritePositionOneMarginIn) {
  ASSERT_NO_FATAL_FAILURE(Ready(48000, 16));
  ASSERT_EQ(Adapter().SetDsdMode(1), STATUS_SUCCESS);
  ASSERT_EQ(Adapter().ApplyWdmMargin(kRender), STATUS_SUCCESS);
  UnderRingLock([&] {
    Adapter().readPosition = 100'000;
    FillRenderSilence(&Adapter());
  });
  ClearRenderRing(&Adapter());
  const UCHAR* ring = Adapter().renderRing;
  EXPECT_TRUE(std::all_of(ring, ring + sizeof(Adapter().renderRing), [](UCHAR b) { return b == 0; }));
  EXPECT_EQ(Adapter().windowsWritePosition, RenderLayout(&Adapter()).OffsetOfFrame(gWdmMarginFrames));
}

// One captured transfer into Windows capture records: whole frames per packet, padding skipped, only the
// frames that arrived.
TEST_F(RingTest, CaptureTransferFeedsWindowsRecordsFrameByFrame) {
  struct Case {
    const char* name;
    ULONG bytes;
    ULONG frames;
  };
  for (const Case c : {Case{"full", 4 * 512, 4 * 85}, Case{"two_packets", 2 * 512, 2 * 85},
                       Case{"short_last_packet", 512 + 60, 85 + 10}, Case{"zero_length", 0, 0}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Start(models::MakeUac2StereoDevice(), {}, 48000), STATUS_SUCCESS);
    ASSERT_EQ(Adapter().OpenStream(kCapture, 1, 2, 24, 48000), STATUS_SUCCESS);
    ASSERT_EQ(Adapter().ApplyStreamFormat(kCapture), STATUS_SUCCESS);
    Miniport().StartCapture(2, 3, 4800);
    std::vector<UCHAR> wire(4 * 512, 0x5A);
    for (ULONG p = 0; p < 4; ++p) sim::streaming::WriteTaggedFrames({&wire[p * 512], 510}, 2, 3, p * 85, 85);
    FeedWaveRtCapture(&Adapter(), wire.data(), c.bytes);
    Miniport().CheckNotifications(kCapture);
    const std::vector<UCHAR> captured = Miniport().Captured();
    ASSERT_EQ(captured.size(), c.frames * 6);
    for (ULONG i = 0; i < c.frames; ++i)
      for (unsigned ch = 0; ch < 2; ++ch)
        ASSERT_EQ(ReadSample(&captured[i * 6 + ch * 3], 3), sim::streaming::TaggedSample({2, 3}, ch, i))
            << "frame " << i;
    EXPECT_EQ(Miniport().queuedCaptureBytes.load(), c.frames * 6);
    Unplug();
  }
}

TEST_F(RingTest, TransferBytesCountWholeFramesInTheWindowsFormat) {
  ASSERT_EQ(Start(models::MakeUac2StereoDevice(), {}, 48000), STATUS_SUCCESS);
  ASSERT_EQ(Adapter().OpenStream(kCapture, 1, 2, 24, 48000), STATUS_SUCCESS);
  ASSERT_EQ(Adapter().ApplyStreamFormat(kCapture), STATUS_SUCCESS);
  ASSERT_EQ(Adapter().captureTransferBytes, 6u * 512u);  // six packets below 50 kHz at high speed
  EXPECT_EQ(Adapter().GetTransferBytes(kCapture), 6u * 85u * 6u);
  Adapter().captureRequested = {1, 2, 16, 48000, 4};
  EXPECT_EQ(Adapter().GetTransferBytes(kCapture), 6u * 85u * 4u);
}

}  // namespace
}  // namespace engine_test
