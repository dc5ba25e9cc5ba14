// The render ring after the Windows-side writer stalls for longer than the Windows margin: the late data is
// dropped, the gap is counted, and the stream goes on in line one margin ahead of the device. Never is late
// data summed into what the device plays next, nor played a ring lap late. On the manual clock, so the
// stall is exactly as long as the test says and nothing else falls behind.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sim/devices/streaming/sample_tags.h"
#include "tests/bulk/engine/engine_fixture.h"

namespace engine_test {
namespace {

using sim::streaming::ReadSample;
using sim::streaming::TagFrame;
using sim::streaming::TaggedSample;

// What the looped-back capture shows from its first tagged frame on: runs of tagged frames in sequence and
// the silent gaps between them.
struct LoopbackReading {
  struct Gap {
    size_t at;      // first silent frame
    size_t length;  // silent frames
  };
  size_t frames = 0;
  std::vector<Gap> gaps;
  std::string wrong;  // the first frame that is neither silence nor the tagged frame that follows
};

LoopbackReading ReadLoopback(const std::vector<UCHAR>& captured, const StreamFormat& f) {
  LoopbackReading reading;
  const unsigned bytes = f.BytesPerSample();
  const std::uint32_t tagRange = 1u << (bytes * 8 - sim::streaming::kTagChannelBits);
  const size_t frames = captured.size() / f.BlockAlign();
  reading.frames = frames;
  std::optional<std::uint32_t> next;  // tag of the frame that follows the last tagged one
  size_t silentFrom = 0;
  size_t silent = 0;
  for (size_t i = 0; i < frames && reading.wrong.empty(); ++i) {
    const UCHAR* frame = &captured[i * f.BlockAlign()];
    bool isSilent = true;
    for (size_t b = 0; b < f.BlockAlign(); ++b) isSilent = isSilent && frame[b] == 0;
    if (isSilent) {
      if (silent++ == 0) silentFrom = i;
      continue;
    }
    const std::uint32_t tag = TagFrame(ReadSample(frame, bytes), bytes);
    for (unsigned ch = 0; ch < f.channels; ++ch) {
      const std::uint32_t got = ReadSample(frame + ch * bytes, bytes);
      if (got != TaggedSample(ch, tag, bytes)) {
        reading.wrong = "frame " + std::to_string(i) + " channel " + std::to_string(ch) + ": got " +
                        std::to_string(got) + ", not a tagged sample of frame " + std::to_string(tag);
        break;
      }
    }
    if (!reading.wrong.empty()) break;
    if (next && silent != 0) {
      reading.gaps.push_back({silentFrom, silent});
    } else if (next && tag != *next) {
      reading.wrong = "frame " + std::to_string(i) + ": tag " + std::to_string(tag) + " follows " +
                      std::to_string((*next + tagRange - 1) & (tagRange - 1));
    }
    silent = 0;
    next = (tag + 1) & (tagRange - 1);
  }
  return reading;
}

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
  std::vector<UCHAR> captured;
  {
    platform::km::clock::ScopedManual manual;
    ASSERT_NO_FATAL_FAILURE(RunWhileStepping([&] { StartWindowsStreams(c.format, c.format.rate / 10); }));
    RunFor(150);
    Miniport().ScriptPump(0);
    RunFor(c.holdMs);
    Miniport().ScriptPump(std::nullopt);
    const ULONG lapMs = RenderLayout(&Adapter()).Frames() / (c.format.rate / 1000);
    RunFor(lapMs + lapMs / 4 + 100);
    captured = Miniport().Captured();
    // The device itself never ran short: the gap is silence the ring held.
    EXPECT_EQ(Device().Stats(models::kRenderEndpoint).lostFrames, 0u);
    EXPECT_EQ(Device().Stats(models::kCaptureEndpoint).lostFrames, 0u);
    RunWhileStepping([&] { StopWindowsStreams(); });
  }

  const LoopbackReading reading = ReadLoopback(captured, c.format);
  EXPECT_EQ(reading.wrong, "");
  EXPECT_EQ(Engine().statistics.windowsRenderUnderruns, 1);
  ASSERT_EQ(reading.gaps.size(), 1u);
  const LoopbackReading::Gap& gap = reading.gaps[0];
  EXPECT_GT(gap.length, 0u);
  // Windows render starts again one margin ahead of the read position.
  EXPECT_LE(gap.length, holdFrames + gWdmMarginFrames) << "the gap is the stall's, not a ring lap";
  EXPECT_GT(reading.frames - gap.at - gap.length, RenderLayout(&Adapter()).Frames())
      << "more than a lap played after it";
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
