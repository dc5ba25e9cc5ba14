/*
 * Turns a break in a recorded, tagged stream into text lines for a report. First comes a header
 * with the break's position and the due and found frame numbers. Then each recorded frame near the
 * break is shown as silence, its tag or "no tag". Next come the capture passes around the break
 * and the render passes around the due and found frames, all timed from the first capture pass.
 * The loopback evidence and the scene's counters close the dump.
 */
#include "tools/orvane-sim/break_dump.h"

#include <algorithm>
#include <cstdio>

#include "sim/devices/streaming/sample_tags.h"

namespace orvane_sim {

namespace {

constexpr std::uint64_t kFramesAround = 6;
constexpr size_t kPassesAround = 4;

// Times are divided by 1e4 to give milliseconds, so a gap of 25000 prints as 2.500. "began" is how
// long before `now` the pass started, and "done" is how long after it finished. Text past 255
// characters is cut off by snprintf.
std::string PassText(const char* name, size_t index, const sim::hosts::CursorPass& p, std::int64_t start) {
  char text[256];
  std::snprintf(text, sizeof text,
                "%s pass %zu at %.3f ms (began -%.3f, done +%.3f): offset %u, position %llu (%llu clock laps); "
                "frames before %llu, silent %llu, moved %llu",
                name, index, (p.now - start) / 1e4, (p.now - p.beganAt) / 1e4, (p.doneAt - p.now) / 1e4, p.offset,
                static_cast<unsigned long long>(p.position), static_cast<unsigned long long>(p.clockLaps),
                static_cast<unsigned long long>(p.from), static_cast<unsigned long long>(p.silent),
                static_cast<unsigned long long>(p.moved));
  return text;
}

// The passes whose share of frames lies nearest `frame`, by their `from`.
void AddPasses(std::vector<std::string>& lines, const char* name, std::span<const sim::hosts::CursorPass> passes,
               std::uint64_t frame, std::int64_t start) {
  if (passes.empty()) return;
  size_t hit = 0;
  while (hit + 1 < passes.size() && passes[hit + 1].from <= frame) ++hit;
  const size_t first = hit > kPassesAround ? hit - kPassesAround : 0;
  const size_t last = std::min(passes.size(), hit + kPassesAround + 1);
  for (size_t i = first; i < last; ++i) lines.push_back(PassText(name, i, passes[i], start));
}

}  // namespace

std::vector<std::string> BreakDump(const BreakScene& scene) {
  std::vector<std::string> lines;
  const sim::streaming::TagCheckOptions& o = scene.options;
  const size_t frameBytes = static_cast<size_t>(o.channels) * o.bytes;
  // A tag layout with zero channels or bytes falls back to the stream's own.
  const sim::streaming::TagLayout tags = {o.tags.channels != 0 ? o.tags.channels : o.channels,
                                          o.tags.bytes != 0 ? o.tags.bytes : o.bytes};
  // With a zero frame size the count is 0 and no recorded frame is shown.
  const std::uint64_t frames = frameBytes != 0 ? scene.recorded.size() / frameBytes : 0;
  lines.push_back("break at recorded frame " + std::to_string(scene.at) + " of " + std::to_string(frames) +
                  ": frame " + std::to_string(scene.due) + " due, frame " + std::to_string(scene.found) + " found");
  std::uint64_t near = 0;
  // The window runs six frames either side of the break, clipped at frame 0 and at the recording's
  // end, so it shows at most 13 lines.
  const std::uint64_t from = scene.at > kFramesAround ? scene.at - kFramesAround : 0;
  for (std::uint64_t f = from; f < frames && f <= scene.at + kFramesAround; ++f) {
    std::vector<std::uint32_t> samples(o.channels);
    bool silent = true;
    for (unsigned c = 0; c < o.channels; ++c) {
      samples[c] = sim::streaming::ReadSample(&scene.recorded[f * frameBytes + c * o.bytes], o.bytes);
      silent = silent && samples[c] == 0;
    }
    std::string text = "  recorded " + std::to_string(f) + ": ";
    if (silent) {
      text += "silence";
    } else if (const auto tag = sim::streaming::TaggedFrame(tags, samples, o.bytes, near)) {
      near = *tag;
      text += "frame " + std::to_string(*tag);
    } else {
      text += "no tag";
    }
    lines.push_back(text + (f == scene.at ? "   <- break" : ""));
  }
  // Render passes are timed from this start as well, so both lists share one time base; without
  // capture passes the base is 0.
  const std::int64_t start = !scene.capture.empty() ? scene.capture.front().now : 0;
  AddPasses(lines, "capture", scene.capture, scene.at, start);
  // The render passes that wrote the frame due and the one found (the signal's frame F is written as F).
  if (!scene.render.empty()) {
    lines.push_back("render passes around the one that wrote frame " + std::to_string(scene.due) + ":");
    AddPasses(lines, "render", scene.render, scene.due, start);
    lines.push_back("render passes around the one that wrote frame " + std::to_string(scene.found) + ":");
    AddPasses(lines, "render", scene.render, scene.found, start);
  }
  const LoopbackEvidence& e = scene.evidence;
  std::string guesses;
  for (const auto& g : e.lapGuesses)
    guesses += (guesses.empty() ? "" : ", ") + std::to_string(g.laps) + " at " + std::to_string(g.at);
  lines.push_back("evidence: " + std::to_string(e.framesMissed) + " frames missed (" + e.missedCause +
                  "); lap " + std::to_string(e.lapFrames) + "; lap guesses: " + (guesses.empty() ? "none" : guesses));
  for (const std::string& c : scene.counters) lines.push_back("counter: " + c);
  return lines;
}

}  // namespace orvane_sim
