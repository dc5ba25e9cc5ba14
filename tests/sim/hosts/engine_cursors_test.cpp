// The engine's side of a cyclic buffer without a driver: positions unwrapped across laps, render data kept
// ahead of the play position with silence behind its horizon, capture read behind the record position,
// and a late engine heard as a gap (silence, time kept), never as an older lap.
#include "sim/hosts/engine_cursors.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "sim/devices/streaming/tag_checker.h"

namespace sim::hosts {
namespace {

using sim::streaming::TagLayout;
// Machine ticks (100 ns) of `frames` at 48 kHz.
constexpr std::int64_t Ticks(std::int64_t frames) { return frames * 10'000'000 / 48'000; }

sim::streaming::TagCheckOptions Stereo16() {
  sim::streaming::TagCheckOptions options;
  options.channels = 2;
  options.bytes = 2;
  return options;
}

// 48 kHz stereo 16-bit, 100 frames (400 bytes) of buffer.
struct Buffer {
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(400, 0xEE);
  CyclicBuffer View() { return {bytes.data(), 400, 4, 48'000}; }
};

TEST(PositionUnwrapper, PicksTheLapTheClockPredicts) {
  Buffer b;
  struct Case {
    const char* what;
    std::uint32_t offset;  // bytes
    std::int64_t at;       // ticks since RUN
    std::uint64_t frames;
  };
  // 100 frames are 2.083 ms at 48 kHz.
  const Case cases[] = {
      {"within the first lap", 200, 10'000, 50},
      {"one byte short of the last frame: not moved", 199, 10'100, 50},
      {"on to the next lap", 40, 22'500, 110},
      {"two laps slept through", 80, 66'000, 320},
      {"a reading exactly a lap on, time says so", 80, 86'834, 420},
      // A device catching up: 70 frames in 10 frames' time, not 30 frames back.
      {"a burst of more than half a lap, sooner than the clock says", 360, 86'834 + Ticks(10), 490},
      {"then a byte short of it: not moved", 359, 86'834 + Ticks(11), 490},
  };
  PositionUnwrapper unwrap(b.View());
  unwrap.Start(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(unwrap.Frames(c.offset, c.at), c.frames);
  }
}

TEST(RenderCursor, KeepsTheSignalAheadAndSilenceBehindTheHorizon) {
  Buffer b;
  const TagLayout layout{2, 2};
  RenderCursor render(b.View(), layout, 50);  // two packets: the horizon is 25 frames short of a lap
  render.Preroll();
  render.Start(0);
  EXPECT_EQ(render.Written(), 75u);
  // Frame 0 is tagged frame 0; frames 75..99 silent.
  EXPECT_EQ(sim::streaming::ReadSample(&b.bytes[0], 2), sim::streaming::TaggedSample(layout, 0, 0));
  EXPECT_EQ(sim::streaming::ReadSample(&b.bytes[75 * 4], 2), 0u);
  // Half a lap later the horizon moves on by as much; frame 100 lands in slot 0.
  render.Pass(50 * 4 - 1, Ticks(50));
  EXPECT_EQ(render.Written(), 124u);
  EXPECT_EQ(sim::streaming::ReadSample(&b.bytes[0], 2), sim::streaming::TaggedSample(layout, 0, 100));
  EXPECT_EQ(render.LatePasses(), 0u);
  EXPECT_TRUE(sim::streaming::CheckTaggedFrames(render.Played(), Stereo16()).Intact());
}

TEST(RenderCursor, ALateEngineLeavesAGapAndResumesInTime) {
  Buffer b;
  const TagLayout layout{2, 2};
  RenderCursor render(b.View(), layout, 50);
  render.Preroll();
  render.Start(0);
  // 230 frames later: frames 75..229 were never written.
  render.Pass(30 * 4 - 1, Ticks(230) + 1);
  EXPECT_EQ(render.LatePasses(), 1u);
  EXPECT_EQ(render.SkippedFrames(), 229u - 75u);
  // What the listener heard of the buffer: the signal, a gap, the signal again in time.
  sim::streaming::TagCheckOptions options = Stereo16();
  options.slackFrames = 1;
  const auto report = sim::streaming::CheckTaggedFrames(render.Played(), options);
  EXPECT_TRUE(report.Intact()) << report.Text();
  EXPECT_EQ(report.gapCount, 1u);
  // The slot the driver reads next holds silence or the signal in time, never an older lap.
  for (std::uint32_t slot = 0; slot < 100; ++slot) {
    const std::uint32_t sample = sim::streaming::ReadSample(&b.bytes[slot * 4], 2);
    if (sample == 0) continue;
    const std::uint64_t frame = 229 + ((slot + 100 - 29) % 100);
    EXPECT_EQ(sample, sim::streaming::TaggedSample(layout, 0, frame)) << "slot " << slot;
  }
}

TEST(CaptureCursor, ReadsBehindTheRecordPositionAndFillsOverrunsWithSilence) {
  Buffer b;
  const TagLayout layout{2, 2};
  sim::streaming::WriteTaggedFrames(b.bytes, 2, 2, 0, 100);
  CaptureCursor capture(b.View());
  capture.Start(0);
  // The record position reported inside the frame being recorded: whole frames behind it are read.
  capture.Pass(40 * 4 + 3, Ticks(40));
  EXPECT_EQ(capture.Recorded().size(), 40u * 4);
  EXPECT_EQ(capture.OverrunPasses(), 0u);
  EXPECT_TRUE(capture.ClockLapGuesses().empty());
  // 250 frames on, the offset 50 frames on: the clock says two laps more went by, so only the 50 frames
  // the offset moved over are surely new; the rest (overwritten, or as far as the engine can tell never
  // written) is lost.
  sim::streaming::WriteTaggedFrames(b.bytes, 2, 2, 200, 100);
  capture.Pass(90 * 4 + 3, Ticks(290) + 1);
  EXPECT_EQ(capture.RecordFrames(), 290u);
  EXPECT_EQ(capture.OverrunPasses(), 1u);
  EXPECT_EQ(capture.LostFrames(), 290u - 50u - 40u);
  EXPECT_EQ(capture.Recorded().size(), 290u * 4);
  // The two laps came from the clock, not the offset: where their silence ends is kept, for a check of the
  // recording to know that the frames after it are those laps older should the laps not have gone by.
  ASSERT_EQ(capture.ClockLapGuesses().size(), 1u);
  EXPECT_EQ(capture.ClockLapGuesses()[0].at, 40u + 200u);
  EXPECT_EQ(capture.ClockLapGuesses()[0].laps, 2u);
  // The newest frame read is the one recorded last; the lost ones are silence.
  EXPECT_EQ(sim::streaming::ReadSample(&capture.Recorded()[289 * 4], 2), sim::streaming::TaggedSample(layout, 0, 289));
  EXPECT_EQ(sim::streaming::ReadSample(&capture.Recorded()[100 * 4], 2), 0u);
}

// The driver records nothing for two and a half laps (its offset stands still) while the engine sleeps
// too: when both resume, the buffer's other slots still hold the lap from before. Only the frames the
// offset moved over are read; the old lap is never heard as new.
TEST(CaptureCursor, LapsOnlyTheClockAccountsForAreSilenceNeverTheOldLap) {
  Buffer b;
  sim::streaming::WriteTaggedFrames(b.bytes, 2, 2, 0, 100);
  CaptureCursor capture(b.View());
  capture.Start(0);
  capture.Pass(40 * 4, Ticks(40));
  // Recording resumes: ten new frames in the slots after the offset, stamped as the frames they are.
  std::vector<std::uint8_t> fresh(10 * 4);
  sim::streaming::WriteTaggedFrames(fresh, 2, 2, 240, 10);
  std::copy(fresh.begin(), fresh.end(), b.bytes.begin() + 40 * 4);
  capture.Pass(50 * 4, Ticks(300) + 1);
  EXPECT_EQ(capture.RecordFrames(), 250u);
  EXPECT_EQ(capture.LostFrames(), 200u);
  const auto report = sim::streaming::CheckTaggedFrames(capture.Recorded(), Stereo16());
  EXPECT_TRUE(report.Intact()) << report.Text();
  EXPECT_EQ(report.gapCount, 1u) << report.Text();
  EXPECT_EQ(report.inOrder, 50u) << report.Text();
}

}  // namespace
}  // namespace sim::hosts
