// The bulk ASIO driver's arithmetic: the buffer-size ladder per rate family and in DSD, the output latency
// base per bus speed and the capture transfer's share of it, the sample type per io format, the drain wait
// of stop, and the copies between the device's 32-slot frames and the host's per-channel halves.
#include "asio/bulk/blk_layout.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "platform/km/verifier_gtest.h"

namespace {

struct LadderCase {
  std::uint32_t index;
  std::uint32_t rate;
  bool dsd;
  std::uint32_t frames;
};

TEST(BufferLadder, FramesPerIndexAndRate) {
  const LadderCase cases[] = {
      {7, 32000, false, 512},    {7, 44100, false, 512},    {7, 48000, false, 512},   {7, 88200, false, 1024},
      {7, 96000, false, 1024},   {7, 192000, false, 2048},  {7, 384000, false, 4096}, {7, 705600, false, 8192},
      {7, 768000, false, 8192},  {7, 2822400, true, 1024},  {7, 5644800, true, 2048}, {0, 48000, false, 64},
      {31, 48000, false, 2048},  {32, 48000, false, 0},     {7, 50000, false, 0},     {7, 0, false, 512},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bufferFramesFromIndex(c.index, c.rate, c.dsd), c.frames) << c.index << " at " << c.rate;
}

TEST(OutputLatencyBase, PerBusSpeedAndRate) {
  const struct {
    std::uint32_t bus, rate, frames;
  } cases[] = {{2, 48000, 105}, {3, 48000, 113}, {0, 44100, 105}, {2, 96000, 172}, {3, 88200, 149},
               {2, 768000, 174}, {2, 32000, 0},   {3, 2822400, 0}, {2, 88200, 173}};
  for (const auto& c : cases) EXPECT_EQ(outputLatencyBase(c.bus, c.rate), c.frames) << c.bus << "/" << c.rate;
}

StreamFormatRecord Format(std::uint32_t channels, std::uint32_t bits, std::uint32_t low, std::uint32_t high) {
  StreamFormatRecord r{};
  r.maximumChannels = channels;
  r.minimumBitsPerSample = r.maximumBitsPerSample = bits;
  r.minimumSampleFrequency = low;
  r.maximumSampleFrequency = high;
  return r;
}

// The capture frame the kernel driver streams for an ASIO client, and from it the frames a capture transfer
// brings and the wait a short margin adds to the output latency.
TEST(CaptureTransfer, FrameTransferAndWaitOfAShortMargin) {
  const std::vector<StreamFormatRecord> stereo = {Format(2, 16, 44100, 96000), Format(2, 24, 44100, 96000),
                                                  Format(2, 32, 44100, 48000)};
  const std::vector<StreamFormatRecord> eight = {Format(8, 24, 48000, 48000), Format(2, 16, 48000, 48000)};
  const struct {
    const std::vector<StreamFormatRecord>* formats;
    std::uint32_t rate, frameBytes;
  } frames[] = {{&stereo, 48000, 8}, {&stereo, 96000, 6}, {&stereo, 32000, 0}, {&eight, 48000, 24}};
  for (const auto& c : frames) EXPECT_EQ(captureFrameBytesAt(*c.formats, c.rate), c.frameBytes) << c.rate;

  const struct {
    std::uint32_t bus, rate, frameBytes, transfer;
  } transfers[] = {{2, 48000, 8, 384}, {2, 96000, 8, 512}, {3, 48000, 8, 384}, {3, 96000, 8, 512},
                   {2, 96000, 6, 680}, {0, 48000, 8, 48},  {2, 48000, 0, 0}};
  for (const auto& c : transfers)
    EXPECT_EQ(BulkCaptureTransferFrames(c.bus, c.rate, c.frameBytes), c.transfer) << c.bus << "/" << c.rate;

  const struct {
    std::uint32_t transfer, buffer, margin, wait;
  } waits[] = {{384, 64, 64, 320}, {384, 64, 319, 320}, {384, 64, 320, 0}, {384, 128, 192, 256},
               {384, 256, 256, 0}, {384, 384, 0, 0},    {512, 1024, 0, 0}};
  for (const auto& c : waits)
    EXPECT_EQ(BulkCaptureTransferWait(c.transfer, c.buffer, c.margin), c.wait) << c.buffer << "/" << c.margin;
}

TEST(SampleType, PerIoFormatAndWidth) {
  const struct {
    ASIOIoFormatType format;
    std::uint32_t bits;
    ASIOSampleType type;
  } cases[] = {{kASIOPCMFormat, 32, ASIOSTInt32LSB}, {kASIOPCMFormat, 24, ASIOSTInt24LSB},
               {kASIOPCMFormat, 16, ASIOSTInt16LSB}, {kASIOPCMFormat, 8, -1},
               {kASIODSDFormat, 32, ASIOSTDSDInt8MSB1}, {kASIODSDFormat, 16, -1},
               {kASIOFormatInvalid, 32, -1}};
  for (const auto& c : cases) EXPECT_EQ(sampleTypeFor(c.format, c.bits), c.type) << c.format << "/" << c.bits;
}

TEST(StopDrain, CeilingOfTheFixedSampleCountOverTheRate) {
  const struct {
    std::uint32_t rate, ms;
  } cases[] = {{44100, 256}, {48000, 235}, {96000, 118}, {192000, 59}, {768000, 15}, {2822400, 4},
               // A rate of 0 (a stored 0 the device took) waits as the lowest rate does instead of dividing.
               {0, 352}};
  for (const auto& c : cases) EXPECT_EQ(stopDrainMilliseconds(c.rate), c.ms) << c.rate;
}

TEST(Interleave, HostChannelGoesToItsSlotAndBackBitExact) {
  constexpr std::uint32_t kFrames = 64;
  std::vector<std::uint32_t> device(kFrames * kFrameSlots, 0xA5A5A5A5u);
  for (std::uint32_t slot : {0u, 3u, 31u}) {
    std::vector<std::uint32_t> host(kFrames);
    std::iota(host.begin(), host.end(), slot * 1000u);
    interleaveChannel(host.data(), slot, kFrames, device.data());
  }
  for (std::uint32_t f = 0; f < kFrames; ++f) {
    for (std::uint32_t s = 0; s < kFrameSlots; ++s) {
      const std::uint32_t word = device[f * kFrameSlots + s];
      if (s == 0 || s == 3 || s == 31)
        EXPECT_EQ(word, s * 1000u + f);
      else
        EXPECT_EQ(word, 0xA5A5A5A5u) << "slot " << s << " untouched";
    }
  }
  std::vector<std::uint32_t> back(kFrames + 1, 0xEEEEEEEEu);
  deinterleaveChannel(device.data(), 31, kFrames, back.data());
  for (std::uint32_t f = 0; f < kFrames; ++f) EXPECT_EQ(back[f], 31000u + f);
  EXPECT_EQ(back[kFrames], 0xEEEEEEEEu) << "nothing written past the half";
}

}  // namespace
