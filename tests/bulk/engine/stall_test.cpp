// The render ring after the Windows-side writer stalls for longer than the Windows margin: the late data is
// dropped, the gap is counted, and the stream goes on in line one margin ahead of the device. Never is late
// data summed into what the device plays next, nor played a ring lap late. On the manual clock, so the
// stall is exactly as long as the test says and nothing else falls behind.
#include <gtest/gtest.h>

#include <optional>
#include <string>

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

}  // namespace
}  // namespace engine_test
