/*
 * Turns the device model's counters into a sentence giving the causes of a stream's silence.
 * DeviceCauses adds one clause per nonzero counter in a fixed order, and Join separates the
 * clauses with "; ", so counters that are all zero give an empty string. GapCause reports on the
 * counts of a whole stream. HostGapCause works on the difference between two DeviceTally snapshots
 * and puts the host's late switches first. IsoDeviceTally builds such a snapshot from an
 * isochronous device, sorting its endpoints into capture and render by the direction bit.
 */
#include "tools/orvane-sim/gap_cause.h"

#include <cstdio>
#include <vector>

namespace orvane_sim {

namespace {

std::string Join(const std::vector<std::string>& causes) {
  std::string text;
  for (const std::string& cause : causes) text += (text.empty() ? "" : "; ") + cause;
  return text;
}

// For example, Frames(1, "idle") gives "1 idle frame" and Frames(3, "render") gives "3 render
// frames".
std::string Frames(std::uint64_t n, const char* what) {
  return std::to_string(n) + " " + what + (n == 1 ? " frame" : " frames");
}

std::vector<std::string> DeviceCauses(const sim::streaming::PacingStats& pacing,
                                      const sim::streaming::EndpointStats& render,
                                      const sim::streaming::EndpointStats& capture, double clockApart = 0) {
  std::vector<std::string> causes;
  // First: the device's own two clocks leave a frame of silence, or skip one, whatever the host does.
  if (capture.loopHeld != 0 || capture.loopPassed != 0) {
    char apart[32];
    // The clock difference is printed as its magnitude rounded to whole ppm, with the sign
    // dropped.
    std::snprintf(apart, sizeof apart, "%.0f", clockApart < 0 ? -clockApart : clockApart);
    std::string loop;
    if (capture.loopHeld != 0) loop = "held " + Frames(capture.loopHeld, "idle");
    // When both counts are nonzero they share one clause, e.g. "held 2 idle frames and passed 1
    // render frame by".
    if (capture.loopPassed != 0)
      loop += (loop.empty() ? "passed " : " and passed ") + Frames(capture.loopPassed, "render") + " by";
    causes.push_back("the device's capture clock runs " + std::string(apart) +
                     " ppm from its render clock: its loop between them " + loop);
  }
  if (pacing.stalls != 0)
    causes.push_back("the device model fell behind real time by " +
                     std::to_string(pacing.totalStall / 10'000) + " ms");
  if (render.lostFrames != 0)
    causes.push_back("render data came late, the device played " + std::to_string(render.lostFrames) +
                     " idle frames");
  if (render.underruns != 0)
    causes.push_back("the device's render FIFO ran dry " + std::to_string(render.underruns) +
                     (render.underruns == 1 ? " time" : " times"));
  if (capture.lostFrames != 0)
    causes.push_back("the host fetched " + std::to_string(capture.lostFrames) + " captured frames too late");
  // Render and capture each get their own late-completion clause, render first.
  for (const auto* stats : {&render, &capture})
    if (stats->lateCompletions != 0)
      causes.push_back("the bus completed " + std::to_string(stats->lateCompletions) +
                       (stats == &render ? " render" : " capture") +
                       (stats->lateCompletions == 1 ? " transfer" : " transfers") + " too late, by " +
                       std::to_string(stats->lateTicks / 10'000) + " ms in all");
  return causes;
}

}  // namespace

std::string GapCause(const sim::streaming::PacingStats& pacing, const sim::streaming::EndpointStats& render,
                     const sim::streaming::EndpointStats& capture) {
  return Join(DeviceCauses(pacing, render, capture));
}

DeviceTally IsoDeviceTally(const sim::streaming::IsoStreamDevice& device) {
  DeviceTally tally;
  for (const auto& endpoint : device.Endpoints()) {
    const sim::streaming::EndpointStats stats = device.Stats(endpoint.endpoint);
    // Bit 7 of the endpoint address marks an IN endpoint, the device's capture. Its overruns count
    // as frames the host fetched too late, while OUT endpoints add only their underruns.
    if ((endpoint.endpoint & 0x80) != 0) {
      tally.capture.lostFrames += stats.overruns;
      tally.capture.loopHeld += stats.loopHeld;
      tally.capture.loopPassed += stats.loopPassed;
    } else {
      tally.render.underruns += stats.underruns;
    }
    // Late completions and their ticks go to the direction of the endpoint that had them.
    sim::streaming::EndpointStats& late = (endpoint.endpoint & 0x80) != 0 ? tally.capture : tally.render;
    late.lateCompletions += stats.lateCompletions;
    late.lateTicks += stats.lateTicks;
  }
  tally.captureClockApart = device.CaptureClockApart();
  return tally;
}

std::string HostGapCause(std::uint64_t late, double latestMs, const DeviceTally& from, const DeviceTally& to) {
  // Only what moved between the two tallies: a stall or a loss before the session is not its cause.
  sim::streaming::PacingStats pacing;
  // Every counter is taken as the value in to minus the value in from, so from must be the earlier
  // snapshot.
  pacing.stalls = to.pacing.stalls - from.pacing.stalls;
  pacing.totalStall = to.pacing.totalStall - from.pacing.totalStall;
  sim::streaming::EndpointStats render, capture;
  render.lostFrames = to.render.lostFrames - from.render.lostFrames;
  render.underruns = to.render.underruns - from.render.underruns;
  capture.lostFrames = to.capture.lostFrames - from.capture.lostFrames;
  render.lateCompletions = to.render.lateCompletions - from.render.lateCompletions;
  render.lateTicks = to.render.lateTicks - from.render.lateTicks;
  capture.lateCompletions = to.capture.lateCompletions - from.capture.lateCompletions;
  capture.lateTicks = to.capture.lateTicks - from.capture.lateTicks;
  capture.loopHeld = to.capture.loopHeld - from.capture.loopHeld;
  capture.loopPassed = to.capture.loopPassed - from.capture.loopPassed;
  std::vector<std::string> causes;
  // A late count of 0 adds no host clause, so when no counter moved either, the result is empty.
  if (late != 0) {
    char text[96];
    std::snprintf(text, sizeof text, "the host switched late %llu %s, up to %.1f ms past the period",
                  static_cast<unsigned long long>(late), late == 1 ? "time" : "times", latestMs);
    causes.push_back(text);
  }
  // The clock difference is taken from to alone rather than as a difference, since it is a rate
  // and not a count.
  for (std::string& cause : DeviceCauses(pacing, render, capture, to.captureClockApart))
    causes.push_back(std::move(cause));
  return Join(causes);
}

}  // namespace orvane_sim
