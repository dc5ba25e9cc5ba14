// The render ring after the Windows-side writer, or the render DPC that fills the ring, stalls for longer
// than the Windows margin: the late data is dropped, the gap is counted, and the stream goes on in line one
// margin ahead of the device. Never is late data summed into what the device plays next, nor played a ring
// lap late. On the manual clock, so the stall is exactly as long as the test says and nothing else falls
// behind.
#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>

#include "platform/km/dpc.h"

#include "sim/devices/streaming/stream_models.h"
#include "sim/devices/streaming/tag_checker.h"
#include "tests/bulk/engine/engine_fixture.h"

namespace engine_test {
namespace {

using sim::streaming::TagCheckOptions;
using sim::streaming::TagCheckReport;
using sim::streaming::TagFault;

struct WriterStallCase {
  const char* name;
  StreamFormat format;
  ULONG holdMs;
};

class WindowsWriterStall : public EngineTest, public ::testing::WithParamInterface<WriterStallCase> {
 protected:
  void RunFor(ULONG milliseconds) {
    for (ULONG ms = 0; ms < milliseconds; ++ms) Step(platform::km::clock::kTicksPerMillisecond);
  }
};

// The Windows writer queues nothing for the hold (40 ms margin, 100 ms Windows buffer), then catches up at
// once as a WaveRT stream does. Then more than a ring lap of audio plays, where lap-late data would show.
TEST_P(WindowsWriterStall, LeavesOneCountedGapThenDataInLine) {
  const WriterStallCase& c = GetParam();
  ASSERT_EQ(Start(models::MakeUac2StereoDevice(), UseWideMargins(), c.format.rate), STATUS_SUCCESS);
  const ULONG holdFrames = c.format.rate * c.holdMs / 1000;
  const ULONG bufferFrames = c.format.rate / 10;
  ULONG lapFrames = 0;
  TagCheckReport check;
  {
    platform::km::clock::ScopedManual manual;
    ASSERT_NO_FATAL_FAILURE(RunWhileStepping([&] { StartWindowsStreams(c.format, bufferFrames); }));
    lapFrames = RenderLayout(&Adapter()).Frames();
    RunFor(150);
    Miniport().ScriptPump(0);
    RunFor(c.holdMs);
    Miniport().ScriptPump(std::nullopt);
    const ULONG lapMs = lapFrames / (c.format.rate / 1000);
    RunFor(lapMs + lapMs / 4 + 100);
    TagCheckOptions options;
    options.lapFrames = lapFrames;
    // A hold longer than the Windows stream's own cyclic buffer loses whole buffers of its frames on the
    // Windows side: where its data resumes is known to within one buffer (far less than a ring lap).
    options.slackFrames = bufferFrames;
    check = Miniport().CheckCaptured(options);
    // The device itself never ran short: the gap is silence the ring held.
    EXPECT_EQ(Device().Stats(models::kRenderEndpoint).lostFrames, 0u);
    EXPECT_EQ(Device().Stats(models::kCaptureEndpoint).lostFrames, 0u);
    RunWhileStepping([&] { StopWindowsStreams(); });
  }

  EXPECT_EQ(check.fault, TagFault::kNone) << check.Text();
  EXPECT_EQ(Engine().statistics.windowsRenderUnderruns, 1);
  ASSERT_EQ(check.gapCount, 1u) << check.Text();
  const sim::streaming::SilenceGap& gap = check.gaps[0];
  // Windows render starts again one margin ahead of the read position.
  EXPECT_LE(gap.frames, holdFrames + gWdmMarginFrames) << check.Text();
  EXPECT_GT(check.frames - gap.at - gap.frames, lapFrames) << "more than a lap played after the gap";
}

INSTANTIATE_TEST_SUITE_P(
    HoldsAndFormats, WindowsWriterStall,
    ::testing::Values(WriterStallCase{"s16_44k1_60ms", {2, 16, 44100}, 60},
                      WriterStallCase{"s16_44k1_95ms", {2, 16, 44100}, 95},
                      WriterStallCase{"s16_44k1_150ms", {2, 16, 44100}, 150},
                      WriterStallCase{"s32_192k_60ms", {2, 32, 192000}, 60},
                      WriterStallCase{"s32_192k_95ms", {2, 32, 192000}, 95},
                      WriterStallCase{"s32_192k_150ms", {2, 32, 192000}, 150}),
    [](const auto& info) { return std::string(info.param.name); });

struct DpcHoldCase {
  const char* name;
  ULONG holdUs;
};

class RenderDpcHold : public EngineTest, public ::testing::WithParamInterface<DpcHoldCase> {};

// 32 channels at 768 kHz: the ring holds 65,536 frames (85.3 ms), its guard 1,024 (1.3 ms). The render DPC
// is held while the device reads on past all the ring the fill had silenced; what it reads meanwhile is
// old audio whatever the driver does. Once the DPC runs again, what the device reads next must be silence
// and then Windows data in line, never the lap before, nor new data summed into it.
TEST_P(RenderDpcHold, TheRingTheDeviceReadsNextHoldsNoOldLap) {
  const DpcHoldCase& c = GetParam();
  const StreamFormat format{32, 32, 768000};
  // Windows data 40 ms ahead of the device, which itself fetches only 2 ms ahead: the ring the DPC must
  // silence after the hold reaches well past what the device had fetched.
  SetDeviceDword(u"WdmAudioMargin.SS", 40);
  StreamOptions options;
  options.frameChannels = &sim::streaming::ModelAFrameChannels;
  ASSERT_EQ(Start(sim::streaming::MakeModelA768Device(), options, format.rate), STATUS_SUCCESS);
  const ULONG framesPerMs = format.rate / 1000;
  constexpr LONGLONG kStep = platform::km::clock::kTicksPerMillisecond / 10;
  ULONG lapFrames = 0;
  ULONG guardFrames = 0;
  size_t capturedAtRelease = 0;
  std::vector<UCHAR> captured;
  {
    platform::km::clock::ScopedManual manual;
    ASSERT_NO_FATAL_FAILURE(RunWhileStepping([&] { StartWindowsStreams(format, format.rate / 10); }, kStep));
    lapFrames = RenderLayout(&Adapter()).Frames();
    guardFrames = Adapter().guard / format.BlockAlign();
    for (ULONG us = 0; us < 150'000; us += 100) Step(kStep);
    platform::km::dpc::Hold(&Engine().renderTimerDpc);
    for (ULONG us = 0; us < c.holdUs; us += 100) Step(kStep);
    platform::km::dpc::Release(&Engine().renderTimerDpc);
    capturedAtRelease = Miniport().Captured().size() / format.BlockAlign();
    for (ULONG us = 0; us < 2'000 * lapFrames / framesPerMs; us += 100) Step(kStep);
    captured = Miniport().Captured();
    RunWhileStepping([&] { StopWindowsStreams(); }, kStep);
  }
  ASSERT_EQ(lapFrames, 65536u);
  ASSERT_EQ(guardFrames, 1024u);
  // What the device had fetched before the DPC ran again reaches capture within its FIFO and a capture
  // transfer; the check starts afresh 30 ms on, well inside the 40 ms the ring must have silenced.
  const size_t from = (capturedAtRelease + 30 * framesPerMs) * format.BlockAlign();
  ASSERT_LT(from, captured.size());
  sim::streaming::TagCheckOptions check;
  check.channels = format.channels;
  check.bytes = format.BytesPerSample();
  check.lapFrames = lapFrames;
  const TagCheckReport report =
      sim::streaming::CheckTaggedFrames(std::span<const UCHAR>(captured).subspan(from), check);
  EXPECT_EQ(report.fault, TagFault::kNone) << report.Text();
  EXPECT_GT(report.inOrder, lapFrames) << report.Text();
}

INSTANTIATE_TEST_SUITE_P(
    Holds, RenderDpcHold,
    // Between the ring less its guard and the ring (84.0 to 85.3 ms), and more than a lap.
    ::testing::Values(DpcHoldCase{"84_7ms", 84'700}, DpcHoldCase{"130ms", 130'000}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace engine_test
