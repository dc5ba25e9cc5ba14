/*
 * Walks the recorded loopback bytes through the tag checker one piece at a time. When a piece
 * stops at a shift that a pause, a lap guess or recorded losses can explain, the check notes a
 * glitch and restarts at the faulting frame. Counts are summed across all pieces. CaptureEvidence
 * builds the evidence from a capture cursor, and TagFollows, IsPauseOrLoss and ShareText serve the
 * checker and the run's wording.
 */
#include "tools/orvane-sim/loopback_check.h"

#include <cstdio>

namespace orvane_sim {

namespace {
constexpr int kMaxGlitches = 16;
}  // namespace

std::string LoopbackCheck::Text() const {
  if (glitches.empty()) return last.Text();
  return std::to_string(inOrder) + " tagged frames in order past " + std::to_string(glitches.size()) +
         (glitches.size() == 1 ? " glitch" : " glitches") + "; last: " + last.Text();
}

LoopbackCheck CheckLoopback(std::span<const std::uint8_t> bytes, const sim::streaming::TagCheckOptions& options,
                            const LoopbackEvidence& evidence) {
  LoopbackCheck check;
  const size_t frameBytes = static_cast<size_t>(options.channels) * options.bytes;
  size_t from = 0;
  // These are the lost frames still free to explain a jump, and each loss taken spends some of
  // them. With 40 frames lost, two jumps of 30 can explain only the first.
  std::uint64_t unexplained = evidence.framesMissed;
  std::vector<bool> guessUsed(evidence.lapGuesses.size(), false);
  for (;;) {
    check.last = sim::streaming::CheckTaggedFrames(bytes.subspan(from), options);
    check.lastFrom = frameBytes != 0 ? from / frameBytes : 0;
    const auto& r = check.last;
    if (from == 0) check.first = r;
    check.inOrder += r.inOrder;
    check.gapFrames += r.gapFrames;
    check.gapCount += r.gapCount;
    // The loop stops at any other fault, at a shift on the piece's first frame (restarting there
    // would not move forward), when the frame size is zero, or after kMaxGlitches glitches.
    if (r.fault != sim::streaming::TagFault::kShift || frameBytes == 0 || r.at == 0 ||
        check.glitches.size() >= kMaxGlitches)
      break;
    const std::uint64_t jump =
        r.shift < 0 ? static_cast<std::uint64_t>(-r.shift) : static_cast<std::uint64_t>(r.shift);
    const std::uint64_t fault = from / frameBytes + r.at;
    const std::string at = " at frame " + std::to_string(fault);
    // A lap guess explains data off by whole laps right after the silence it put in: late by its laps
    // (the device had fallen behind the clock), or early (more laps had gone by than the clock told).
    size_t guess = evidence.lapGuesses.size();
    if (evidence.lapFrames != 0 && jump % evidence.lapFrames == 0)
      for (size_t i = 0; i < evidence.lapGuesses.size(); ++i) {
        const LoopbackEvidence::LapGuess& g = evidence.lapGuesses[i];
        // A guess fits when it is unused, lies at or before the fault, and is no further back than
        // the silence before the fault. Late data must be off by exactly the guess's laps, while
        // early data may be off by any number of laps. Each guess explains one jump at most, and
        // the last fitting guess wins.
        if (!guessUsed[i] && (r.shift < 0 || g.laps == jump / evidence.lapFrames) && g.at <= fault &&
            fault - g.at <= r.gapBefore)
          guess = i;
      }
    // The data resumed no sooner than the silence allows, so this is a pause. For example, 480
    // silent frames and a shift of 400 leave 80 frames skipped.
    if (r.shift > 0 && jump <= r.gapBefore) {
      const std::uint64_t skipped = r.gapBefore - jump;
      check.glitches.push_back(std::to_string(r.gapBefore) + " frames of silence" + at +
                               ", the data going on in order after them" +
                               (skipped != 0 ? ", " + std::to_string(skipped) + " frames skipped" : ""));
    } else if (guess < evidence.lapGuesses.size()) {
      guessUsed[guess] = true;
      check.glitches.push_back(
          "data " + std::to_string(jump) + (r.shift > 0 ? " frames late" : " frames early") + at +
          " after silence for laps the reader took from its clock: " +
          (r.shift > 0 ? "the device had fallen behind the clock and they had not gone by"
                       : "more laps had gone by than its clock told it, and it read too late for them"));
    } else if (r.shift < 0 && jump <= unexplained) {
      // Each lost frame explains one frame of jump only.
      unexplained -= jump;
      check.glitches.push_back(std::to_string(jump) + " frames dropped" + at + ": " + evidence.missedCause);
    } else {
      // The shift has no explanation, so the loop ends with it left in last, which callers take as
      // wrong data.
      break;
    }
    // The next piece is checked from the faulting frame onward.
    from += static_cast<size_t>(r.at) * frameBytes;
  }
  return check;
}

bool IsPauseOrLoss(const std::string& glitch) {
  return glitch.find(" frames of silence ") != std::string::npos || glitch.find(" frames lost at frame ") != std::string::npos;
}

std::string ShareText(std::uint64_t part, std::uint64_t whole, const char* unit) {
  // With no stream there is no share to give, so the text is empty rather than a division by zero.
  if (whole == 0) return {};
  char text[64];
  std::snprintf(text, sizeof text, " (%.1f%% of %llu %s)", 100.0 * static_cast<double>(part) / static_cast<double>(whole),
                static_cast<unsigned long long>(whole), unit);
  return text;
}

bool TagFollows(std::int32_t last, std::int32_t tag, std::uint64_t silentFrames, std::int32_t tagLap) {
  if (tagLap <= 0) return false;
  const std::int64_t lap = tagLap;
  const std::int64_t ahead = ((static_cast<std::int64_t>(tag) - last - 1) % lap + lap) % lap;  // in [0, lap)
  if (silentFrames == 0) return ahead == 0;
  // The count of frames skipped nearest the silence: ahead plus whole laps, within half a lap of it.
  const std::int64_t silence = static_cast<std::int64_t>(silentFrames);
  std::int64_t skipped = ahead + ((silence - ahead + lap / 2) / lap) * lap;
  // Integer division truncates toward zero, so a negative numerator leaves skipped one lap too
  // high. For example, last 10, tag 10, silence 1 and lap 100 make ahead 99 and skipped 99, and
  // this step brings it to -1: a repeat, so the tag does not follow.
  if (skipped > silence + lap / 2) skipped -= lap;
  return skipped >= 0;
}

LoopbackCheck CheckLoopback(std::span<const std::uint8_t> bytes, const sim::streaming::TagCheckOptions& options,
                            std::uint64_t framesMissed) {
  // With no lap guesses and a lap of zero, only pauses and the device's losses can explain a jump.
  return CheckLoopback(bytes, options, CaptureEvidence(framesMissed, nullptr, 0));
}

LoopbackEvidence CaptureEvidence(std::uint64_t deviceLost, const sim::hosts::CaptureCursor* cursor,
                                 std::uint64_t lapFrames) {
  LoopbackEvidence evidence;
  evidence.lapFrames = lapFrames;
  if (deviceLost != 0) {
    evidence.framesMissed = deviceLost;
    evidence.missedCause = "the host fetched " + std::to_string(deviceLost) + " captured frames too late";
  }
  if (cursor != nullptr)
    for (const sim::hosts::ClockLapGuess& g : cursor->ClockLapGuesses()) evidence.lapGuesses.push_back({g.at, g.laps});
  return evidence;
}

}  // namespace orvane_sim
