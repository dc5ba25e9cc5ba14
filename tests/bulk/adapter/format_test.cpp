// Selecting a direction's streaming format, the render ring's geometry, and the frame arithmetic of the
// two adapter classes.
#include "drivers/bulk/model_adapter.h"
#include "tests/bulk/adapter/adapter_fixture.h"

using namespace drivers::bulk;

namespace adapter_test {
namespace {

// Each case restarts the device and writes renderActual directly. readPosition and renderSlotIndex
// are seeded with nonzero values to show that SetRenderRingGeometry resets them.
TEST_F(AdapterTest, RenderRingGeometry) {
  struct Case {
    const char* what;
    UsbSpeed speed;
    ULONG channels, frameBytes, rate;
    NTSTATUS status;
    ULONG capacity, transferBytes, guard;
  };
  // At 1,411,200 Hz a twentieth of a second is 70,560 eight-byte frames, or 564,480 bytes. That
  // rounds up to 1103 whole 512-byte packets, 564,736 bytes. In the last case 0x800000 is 8 MiB,
  // and the guard of 131,072 is 512 frames of 256 bytes.
  const Case cases[] = {
      {"high speed, 8-byte frames", UsbSpeed::High, 2, 8, 48000, STATUS_SUCCESS, 524288, 262144, 8192},
      {"full speed, 8-byte frames", UsbSpeed::Full, 2, 8, 48000, STATUS_SUCCESS, 524288, 262144, 8192},
      {"super speed, 8-byte frames", UsbSpeed::Super, 2, 8, 48000, STATUS_SUCCESS, 524288, 262144, 8192},
      // 768 packets: the largest transfer that divides them is 384 packets.
      {"high speed, 6-byte frames", UsbSpeed::High, 2, 6, 48000, STATUS_SUCCESS, 393216, 196608, 8192},
      // A twentieth of a second of frames: 1103 packets, a prime, so one packet per transfer.
      {"a rate past 1,310,740", UsbSpeed::High, 2, 8, 1411200, STATUS_SUCCESS, 564736, 512, 8192},
      {"a ring larger than its storage", UsbSpeed::High, 32, 256, 48000, STATUS_SUCCESS, 0x800000, 262144,
       131072},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Start(models::MakeUac2StereoDevice(c.speed)), STATUS_SUCCESS);
    CUSBAudioAdapter* adapter = Adapter();
    ASSERT_NE(adapter, nullptr);
    // Bits per sample are derived from the frame: 8 bytes over 2 channels gives 32, and 256 bytes
    // over 32 channels gives 64.
    adapter->renderActual = {1, c.channels, c.frameBytes * 8 / c.channels, c.rate, c.frameBytes};
    adapter->readPosition = 123;
    adapter->renderSlotIndex = 7;
    EXPECT_EQ(adapter->SetRenderRingGeometry(), c.status);
    EXPECT_EQ(adapter->capacity, c.capacity);
    EXPECT_EQ(adapter->renderTransferBytes, c.transferBytes);
    EXPECT_EQ(adapter->guard, c.guard);
    // Silent one lap less the guard ahead of the first frame.
    EXPECT_EQ(adapter->fillPosition, -static_cast<LONGLONG>(c.guard));
    EXPECT_EQ(adapter->readPosition, 0);
    EXPECT_EQ(adapter->renderSlotIndex, 0u);
    // The ring must hold a whole number of transfers: 393,216 / 196,608 = 2, and 564,736 / 512 =
    // 1103.
    EXPECT_EQ(adapter->capacity % adapter->renderTransferBytes, 0u);
    // Each case pulls the device so that the next Start plugs a fresh one.
    Stop();
  }
}

// A zero-byte frame fails with STATUS_UNSUCCESSFUL and changes nothing. capacity keeps
// kRenderRingBytes and readPosition keeps the seeded 123.
TEST_F(AdapterTest, ARenderFrameOfNoBytesLaysOutNoRing) {
  ASSERT_EQ(Start(models::MakeUac2StereoDevice()), STATUS_SUCCESS);
  CUSBAudioAdapter* adapter = Adapter();
  ASSERT_NE(adapter, nullptr);
  adapter->renderActual = {1, 2, 0, 48000, 0};
  adapter->readPosition = 123;
  EXPECT_EQ(adapter->SetRenderRingGeometry(), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(adapter->capacity, kRenderRingBytes);
  EXPECT_EQ(adapter->readPosition, 123);
}

// Packets per transfer depend on speed and on whether the rate reaches 50 kHz. Packet size depends
// on speed alone. For example, high speed at 48 kHz gives 6 packets of 512 bytes, so capture
// transfers 3072 bytes.
TEST_F(AdapterTest, ApplyStreamFormatChoosesPacketsPerTransferAndRecordsTheDeviceFormat) {
  struct Case {
    const char* what;
    UsbSpeed speed;
    ULONG rate;
    ULONG packets;
    ULONG packetBytes;
  };
  const Case cases[] = {
      {"super speed below 50 kHz", UsbSpeed::Super, 44100, 3, 1024},
      {"super speed from 50 kHz", UsbSpeed::Super, 96000, 4, 1024},
      {"high speed below 50 kHz", UsbSpeed::High, 48000, 6, 512},
      {"high speed from 50 kHz", UsbSpeed::High, 96000, 8, 512},
      {"full speed", UsbSpeed::Full, 96000, 6, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Start(models::MakeUac2StereoDevice(c.speed)), STATUS_SUCCESS);
    CUSBAudioAdapter* adapter = Adapter();
    ASSERT_NE(adapter, nullptr);
    for (UCHAR direction : {kDirectionRender, kDirectionCapture}) {
      SCOPED_TRACE(direction ? "capture" : "render");
      (direction ? adapter->captureRequested : adapter->renderRequested) = {1, 2, 24, c.rate, 6};
      EXPECT_EQ(adapter->ApplyStreamFormat(direction), STATUS_SUCCESS);
      EXPECT_EQ(direction ? adapter->capturePacketsPerTransfer : adapter->renderPacketsPerTransfer,
                c.packets);
      // Render's transfer size is the ring's; capture's is packets of the setting's packet size.
      if (direction == kDirectionCapture) {
        EXPECT_EQ(adapter->captureTransferBytes, c.packets * c.packetBytes);
      }
      const FormatRecord& actual = direction ? adapter->captureActual : adapter->renderActual;
      // 24 bits in 3-byte subslots, two channels: six bytes a frame on the wire.
      EXPECT_EQ(actual.formatTag, 1);
      EXPECT_EQ(actual.channels, 2u);
      EXPECT_EQ(actual.bitsPerSample, 24u);
      EXPECT_EQ(actual.sampleRate, c.rate);
      EXPECT_EQ(actual.bytesPerFrame, 6u);
      EXPECT_EQ(adapter->GetFrameBytes(direction), 6u);
      // With six-byte frames, 600 bytes is 100 frames.
      EXPECT_EQ(adapter->BytesToFrames(direction, 600), 100u);
    }
    // Applying a format also stores the rate under InitialSampleRate in the device key.
    EXPECT_EQ(DeviceDword(u"InitialSampleRate"), std::optional<ULONG>(c.rate));
    // Render laid out the ring for the selected frame.
    EXPECT_EQ(adapter->guard, 2u * 4096);
    Stop();
  }
}

// The render-only device starts with pendingRate 44100.
TEST_F(AdapterTest, ApplyStreamFormatFollowsThePendingRateAndRefusesUnknownFormats) {
  ASSERT_EQ(Start(models::MakeUac2RenderOnlyDevice()), STATUS_SUCCESS);
  CUSBAudioAdapter* adapter = Adapter();
  ASSERT_NE(adapter, nullptr);
  ASSERT_EQ(adapter->pendingRate, 44100u);
  adapter->renderRequested = {1, 2, 32, 96000, 8};
  EXPECT_EQ(adapter->ApplyStreamFormat(kDirectionRender), STATUS_SUCCESS);
  EXPECT_EQ(adapter->pendingRate, 96000u);
  // currentRate stays 0 after a successful apply, so the new rate is only recorded as pending.
  EXPECT_EQ(adapter->currentRate, 0u);

  const FormatRecord before = adapter->renderActual;
  adapter->renderRequested = {1, 2, 32, 32000, 8};  // no clock runs at 32 kHz
  EXPECT_FALSE(NT_SUCCESS(adapter->ApplyStreamFormat(kDirectionRender)));
  // A refused format leaves the actual record, pendingRate and the stored InitialSampleRate at
  // their last accepted values.
  EXPECT_EQ(adapter->renderActual.sampleRate, before.sampleRate);
  EXPECT_EQ(adapter->pendingRate, 96000u);
  EXPECT_EQ(DeviceDword(u"InitialSampleRate"), std::optional<ULONG>(96000));
}

// The model adapter's frame size follows currentRate and the bus speed, not renderActual. It is
// 128 bytes at super speed and at high speed below 100,000 Hz, 64 bytes from 100,000 Hz, and 8
// bytes at full speed. So 1024 bytes is 8, 16 or 128 frames.
TEST_F(AdapterTest, ModelAdapterFrameBytesStepAtOneHundredKilohertz) {
  struct Case {
    const char* what;
    UsbSpeed speed;
    ULONG rate;
    ULONG frameBytes;
  };
  const Case cases[] = {
      {"super speed", UsbSpeed::Super, 384000, 128},
      {"high speed at 99,999 Hz", UsbSpeed::High, 99999, 128},
      {"high speed at 100,000 Hz", UsbSpeed::High, 100000, 64},
      {"high speed at 192 kHz", UsbSpeed::High, 192000, 64},
      {"full speed", UsbSpeed::Full, 44100, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Start(models::MakeUac2MultichannelDevice(c.speed)), STATUS_SUCCESS);
    CUSBAudioAdapter* adapter = Adapter();
    ASSERT_NE(adapter, nullptr);
    adapter->currentRate = c.rate;
    // Whatever format is selected, both directions use the model's frame.
    adapter->renderActual = {1, 2, 16, c.rate, 4};
    for (UCHAR direction : {kDirectionRender, kDirectionCapture}) {
      EXPECT_EQ(adapter->GetFrameBytes(direction), c.frameBytes);
      EXPECT_EQ(adapter->BytesToFrames(direction, 1024), 1024 / c.frameBytes);
    }
    adapter->currentRate = 44100;
    Stop();
  }
}

// No capture format has been applied since start, so the frame size is 0 and BytesToFrames returns
// 0 frames.
TEST_F(AdapterTest, NoFramesInAFrameOfNoBytes) {
  ASSERT_EQ(Start(models::MakeUac2StereoDevice()), STATUS_SUCCESS);
  CUSBAudioAdapter* adapter = Adapter();
  ASSERT_NE(adapter, nullptr);
  EXPECT_EQ(adapter->GetFrameBytes(kDirectionCapture), 0u);
  EXPECT_EQ(adapter->BytesToFrames(kDirectionCapture, 4096), 0u);
}

}  // namespace
}  // namespace adapter_test
