// The run's loopback checks: gaps of silence after which the data goes on in order, and jumps ahead the
// frames the host missed explain, are glitches; data going back, repeated, or jumping further is wrong.
// The private channel's check also takes a jump ahead as a loss when the data stays no further ahead than
// its place in the stream's time (silence handed out before it paid for it), and goes past any number of
// glitches.
#include <gtest/gtest.h>

#include <vector>

#include "sim/devices/streaming/sample_tags.h"
#include "tools/orvane-sim/loopback_check.h"
#include "tools/orvane-sim/ring_loss_check.h"

namespace {

constexpr unsigned kChannels = 2;
constexpr unsigned kBytes = 2;

// A run of tagged frames starting at a writer's index, or of silence.
struct Piece {
  bool silent;
  std::uint64_t first;  // writer's index of the first tagged frame
  size_t frames;
};

std::vector<std::uint8_t> Frames(const std::vector<Piece>& pieces) {
  std::vector<std::uint8_t> bytes;
  for (const Piece& p : pieces) {
    const size_t at = bytes.size();
    bytes.resize(at + p.frames * kChannels * kBytes, 0);
    if (!p.silent)
      sim::streaming::WriteTaggedFrames(std::span(bytes).subspan(at), kChannels, kBytes, p.first, p.frames);
  }
  return bytes;
}

struct Case {
  const char* what;
  std::vector<Piece> pieces;
  std::uint64_t missed;
  bool wrong;
  size_t glitches;  // lines naming them
  std::uint64_t inOrder;
};

// Runs one of the checks over the case's pieces and expects what the case says.
template <class Check>
void ExpectCase(const Case& c, Check check) {
  sim::streaming::TagCheckOptions options;
  options.channels = kChannels;
  options.bytes = kBytes;
  const std::vector<std::uint8_t> bytes = Frames(c.pieces);
  const orvane_sim::LoopbackCheck result = check(bytes, options, c.missed);
  EXPECT_EQ(result.last.fault != sim::streaming::TagFault::kNone, c.wrong) << c.what << ": " << result.Text();
  EXPECT_EQ(result.glitches.size(), c.glitches) << c.what;
  EXPECT_EQ(result.inOrder, c.inOrder) << c.what;
  EXPECT_EQ(result.first.firstTagged, 0u) << c.what;
}

TEST(LoopbackCheck, GlitchesAreGonePastAndWrongDataStops) {
  const Case cases[] = {
      {"whole", {{false, 0, 300}}, 0, false, 0, 300},
      {"a pause: the very next frame after the silence", {{false, 0, 100}, {true, 0, 50}, {false, 100, 100}}, 0,
       false, 1, 200},
      {"a gap with frames skipped", {{false, 0, 100}, {true, 0, 50}, {false, 120, 100}}, 0, false, 1, 200},
      {"two pauses", {{false, 0, 100}, {true, 0, 30}, {false, 100, 50}, {true, 0, 30}, {false, 150, 50}}, 0,
       false, 2, 200},
      {"a jump ahead the missed frames explain", {{false, 0, 100}, {false, 130, 100}}, 30, false, 1, 200},
      {"a jump ahead further than the missed frames", {{false, 0, 100}, {false, 130, 100}}, 10, true, 0, 100},
      {"two jumps the missed frames explain together", {{false, 0, 100}, {false, 110, 100}, {false, 230, 50}}, 30,
       false, 2, 250},
      {"two jumps more than the missed frames together", {{false, 0, 100}, {false, 120, 100}, {false, 240, 50}}, 30,
       true, 1, 200},
      {"a jump ahead with nothing missed", {{false, 0, 100}, {false, 101, 100}}, 0, true, 0, 100},
      {"data going back after silence", {{false, 0, 100}, {true, 0, 10}, {false, 50, 100}}, 1000, true, 0, 100},
      {"data repeated without silence", {{false, 0, 100}, {false, 90, 100}}, 1000, true, 0, 100},
  };
  for (const Case& c : cases)
    ExpectCase(c, [](std::span<const std::uint8_t> bytes, const sim::streaming::TagCheckOptions& options,
                     std::uint64_t missed) { return orvane_sim::CheckLoopback(bytes, options, missed); });
}

// `lost` frames paid for by silence ahead of their place, after frame `at`: silence, the frames after it,
// then the jump back to time.
std::vector<Piece> RingLoss(std::uint64_t at, std::uint64_t lost, size_t held, size_t after) {
  return {{true, 0, lost}, {false, at, held}, {false, at + held + lost, after}};
}

std::vector<Piece> Join(std::vector<std::vector<Piece>> parts) {
  std::vector<Piece> all;
  for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(RingLossCheck, LossesPaidForAreGlitchesAndDataAheadOfTimeIsWrong) {
  std::vector<Piece> manyPauses;
  for (std::uint64_t i = 0; i < 20; ++i) {
    manyPauses.push_back({false, i * 10, 10});
    manyPauses.push_back({true, 0, 5});
  }
  manyPauses.push_back({false, 200, 10});
  const Case cases[] = {
      {"a ring's debt paid with silence before the frames it held",
       Join({{{false, 0, 100}}, RingLoss(100, 28, 50, 100)}), 0, false, 2, 250},
      {"the debt met again and again",
       Join({{{false, 0, 100}}, RingLoss(100, 128, 256, 10), RingLoss(494, 128, 256, 10), RingLoss(888, 128, 256, 50)}),
       0, false, 6, 100 + 3 * 256 + 70},
      {"a debt paid in part by silence, the rest by missed frames",
       Join({{{false, 0, 100}}, RingLoss(100, 28, 50, 0), {{false, 208, 50}}}), 30, false, 2, 200},
      {"missed frames first, then a ring's debt",
       Join({{{false, 0, 100}, {false, 130, 100}}, RingLoss(230, 10, 20, 30)}), 30, false, 3, 250},
      {"a jump further than the silence paid", Join({{{false, 0, 100}}, RingLoss(100, 28, 50, 0), {{false, 200, 50}}}),
       0, true, 1, 150},
      {"a jump ahead after a silence that skipped frames in time",
       {{false, 0, 100}, {true, 0, 20}, {false, 120, 30}, {false, 160, 50}}, 0, true, 0, 130},
      {"a jump ahead with no silence and nothing missed", {{false, 0, 100}, {false, 101, 100}}, 0, true, 0, 100},
      {"older frames again after silence", {{false, 0, 100}, {true, 0, 50}, {false, 60, 100}}, 1000, true, 0, 100},
      {"the frames after silence repeated without one", Join({RingLoss(0, 20, 50, 0), {{false, 40, 50}}}), 1000, true,
       0, 50},
      // Sixteen named, the rest counted on one line.
      {"more pauses than are named", manyPauses, 0, false, 17, 210},
  };
  for (const Case& c : cases) ExpectCase(c, orvane_sim::CheckRingLoopback);
}

}  // namespace

namespace {

// The same check with the run's evidence of frames lost: every jump is accounted for by recorded losses,
// lap guesses only explain data late by their laps right where their silence ends, and whatever is left
// unexplained is wrong data.
TEST(LoopbackCheck, EvidenceAccountsForEveryJump) {
  constexpr std::uint64_t kLap = 400;
  using Guess = orvane_sim::LoopbackEvidence::LapGuess;
  struct Case {
    const char* what;
    std::vector<Piece> pieces;
    std::uint64_t missed;
    std::vector<Guess> guesses;
    bool wrong;
    size_t glitches;
    std::uint64_t inOrder;
  };
  const Case cases[] = {
      {"in order", {{false, 0, 1000}}, 0, {}, false, 0, 1000},
      {"a gap, in time after it", {{false, 0, 500}, {true, 0, 60}, {false, 560, 100}}, 0, {}, false, 0, 600},
      {"a gap, the data late after it", {{false, 0, 500}, {true, 0, 60}, {false, 510, 100}}, 0, {}, false, 1, 600},
      {"a jump ahead after silence longer than the silence, explained",
       {{false, 0, 500}, {true, 0, 60}, {false, 700, 100}}, 140, {}, false, 1, 600},
      {"a jump ahead after silence longer than the silence, unexplained",
       {{false, 0, 500}, {true, 0, 60}, {false, 700, 100}}, 139, {}, true, 0, 500},
      {"a lap the capture buffer went past unseen", {{false, 0, 500}, {false, 500 + kLap, 100}}, kLap, {}, false, 1,
       600},
      {"a lap ahead with nothing recorded lost", {{false, 0, 500}, {false, 500 + kLap, 100}}, 0, {}, true, 0, 500},
      {"a lap late right after the silence of a guessed lap", {{false, 0, 500}, {true, 0, 60}, {false, 160, 500}}, 0,
       {{560, 1}}, false, 1, 1000},
      {"two laps late after a guess of two", {{false, 0, 900}, {true, 0, 60}, {false, 160, 500}}, 0, {{960, 2}},
       false, 1, 1400},
      {"a lap late where no lap was guessed", {{false, 0, 500}, {true, 0, 60}, {false, 160, 500}}, 1000, {{100, 1}},
       true, 0, 500},
      {"a guess of one lap does not explain two", {{false, 0, 900}, {true, 0, 60}, {false, 160, 500}}, 0, {{960, 1}},
       true, 0, 900},
      {"a guess explains one repeat only",
       {{false, 0, 500}, {true, 0, 60}, {false, 160, 500}, {true, 0, 60}, {false, 320, 100}}, 0, {{560, 1}}, true, 1,
       1000},
      {"a repeat without silence", {{false, 0, 500}, {false, 400, 100}}, 1000, {{500, 1}}, true, 0, 500},
      // The reader took fewer laps from its clock than went by: what it read next is whole laps newer.
      {"a lap early right after the silence of a guessed lap",
       {{false, 0, 500}, {true, 0, kLap}, {false, 500 + 2 * kLap, 500}}, 0, {{500 + kLap, 1}}, false, 1, 1000},
      {"two laps early after a guess of one", {{false, 0, 500}, {true, 0, kLap}, {false, 500 + 3 * kLap, 500}}, 0,
       {{500 + kLap, 1}}, false, 1, 1000},
      {"a lap early after a guess, the device's silence before the reader's",
       {{false, 0, 500}, {true, 0, 60 + kLap}, {false, 560 + 2 * kLap, 500}}, 0, {{560 + kLap, 1}}, false, 1, 1000},
      {"a lap early with no guess and too few frames lost",
       {{false, 0, 500}, {true, 0, kLap}, {false, 500 + 2 * kLap, 500}}, kLap - 1, {}, true, 0, 500},
      {"a lap early where the guess was elsewhere",
       {{false, 0, 500}, {true, 0, kLap}, {false, 500 + 2 * kLap, 500}}, 0, {{200, 1}}, true, 0, 500},
      {"early by half a lap after a guess",
       {{false, 0, 500}, {true, 0, kLap}, {false, 500 + kLap + kLap / 2, 500}}, 0, {{500 + kLap, 1}}, true, 0, 500},
      {"a guess explains one early lap only",
       {{false, 0, 500}, {true, 0, kLap}, {false, 500 + 2 * kLap, 500}, {true, 0, kLap},
        {false, 1000 + 4 * kLap, 100}},
       0, {{500 + kLap, 1}}, true, 1, 1000},
      {"data going back after silence", {{false, 0, 500}, {true, 0, 10}, {false, 300, 100}}, 1000, {}, true, 0, 500},
  };
  for (const Case& c : cases) {
    sim::streaming::TagCheckOptions options;
    options.channels = kChannels;
    options.bytes = kBytes;
    options.lapFrames = kLap;
    orvane_sim::LoopbackEvidence evidence;
    evidence.framesMissed = c.missed;
    evidence.missedCause = "lost";
    evidence.lapGuesses = c.guesses;
    evidence.lapFrames = kLap;
    const std::vector<std::uint8_t> bytes = Frames(c.pieces);
    const orvane_sim::LoopbackCheck check = orvane_sim::CheckLoopback(bytes, options, evidence);
    EXPECT_EQ(check.last.fault != sim::streaming::TagFault::kNone, c.wrong) << c.what << ": " << check.last.Text();
    EXPECT_EQ(check.glitches.size(), c.glitches) << c.what << ": " << check.Text();
    EXPECT_EQ(check.inOrder, c.inOrder) << c.what;
    // A lap explained by a guess says so, late or early.
    if (!c.guesses.empty() && !check.glitches.empty()) {
      EXPECT_NE(check.glitches[0].find("after silence for laps the reader took from its clock: "), std::string::npos)
          << c.what << ": " << check.glitches[0];
    }
  }
}

// Channels swapped or samples changed are wrong data whatever the evidence says.
TEST(LoopbackCheck, ChangedSamplesAreWrongWhateverWasLost) {
  std::vector<std::uint8_t> bytes = Frames({{false, 0, 300}});
  std::swap(bytes[200 * kChannels * kBytes], bytes[200 * kChannels * kBytes + kBytes]);
  std::swap(bytes[200 * kChannels * kBytes + 1], bytes[200 * kChannels * kBytes + kBytes + 1]);
  sim::streaming::TagCheckOptions options;
  options.channels = kChannels;
  options.bytes = kBytes;
  orvane_sim::LoopbackEvidence evidence;
  evidence.framesMissed = 100000;
  evidence.lapGuesses = {{200, 1}};
  evidence.lapFrames = 100;
  const orvane_sim::LoopbackCheck check = orvane_sim::CheckLoopback(bytes, options, evidence);
  EXPECT_EQ(check.last.fault, sim::streaming::TagFault::kSwappedChannel) << check.last.Text();
  EXPECT_EQ(check.lastFrom + check.last.at, 200u);
  EXPECT_EQ(check.inOrder, 200u);
}

}  // namespace

namespace {

// Channel frame numbers count 1 to 0x7FFF: after a silence the skip is taken nearest the silence, so a
// silence longer than half the numbers' lap does not make data that resumed in time look as if it went back.
TEST(LoopbackCheck, TagFollowsInTimeAcrossTheNumbersLap) {
  constexpr std::int32_t kLap = 0x7FFF;
  struct Case {
    const char* what;
    std::int32_t last, tag;
    std::uint64_t silence;
    bool follows;
  };
  const Case cases[] = {
      {"the next number", 100, 101, 0, true},
      {"the next number across the lap", kLap, 1, 0, true},
      {"a jump ahead without silence", 100, 105, 0, false},
      {"a repeat without silence", 100, 100, 0, false},
      {"back without silence", 100, 90, 0, false},
      {"in time after a short silence", 100, 151, 50, true},
      {"late after a short silence", 100, 101, 50, true},
      {"back after a short silence", 100, 90, 50, false},
      {"in time after a silence longer than half the lap", 31745, 26242, 27264, true},
      {"late after a silence longer than half the lap", 31745, 20000, 27264, true},
      {"in time after a silence of more than a lap", 500, 500 + 40000 - kLap + 1, 40000, true},
      {"back a little after a short silence, across the lap", 3, kLap - 2, 10, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(orvane_sim::TagFollows(c.last, c.tag, c.silence, kLap), c.follows) << c.what;
}

}  // namespace
