// Render transfers cut into packets: by the rate pattern (carried across transfers), by an explicit
// feedback value (its fraction carried), by the capture stream's length (implicit feedback), and for the
// device with per-packet length headers; refusals of walks that could not end or would overflow a request.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "drivers/iso/render_packets.h"

using namespace drivers::iso;

namespace {

constexpr ULONG kStereo16 = 4;  // bytes a frame

RenderStream FullSpeed(ULONG frameBytes, ULONG nominalFrames = 0, bool whole = true) {
  return {false, frameBytes, nominalFrames * frameBytes, whole, 1};
}
RenderStream HighSpeed(ULONG frameBytes, ULONG interval, ULONG nominalFrames = 0, bool whole = true) {
  return {true, frameBytes, nominalFrames * frameBytes, whole, interval};
}

std::vector<ULONG> Frames(const std::vector<USBD_ISO_PACKET_DESCRIPTOR>& packets, ULONG frameBytes) {
  std::vector<ULONG> frames;
  for (const auto& p : packets) frames.push_back(p.Length / frameBytes);
  return frames;
}

void ExpectContiguous(const std::vector<USBD_ISO_PACKET_DESCRIPTOR>& packets, ULONG length) {
  ULONG offset = 0;
  for (const auto& p : packets) {
    EXPECT_EQ(p.Offset, offset);
    offset += p.Length;
  }
  EXPECT_EQ(offset, length);
}

// One pattern-mode transfer of `milliseconds`, as the engine asks for it: the length from the pattern,
// then the packets.
std::vector<USBD_ISO_PACKET_DESCRIPTOR> PatternTransfer(const RenderStream& stream, const RatePattern& pattern,
                                                         ULONG* index, ULONG milliseconds) {
  const ULONG length = PatternFrames(pattern, *index, RenderSteps(stream.highSpeed, milliseconds)) * stream.frameBytes;
  ULONG count = 0;
  EXPECT_EQ(PlanPatternPackets(stream, &pattern, *index, length, &count), STATUS_SUCCESS);
  std::vector<USBD_ISO_PACKET_DESCRIPTOR> packets(count);
  LayOutPatternPackets(stream, pattern, index, length, count, packets.data());
  ExpectContiguous(packets, length);
  return packets;
}

TEST(RenderPacketsTest, PatternFullSpeed48000IsTenEqualPackets) {
  ULONG index = 0;
  const auto packets = PatternTransfer(FullSpeed(kStereo16), FindRatePattern(48000)->fullSpeed, &index, 10);
  EXPECT_EQ(Frames(packets, kStereo16), std::vector<ULONG>(10, 48));
}

TEST(RenderPacketsTest, PatternFullSpeed44100Carries45Then44AcrossTransfers) {
  const RatePattern& pattern = FindRatePattern(44100)->fullSpeed;
  ULONG index = 0;
  std::vector<ULONG> frames;
  for (int transfer = 0; transfer < 6; ++transfer) {  // 6 x 5 ms: three cycles of ten
    const auto f = Frames(PatternTransfer(FullSpeed(kStereo16), pattern, &index, 5), kStereo16);
    frames.insert(frames.end(), f.begin(), f.end());
  }
  ASSERT_EQ(frames.size(), 30u);
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i], i % 10 == 0 ? 45u : 44u) << i;
  EXPECT_EQ(index, 0u);
}

TEST(RenderPacketsTest, PatternHighSpeedCyclesThe441SumPattern) {
  const RatePattern& pattern = FindRatePattern(44100)->highSpeed;
  for (ULONG interval : {1u, 2u, 4u}) {
    SCOPED_TRACE(interval);
    ULONG index = 0;
    ULONG total = 0;
    ULONG packets = 0;
    for (int transfer = 0; transfer < 5; ++transfer) {  // 5 x 8 ms = 320 microframes = 4 cycles of 80
      const auto p = PatternTransfer(HighSpeed(kStereo16, interval), pattern, &index, 8);
      EXPECT_EQ(p.size(), 64u / interval);
      for (ULONG f : Frames(p, kStereo16)) total += f;
      packets += static_cast<ULONG>(p.size());
    }
    EXPECT_EQ(total, 4u * 441);
    EXPECT_EQ(index, 0u);
  }
}

TEST(RenderPacketsTest, ExplicitFeedbackOf44SamplesSplits441Frames) {
  const RenderStream stream = FullSpeed(kStereo16);
  FeedbackPlan plan{};
  ASSERT_EQ(PlanFeedbackPackets(stream, 44u << 16, 0, 441 * kStereo16, &plan), STATUS_SUCCESS);
  EXPECT_EQ(plan.count, 11u);
  EXPECT_FALSE(plan.padded);
  std::vector<USBD_ISO_PACKET_DESCRIPTOR> packets(plan.count);
  ULONG fraction = 0;
  LayOutFeedbackPackets(stream, 44u << 16, &fraction, 441 * kStereo16, plan, packets.data());
  std::vector<ULONG> expected(10, 44);
  expected.push_back(1);
  EXPECT_EQ(Frames(packets, kStereo16), expected);
  ExpectContiguous(packets, 441 * kStereo16);
}

// The engine asks for FeedbackFrames of its steps; across transfers the fraction carries, so the frames
// sent are exactly the feedback value times the steps.
TEST(RenderPacketsTest, ExplicitFeedbackCarriesTheFractionAcrossTransfers) {
  const struct {
    RenderStream stream;
    ULONG feedback;
    ULONG milliseconds;
    ULONG packetsPerTransfer;
  } cases[] = {
      {FullSpeed(kStereo16), 2890137, 8, 8},                 // 44.1 a frame
      {HighSpeed(kStereo16, 1), 361267, 8, 64},             // 5.5125 a microframe
      {HighSpeed(kStereo16, 4), 361267 + 40, 8, 16},        // a packet every 4 microframes, same value
      {HighSpeed(8, 8), (96000u << 16) / 8000 - 3, 4, 4},   // a packet a millisecond
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.packetsPerTransfer);
    ULONG fraction = 0;
    ULONGLONG sent = 0;
    const ULONG transfers = 50;
    const ULONG steps = RenderSteps(c.stream.highSpeed, c.milliseconds);
    for (ULONG t = 0; t < transfers; ++t) {
      const ULONG length = FeedbackFrames(fraction, c.feedback, steps) * c.stream.frameBytes;
      FeedbackPlan plan{};
      ASSERT_EQ(PlanFeedbackPackets(c.stream, c.feedback, fraction, length, &plan), STATUS_SUCCESS);
      EXPECT_EQ(plan.count, c.packetsPerTransfer);
      EXPECT_FALSE(plan.padded);
      std::vector<USBD_ISO_PACKET_DESCRIPTOR> packets(plan.count);
      LayOutFeedbackPackets(c.stream, c.feedback, &fraction, length, plan, packets.data());
      ExpectContiguous(packets, length);
      sent += length / c.stream.frameBytes;
    }
    EXPECT_EQ(sent, (1ull * transfers * steps * c.feedback) >> 16);
  }
}

// A high-speed length that ends inside a frame is padded to whole frames and its frames spread evenly,
// with the fraction left alone.
TEST(RenderPacketsTest, ExplicitFeedbackPaddedSpreadsTheFrames) {
  const RenderStream stream = HighSpeed(kStereo16, 1);
  FeedbackPlan plan{};
  const ULONG length = 9 * 6 * kStereo16;  // 9 microframes of 6
  ASSERT_EQ(PlanFeedbackPackets(stream, 6u << 16, 0x8000, length, &plan), STATUS_SUCCESS);
  EXPECT_EQ(plan.count, 16u);
  EXPECT_TRUE(plan.padded);
  std::vector<USBD_ISO_PACKET_DESCRIPTOR> packets(plan.count);
  ULONG fraction = 0x8000;
  LayOutFeedbackPackets(stream, 6u << 16, &fraction, length, plan, packets.data());
  EXPECT_EQ(fraction, 0x8000u);
  for (ULONG i = 0; i < 16; ++i) {
    EXPECT_EQ(packets[i].Offset, (3 * i + (i < 6 ? i : 6)) * kStereo16) << i;  // 54 frames: 6 of 4, 10 of 3
    EXPECT_EQ(packets[i].Length, 0u);
  }
}

struct ImplicitCase {
  const char* name;
  RenderStream stream;
  ULONG length;
  ULONG milliseconds;
  std::vector<ULONG> bytes;  // expected packet sizes in order
};

std::vector<ULONG> Repeat(std::initializer_list<std::pair<ULONG, ULONG>> runs) {
  std::vector<ULONG> out;
  for (const auto& [count, size] : runs) out.insert(out.end(), count, size);
  return out;
}

TEST(RenderPacketsTest, ImplicitPacketsFollowTheCaptureLength) {
  const ImplicitCase cases[] = {
      {"one frame over at full speed", FullSpeed(8, 48), 392, 1, {392}},
      {"nominal", FullSpeed(8, 48), 8 * 384, 8, Repeat({{8, 384}})},
      {"two over", FullSpeed(8, 48), 8 * 384 + 16, 8, Repeat({{2, 392}, {6, 384}})},
      {"three under", FullSpeed(8, 48), 8 * 384 - 24, 8, Repeat({{5, 384}, {3, 376}})},
      // 44.1 kHz has no whole frame count: no smaller packets, nominal ones cut at the end.
      {"under without whole frames", FullSpeed(4, 44, false), 8 * 176 - 4, 8, Repeat({{7, 176}, {1, 172}})},
      {"high speed, one over", HighSpeed(8, 1, 6), 8 * 48 + 8, 1, Repeat({{1, 56}, {7, 48}})},
      // Padded to whole frames with small packets, cut to nothing.
      {"high speed, far over", HighSpeed(8, 1, 6), 20 * 48, 1, Repeat({{20, 48}, {4, 0}})},
      // bInterval 2 and 4: b x 8 / G packets, not 8 x b.
      {"bInterval 2, one over", HighSpeed(4, 2, 12), 32 * 48 + 4, 8, Repeat({{1, 52}, {31, 48}})},
      {"bInterval 4, one over", HighSpeed(4, 8, 48), 8 * 192 + 4, 8, Repeat({{1, 196}, {7, 192}})},
      {"bInterval 4, one under", HighSpeed(4, 8, 48), 8 * 192 - 4, 8, Repeat({{7, 192}, {1, 188}})},
  };
  for (const ImplicitCase& c : cases) {
    SCOPED_TRACE(c.name);
    ImplicitPlan plan{};
    ASSERT_EQ(PlanImplicitPackets(c.stream, c.length, c.milliseconds, &plan), STATUS_SUCCESS);
    std::vector<USBD_ISO_PACKET_DESCRIPTOR> packets(plan.Count());
    LayOutImplicitPackets(plan, c.length, packets.data());
    std::vector<ULONG> sizes;
    for (const auto& p : packets) sizes.push_back(p.Length);
    EXPECT_EQ(sizes, c.bytes);
    ExpectContiguous(packets, c.length);
  }
}

// Walks that could not end (a zero value, frame or packet size, no pattern) and transfers past the
// 64-packet request are refused before anything is laid out.
TEST(RenderPacketsTest, RefusedPlans) {
  const RatePattern& p48 = FindRatePattern(48000)->fullSpeed;
  FeedbackPlan feedback{};
  ImplicitPlan implicit{};
  ULONG count = 0;
  EXPECT_EQ(PlanFeedbackPackets(FullSpeed(4), 0, 0, 100, &feedback), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(PlanFeedbackPackets(FullSpeed(0), 48u << 16, 0, 100, &feedback), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(PlanFeedbackPackets(FullSpeed(4), 48u << 16, 0, 65 * 192, &feedback), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(PlanFeedbackPackets(FullSpeed(4), 48u << 16, 0, 64 * 192, &feedback), STATUS_SUCCESS);
  EXPECT_EQ(PlanFeedbackPackets(FullSpeed(4), 1, 0, 100, &feedback), STATUS_INVALID_PARAMETER);  // tiny value
  EXPECT_EQ(PlanPatternPackets(FullSpeed(4), nullptr, 0, 100, &count), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(PlanPatternPackets(FullSpeed(0), &p48, 0, 100, &count), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(PlanPatternPackets(FullSpeed(4), &p48, 0, 65 * 192, &count), STATUS_INVALID_PARAMETER);
  // Zero entries never reach the length: the walk ends where a pool entry would.
  const USHORT zeros[] = {0, 0};
  const RatePattern none{2, zeros};
  EXPECT_EQ(PlanPatternPackets(FullSpeed(4), &none, 0, 100, &count), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(PlanImplicitPackets(FullSpeed(4, 0), 100, 1, &implicit), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(PlanImplicitPackets({false, 0, 192, true, 1}, 100, 1, &implicit), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(PlanImplicitPackets(FullSpeed(4, 48), 65 * 192, 8, &implicit), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(PlanImplicitPackets(FullSpeed(4, 48), 100, 65, &implicit), STATUS_INVALID_PARAMETER);
}

// Each packet of the per-packet-header device is a 4-byte length and that many bytes of audio; the last
// one stops at the end of the caller's data, never past either buffer.
TEST(RenderPacketsTest, HeaderPacketsStayInsideBothBuffers) {
  const RenderStream stream = FullSpeed(kStereo16);
  const RatePattern& pattern = FindRatePattern(48000)->fullSpeed;
  for (ULONG length : {100u, 192u, 300u, 2 * 192u}) {
    SCOPED_TRACE(length);
    ULONG count = 0;
    ASSERT_EQ(PlanPatternPackets(stream, &pattern, 0, length, &count), STATUS_SUCCESS);
    const ULONG extraLength = kPacketHeaderBytes * count + length;
    // Exact-size heap blocks, so a read or write past either end is caught.
    auto data = std::make_unique<UCHAR[]>(length);
    for (ULONG i = 0; i < length; ++i) data[i] = static_cast<UCHAR>(i);
    auto extra = std::make_unique<UCHAR[]>(extraLength);
    std::vector<USBD_ISO_PACKET_DESCRIPTOR> packets(count);
    ULONG index = 0;
    LayOutHeaderPackets(stream, pattern, &index, data.get(), length, extra.get(), extraLength, count, packets.data());
    ULONG audio = 0;
    for (ULONG i = 0; i < count; ++i) {
      const ULONG size = packets[i].Length - kPacketHeaderBytes;
      const UCHAR* region = extra.get() + packets[i].Offset;
      EXPECT_EQ(region[0] | region[1] << 8 | region[2] << 16 | region[3] << 24, static_cast<int>(size));
      EXPECT_EQ(region[kPacketHeaderBytes], static_cast<UCHAR>(audio));
      audio += size;
    }
    EXPECT_EQ(audio, length);
  }
}

// Ten minutes of transfers as the engine sizes them, packet by packet into a device FIFO drained at the
// device's rate: 150 ppm fast with explicit feedback (the value the device reports, per frame or per
// microframe whatever the endpoint's interval), the host's own rate on an adaptive endpoint in pattern
// mode. The FIFO neither runs dry nor over, and no packet leaves the nominal size by more than a frame.
TEST(RenderPacketsTest, TenMinutesOfTransfersKeepTheDeviceFifoFed) {
  constexpr ULONG kMilliseconds = 4;
  constexpr double kSeconds = 600;
  const struct {
    const char* name;
    RenderStream stream;
    ULONG rate;
    bool feedback;
  } cases[] = {
      {"explicit, full speed", FullSpeed(kStereo16), 44100, true},
      {"explicit, high speed, bInterval 1", HighSpeed(kStereo16, 1), 44100, true},
      {"explicit, high speed, bInterval 4", HighSpeed(kStereo16, 8), 48000, true},
      {"pattern, full speed", FullSpeed(kStereo16), 44100, false},
      {"pattern, high speed", HighSpeed(kStereo16, 1), 44100, false},
      {"pattern, high speed, bInterval 2", HighSpeed(kStereo16, 2), 176400, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ULONG perSecond = c.stream.highSpeed ? 8000 : 1000;
    const double deviceRate = c.feedback ? c.rate * 1.00015 : c.rate;
    const ULONG feedback = static_cast<ULONG>(deviceRate / perSecond * 65536);
    const RatePattern& pattern = FindRatePattern(c.rate)->ForSpeed(c.stream.highSpeed);
    const ULONG stepsPerPacket = c.stream.highSpeed ? c.stream.packetInterval : 1;
    const double packetSeconds = static_cast<double>(stepsPerPacket) / perSecond;
    const double nominal = static_cast<double>(c.rate) * stepsPerPacket / perSecond;
    const double transferFrames = c.rate * kMilliseconds / 1000.0;
    double level = 2 * transferFrames;  // what the engine's first transfers put ahead
    double lowest = level, highest = level;
    ULONG fraction = 0, index = 0, outOfRange = 0;
    std::vector<USBD_ISO_PACKET_DESCRIPTOR> packets(kMaxIsoPackets);
    for (double t = 0; t < kSeconds; t += kMilliseconds / 1000.0) {
      const ULONG steps = RenderSteps(c.stream.highSpeed, kMilliseconds);
      ULONG count = 0;
      if (c.feedback) {
        const ULONG length = FeedbackFrames(fraction, feedback, steps) * kStereo16;
        FeedbackPlan plan{};
        ASSERT_EQ(PlanFeedbackPackets(c.stream, feedback, fraction, length, &plan), STATUS_SUCCESS);
        ASSERT_FALSE(plan.padded);
        LayOutFeedbackPackets(c.stream, feedback, &fraction, length, plan, packets.data());
        count = plan.count;
      } else {
        const ULONG length = PatternFrames(pattern, index, steps) * kStereo16;
        ASSERT_EQ(PlanPatternPackets(c.stream, &pattern, index, length, &count), STATUS_SUCCESS);
        LayOutPatternPackets(c.stream, pattern, &index, length, count, packets.data());
      }
      ASSERT_EQ(count, steps / stepsPerPacket);
      for (ULONG i = 0; i < count; ++i) {
        const double frames = packets[i].Length / kStereo16;
        if (frames < nominal - 1 || frames > nominal + 1) ++outOfRange;
        level += frames - deviceRate * packetSeconds;
        lowest = std::min(lowest, level);
        highest = std::max(highest, level);
      }
    }
    EXPECT_EQ(outOfRange, 0u);
    EXPECT_GT(lowest, 0.0);                       // no underrun
    EXPECT_LT(highest, 4 * transferFrames);       // no overrun
  }
}

}  // namespace
