// The two render sources on a configured device without the engine's threads: mixer choice at start, the
// build-time mix from a Windows stream's buffers and from the ASIO ring (DSD overwrites), and the
// capture-driven mix into transfers already in flight.
#include <gtest/gtest.h>

#include <vector>

#include "tests/iso/engine/engine_fixture.h"

namespace iso_engine_test {
namespace {

// A render transfer record with its own buffer, as the render thread makes them.
struct Transfer {
  explicit Transfer(ULONG bytes, UCHAR fill = 0) : data(bytes, fill) {
    record.buffer = data.data();
    record.length = bytes;
  }
  std::vector<UCHAR> data;
  StreamTransferRecord record{};
};

class RenderSourceTest : public EngineTest {
 protected:
  // The full-speed class 1.0 duplex model at 48 kHz stereo, both directions selected at `bits`.
  void Select(ULONG bits) {
    Plug(models::MakeIsoUac1Device(UsbSpeed::Full));
    host_.Open(2, bits, 48000);
    ASSERT_EQ(Engine().SelectStreamingFormat(kIsoCapture), STATUS_SUCCESS);
    ASSERT_EQ(Engine().SelectStreamingFormat(kIsoRender), STATUS_SUCCESS);
    ASSERT_EQ(Engine().ActiveFormat(kIsoRender).bits, bits);
  }
  void TearDown() override {
    if (engine_ != nullptr) {
      Engine().waveSource.Stop();
      Engine().asioSource.Stop();
      Engine().asioBuffers.Free();
      Engine().SelectZeroBandwidth(kIsoRender);
      Engine().SelectZeroBandwidth(kIsoCapture);
    }
    EngineTest::TearDown();
  }
};

TEST_F(RenderSourceTest, TheWindowsSourceStartsOnlyWhereAMixerCellIsFilled) {
  struct Case {
    ULONG deviceBits, windowsBits;
    NTSTATUS status;
  };
  const Case cases[] = {
      {16, 16, STATUS_SUCCESS},
      {24, 16, STATUS_SUCCESS},
      {24, 24, STATUS_SUCCESS},
      {16, 32, STATUS_NOT_SUPPORTED},  // narrowing
      {16, 24, STATUS_NOT_SUPPORTED},
      {16, 8, STATUS_NOT_SUPPORTED},   // 8-bit offered, no mixer takes it
  };
  for (const Case& c : cases) {
    Select(c.deviceBits);
    host_.requested[0].bits = c.windowsBits;
    host_.requested[0].bytesPerFrame = 2 * c.windowsBits / 8;
    EXPECT_EQ(Engine().waveSource.Start(), c.status) << c.windowsBits << " into " << c.deviceBits;
    EXPECT_EQ(Engine().waveSource.Started(), c.status == STATUS_SUCCESS);
    Engine().waveSource.Stop();
  }
}

TEST_F(RenderSourceTest, ASixteenBitWindowsStreamMixesIntoATwentyFourBitDeviceWithSaturation) {
  Select(24);
  host_.requested[0].bits = 16;
  host_.requested[0].bytesPerFrame = 4;
  ASSERT_EQ(Engine().waveSource.Start(), STATUS_SUCCESS);
  // Two Windows frames: (0x7FFF, 0x0001), (0x0002, -1).
  std::vector<UCHAR> windows = {0xFF, 0x7F, 0x01, 0x00, 0x02, 0x00, 0xFF, 0xFF};
  Engine().QueueBuffer(kIsoRender, windows.data(), static_cast<ULONG>(windows.size()));
  host_.running[0] = true;
  Transfer t(2 * 6);
  // The device already holds 0x7FFFFF in the first sample; the others start from silence.
  t.data[0] = 0xFF, t.data[1] = 0xFF, t.data[2] = 0x7F;
  Engine().waveSource.BuildTimeMix(&t.record);
  const std::vector<UCHAR> expected = {0xFF, 0xFF, 0x7F, 0x00, 0x01, 0x00, 0x00, 0x02, 0x00, 0x00, 0xFF, 0xFF};
  EXPECT_EQ(t.data, expected);
  EXPECT_EQ(windows, std::vector<UCHAR>(8, 0)) << "what was read is silence in the stream's buffer";
  EXPECT_EQ(host_.advanced[0].load(), 8u);
}

// A duplex channel starts before its first READ makes the render ring ready: its source follows the
// capture timing all the same, and a render-only one mixes when transfers are built.
TEST_F(RenderSourceTest, TheAsioSourceOfADuplexChannelFollowsTheCaptureTiming) {
  Plug(models::MakeIsoInterval4Device(UsbSpeed::High));
  host_.Open(2, 32, 48000);
  ASSERT_EQ(Engine().SelectStreamingFormat(kIsoRender), STATUS_SUCCESS);
  struct Row {
    ULONG captureFrames;
    bool captureDriven;
  };
  for (const Row row : {Row{768, true}, Row{0, false}}) {
    SCOPED_TRACE(row.captureFrames);
    ASSERT_EQ(Engine().asioBuffers.CreateRings(8, row.captureFrames, 8, 1024, 48000, 0), STATUS_SUCCESS);
    Engine().asioBuffers.RenderRing().Prefill(8 * 256);
    ASSERT_FALSE(Engine().asioBuffers.RenderRing().IsReady());
    ASSERT_EQ(Engine().asioSource.Start(), STATUS_SUCCESS);
    EXPECT_EQ(Engine().asioSource.CaptureDriven(), row.captureDriven);
    Engine().asioSource.Stop();
    Engine().asioBuffers.Free();
  }
}

TEST_F(RenderSourceTest, DsdModeCopiesTheRingsIdlePatternOverTheTransfer) {
  Plug(models::MakeIsoInterval4Device(UsbSpeed::High));
  host_.Open(2, 32, 48000);
  ASSERT_EQ(Engine().SelectStreamingFormat(kIsoRender), STATUS_SUCCESS);
  // Render only: the source mixes when a transfer is built.
  ASSERT_EQ(Engine().asioBuffers.CreateRings(0, 0, 8, 1024, 48000, 1), STATUS_SUCCESS);
  Engine().asioBuffers.RenderRing().Prefill(8 * 64);
  ASSERT_EQ(Engine().asioSource.Start(), STATUS_SUCCESS);
  EXPECT_FALSE(Engine().asioSource.CaptureDriven());
  Engine().asioBuffers.RenderRing().SetReady();
  Transfer t(8 * 16, 0x11);
  Engine().asioSource.BuildTimeMix(&t.record);
  EXPECT_EQ(t.data, std::vector<UCHAR>(8 * 16, 0x96));
}

TEST_F(RenderSourceTest, DsdModeRefusesADeviceFrameOfNarrowerSamples) {
  Select(16);
  ASSERT_EQ(Engine().asioBuffers.CreateRings(4, 64, 4, 1024, 48000, 1), STATUS_SUCCESS);
  // Two 32-bit words per two-channel frame would run past a 4-byte device frame.
  EXPECT_EQ(Engine().asioSource.Start(), STATUS_NOT_SUPPORTED);
}

TEST_F(RenderSourceTest, RenderOffsetsLieBetweenOneAndSixteenMillisecondsOfFrames) {
  Select(16);
  struct Case {
    ULONG percent;
    LONG offset;
  };
  // 4-byte frames at 48 kHz: 1 ms is 192 bytes, 16 ms 3072; half a frame rounds to the nearest frame.
  const Case cases[] = {{0, 192}, {50, 1632}, {100, 3072}, {250, 3072}};
  for (const Case& c : cases) {
    Engine().waveSource.SetPercent(c.percent);
    EXPECT_EQ(Engine().waveSource.ComputeRenderOffset(16), c.offset) << c.percent;
  }
}

TEST_F(RenderSourceTest, ACaptureDrivenSourceMixesIntoTheTransferInFlightAtItsOffset) {
  Select(16);
  ASSERT_EQ(Engine().asioBuffers.CreateRings(4, 256, 4, 1024, 48000, 0), STATUS_SUCCESS);
  std::vector<UCHAR> audio(4 * 48);
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<UCHAR>(i + 1);
  AsioRingBuffer& ring = Engine().asioBuffers.RenderRing();
  ASSERT_EQ(ring.Write(audio.data(), static_cast<ULONG>(audio.size()), false), audio.size());
  ring.SetReady();  // ready before the source starts: it runs capture-driven
  ASSERT_EQ(Engine().asioSource.Start(), STATUS_SUCCESS);
  ASSERT_TRUE(Engine().asioSource.CaptureDriven());
  EXPECT_EQ(Engine().asioSource.Offset(), 192) << "one millisecond of frames";

  Transfer t1(384), t2(384), t3(384), t4(384);
  for (Transfer* t : {&t1, &t2, &t3, &t4}) Engine().asioSource.RecordInFlight(&t->record);
  // The first render completion arms the source at its end frame.
  Engine().asioSource.Retire(&t1.record, 384, 100);
  ASSERT_TRUE(Engine().asioSource.Armed());
  // A millisecond of capture ending a frame later: the offset first moves on by one capture transfer's
  // frames, so the data lands 384 bytes into what is in flight, at the start of t3.
  const ULONG captureMs = 48 * Engine().ActiveFormat(kIsoCapture).bytesPerFrame;
  Engine().asioSource.CaptureTimedMix(captureMs, 101);
  EXPECT_EQ(t2.data, std::vector<UCHAR>(384, 0));
  EXPECT_EQ(std::vector<UCHAR>(t3.data.begin(), t3.data.begin() + 192), audio);
  EXPECT_EQ(std::vector<UCHAR>(t3.data.begin() + 192, t3.data.end()), std::vector<UCHAR>(192, 0));
  EXPECT_EQ(Engine().asioSource.Offset(), 576);
  // The ring has run dry: the next capture-timed read owes its frames and the late data will be dropped.
  Engine().asioSource.CaptureTimedMix(captureMs, 102);
  EXPECT_EQ(ring.Debt(), -4 * 48);
  // Each retired transfer takes its bytes off the offset.
  Engine().asioSource.Retire(&t2.record, 384, 108);
  EXPECT_EQ(Engine().asioSource.Offset(), 576 + 192 - 384);
  for (Transfer* t : {&t3, &t4}) Engine().asioSource.Retire(&t->record, 384, 116);
}

// The bus may turn a transfer away at once while older ones are still on it: that transfer completes first.
// It is the one that leaves the list, the older ones stay listed where they are, and when it goes out again
// it is listed once, behind them; the offset loses only what lay before it.
TEST_F(RenderSourceTest, ATransferThatCompletesAheadOfOlderOnesIsTheOneRetired) {
  Select(16);
  ASSERT_EQ(Engine().asioBuffers.CreateRings(4, 256, 4, 1024, 48000, 0), STATUS_SUCCESS);
  Engine().asioBuffers.RenderRing().SetReady();
  CRenderEndpoint& source = Engine().asioSource;
  ASSERT_EQ(source.Start(), STATUS_SUCCESS);
  Transfer t1(384), t2(384), t3(384), t4(384);
  for (Transfer* t : {&t1, &t2, &t3, &t4}) source.RecordInFlight(&t->record);
  source.Retire(&t1.record, 384, 100);  // in order: arms the source
  ASSERT_TRUE(source.Armed());
  const LONG offset = source.Offset();
  ASSERT_LT(offset, 384) << "the mix point lies in t2";

  source.Retire(&t4.record, 0, 101);  // turned away at once, t2 and t3 still on the bus
  EXPECT_EQ(source.InFlightCount(), 2u);
  EXPECT_EQ(source.Offset(), offset) << "t4 lay past the mix point";
  source.RecordInFlight(&t4.record);  // out again
  EXPECT_EQ(source.InFlightCount(), 3u);

  for (Transfer* t : {&t2, &t3, &t4}) source.Retire(&t->record, 384, 102);
  EXPECT_EQ(source.InFlightCount(), 0u);
  EXPECT_EQ(source.Offset(), offset - 3 * 384);
  source.Stop();
}

TEST_F(RenderSourceTest, AWindowsSourceThatWasReadyWhenItStartedRunsCaptureDriven) {
  // Nothing in the driver sets the Windows source's flag; a source class derived for the test does.
  class ReadyWaveSource : public CWaveRTRenderEndpoint {
   public:
    void MarkReady() { captureDriven = 1; }
  };
  Select(16);
  ReadyWaveSource source;
  source.Connect(&Engine());
  source.MarkReady();
  ASSERT_EQ(source.Start(), STATUS_SUCCESS);
  EXPECT_TRUE(source.CaptureDriven());
  Transfer t(384);
  source.RecordInFlight(&t.record);
  source.Retire(&t.record, 384, 10);
  EXPECT_TRUE(source.Armed()) << "the device has a capture interface";
  source.Stop();
  EXPECT_FALSE(source.CaptureDriven()) << "0 after any stop";
}

}  // namespace
}  // namespace iso_engine_test
