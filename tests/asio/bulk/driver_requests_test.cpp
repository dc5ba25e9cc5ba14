// What the bulk ASIO driver sends down its private channel, as the bulk kernel driver receives it: the
// requests of init in their order, one WRITE of the device half per switch, which half a WRITE carries with
// and without outputReady, and the DSD requests.
#include <gtest/gtest.h>

#include <cstring>

#include "asio/bulk/blk_layout.h"
#include "include/bulk_channel.h"
#include "include/device_io_control.h"
#include "include/margin_formula.h"
#include "include/settings_keys.h"
#include "platform/win32/windows.h"
#include "tests/asio/bulk/driver_access.h"
#include "tests/asio/bulk/host_fixture.h"

namespace {

using namespace bulk_asio_test;

using BulkAsioRequests = BulkAsioHostTest;

TEST_F(BulkAsioRequests, InitAsksTheDeviceInOrderAndLeavesItInPcm) {
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  ChannelLog& log = Log();
  ASSERT_NE(CreateAndInit(), nullptr);
  // The list reads the device's speed and serial; the stored rate goes to the device before its formats
  // (render, then capture) are read at that rate; the stream handle's speed; PCM.
  const std::vector<std::uint32_t> expected = {
      IOCTL_BLK_GET_BUS_SPEED,    IOCTL_BLK_GET_DEVICE_STRING, IOCTL_SET_SAMPLE_RATE,
      IOCTL_BLK_GET_FORMAT_COUNT, IOCTL_BLK_GET_FORMATS,       IOCTL_BLK_GET_FORMAT_COUNT,
      IOCTL_BLK_GET_FORMATS,      IOCTL_BLK_GET_BUS_SPEED,     IOCTL_BLK_SET_DSD_MODE};
  EXPECT_EQ(log.Codes(), expected);
  const auto rates = log.Controls(IOCTL_SET_SAMPLE_RATE);
  ASSERT_EQ(rates.size(), 1u);
  EXPECT_EQ(rates[0].value, 44100u) << "the first-use rate";
  const auto formats = log.Controls(IOCTL_BLK_GET_FORMAT_COUNT);
  ASSERT_EQ(formats.size(), 2u);
  EXPECT_EQ(formats[0].value, 0u) << "render first";
  EXPECT_NE(formats[1].value, 0u) << "then capture";
  const auto modes = log.Controls(IOCTL_BLK_SET_DSD_MODE);
  ASSERT_EQ(modes.size(), 1u);
  EXPECT_EQ(modes[0].value, 0u);
  EXPECT_EQ(modes[0].length, 2u);
  EXPECT_FALSE(StoredSelection().empty()) << "the device was stored as selected";
}

TEST_F(BulkAsioRequests, CreateBuffersSetsTheFrameCountThenReserves) {
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  ASSERT_NE(CreateAndInit(), nullptr);
  ChannelLog& log = Log();
  ASSERT_EQ(CreateBuffers(2, 2, 512), ASE_OK);
  // The channel lists (capture, then render) from the formats; the frame count; the reservation.
  const std::vector<std::uint32_t> expected = {IOCTL_BLK_GET_FORMAT_COUNT, IOCTL_BLK_GET_FORMATS,
                                               IOCTL_BLK_GET_FORMAT_COUNT, IOCTL_BLK_GET_FORMATS,
                                               IOCTL_BLK_SET_BUFFER_FRAMES, IOCTL_BLK_RESERVE_STREAMS};
  EXPECT_EQ(log.Codes(), expected);
  const auto frames = log.Controls(IOCTL_BLK_SET_BUFFER_FRAMES);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].value, 512u);
  const auto reserves = log.Controls(IOCTL_BLK_RESERVE_STREAMS);
  ASSERT_EQ(reserves.size(), 1u);
  ReserveRecord reserved{};
  ASSERT_EQ(reserves[0].length, sizeof reserved);
  std::memcpy(&reserved, reserves[0].input, sizeof reserved);
  EXPECT_EQ(reserved.capture, 1u);
  EXPECT_EQ(reserved.playback, 1u);
  EXPECT_EQ(reserved.sampleFormat, 0u) << "PCM shares nothing beyond the directions it takes";
}

// Every switch sends one WRITE of the whole device half: frames of 32 four-byte slots.
TEST_F(BulkAsioRequests, EachSwitchWritesOneDeviceHalf) {
  const struct {
    ASIOlong frames;
    std::uint32_t bytes;
  } cases[] = {{512, 65536}, {128, 16384}};
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frames);
    Host().switches = 0;
    ASSERT_NE(CreateAndInit(), nullptr);
    ASSERT_EQ(CreateBuffers(2, 2, c.frames), ASE_OK);
    ChannelLog& log = Log();
    ASSERT_EQ(StartDriver(), ASE_OK);
    ASSERT_TRUE(SwitchesReach(6));
    ASSERT_EQ(StopDriver(), ASE_OK);
    const auto writes = log.Writes();
    EXPECT_EQ(writes.size(), static_cast<size_t>(Host().switches.load()));
    for (const auto& w : writes) EXPECT_EQ(w.length, c.bytes);
    Release();
    log_.reset();
  }
}

// Without outputReady a switch sends the half the host filled at the switch before (the first one goes out
// silent); with it, the half just filled goes out at once. Either way the stream thread sends exactly one
// WRITE per switch: outputReady only marks the half.
TEST_F(BulkAsioRequests, OutputReadySendsTheHalfJustFilledOnce) {
  const struct {
    bool outputReady;
    int lag;  // switches between filling a half and sending it
  } cases[] = {{false, 1}, {true, 0}};
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outputReady);
    Host().switches = 0;
    Host().callOutputReady = c.outputReady;
    ASSERT_NE(CreateAndInit(), nullptr);
    ASSERT_EQ(CreateBuffers(2, 2, 512), ASE_OK);
    ChannelLog& log = Log();
    ASSERT_EQ(StartDriver(), ASE_OK);
    ASSERT_TRUE(SwitchesReach(8));
    ASSERT_EQ(StopDriver(), ASE_OK);
    const auto writes = log.Writes();
    ASSERT_EQ(writes.size(), static_cast<size_t>(Host().switches.load()));
    for (size_t k = 0; k < writes.size(); ++k) {
      const int filled = static_cast<int>(k) - c.lag;
      EXPECT_EQ(writes[k].firstWord, filled < 0 ? 0u : SwitchWord(filled, 0)) << "write " << k;
    }
    Release();
    log_.reset();
  }
}

// DSD: the device runs at a 32nd of the host rate, both directions are reserved exclusively, idle buffers
// hold the DSD silence byte, latencies count host frames at the device's rate, and releasing the driver
// stores the matching PCM rate and puts the device back in PCM.
TEST_F(BulkAsioRequests, DsdRunsTheDeviceAtAThirtySecondAndLeavesItInPcm) {
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  ASSERT_NE(CreateAndInit(), nullptr);
  ChannelLog& log = Log();
  ASIOIoFormat dsd{};
  dsd.FormatType = kASIODSDFormat;
  ASSERT_EQ(asio_->future(kAsioCanDoIoFormat, &dsd), ASE_SUCCESS);
  ASSERT_EQ(asio_->future(kAsioSetIoFormat, &dsd), ASE_SUCCESS);
  ASSERT_EQ(SetRate(2822400), ASE_OK);
  auto rates = log.Controls(IOCTL_SET_SAMPLE_RATE);
  ASSERT_EQ(rates.size(), 1u);
  EXPECT_EQ(rates[0].value, 88200u);
  ASIOlong minSize = 0, maxSize = 0, preferred = 0, granularity = -1;
  Call([&] { EXPECT_EQ(asio_->getBufferSize(&minSize, &maxSize, &preferred, &granularity), ASE_OK); });
  EXPECT_EQ(preferred, 32768);

  log.Clear();
  ASSERT_EQ(CreateBuffers(2, 2, 32768), ASE_OK);
  const auto frames = log.Controls(IOCTL_BLK_SET_BUFFER_FRAMES);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].value, 1024u) << "32 DSD frames per 32-bit slot";
  const auto reserves = log.Controls(IOCTL_BLK_RESERVE_STREAMS);
  ASSERT_EQ(reserves.size(), 1u);
  ReserveRecord reserved{};
  std::memcpy(&reserved, reserves[0].input, sizeof reserved);
  EXPECT_EQ(reserved.capture, 1u);
  EXPECT_EQ(reserved.playback, 1u);
  EXPECT_EQ(reserved.sampleFormat, kReserveExclusiveFormat);
  for (const auto& b : buffers_)
    for (int half = 0; half < 2; ++half) {
      const auto* bytes = static_cast<const std::uint8_t*>(b.buffers[half]);
      ASSERT_NE(bytes, nullptr);
      EXPECT_EQ(bytes[0], 0x96);
      EXPECT_EQ(bytes[1024 * 4 - 1], 0x96);
    }
  ASIOlong input = 0, output = 0;
  Call([&] { EXPECT_EQ(asio_->getLatencies(&input, &output), ASE_OK); });
  EXPECT_EQ(input, 32768);
  const auto base = static_cast<ASIOlong>(outputLatencyBase(2, 88200));
  ASSERT_GT(base, 0);
  // The machine's margin table, read at the device's rate and buffer, scales with the base.
  const auto margin = static_cast<ASIOlong>(EvaluateMarginFormulaTable(WideAsioMarginTable(), 88200, 1024));
  ASSERT_GT(margin, 0);
  EXPECT_EQ(output, (base + margin) * 32) << "the device's frames at its own rate, counted in host frames";

  // The next DSD rate while prepared; the stored rate is the DSD one until the driver goes.
  ASSERT_EQ(SetRate(5644800), ASE_OK);
  rates = log.Controls(IOCTL_SET_SAMPLE_RATE);
  ASSERT_EQ(rates.size(), 1u);
  EXPECT_EQ(rates[0].value, 176400u);
  EXPECT_EQ(StoredRate(), 5644800u);
  log.Clear();
  Release();
  EXPECT_EQ(StoredRate(), 176400u) << "a host finding a PCM rate next time";
  const auto modes = log.Controls(IOCTL_BLK_SET_DSD_MODE);
  ASSERT_FALSE(modes.empty());
  EXPECT_EQ(modes.back().value, 0u) << "the device left in PCM";
}

}  // namespace
