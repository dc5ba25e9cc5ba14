// What led to a break in the Windows-audio data, for --trace: the frames around it as the recording holds
// them, the engine's passes over both positions near it, and the counters the check took its evidence
// from. Written to stderr only; the run's own lines stay as they are.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/devices/streaming/tag_checker.h"
#include "sim/hosts/engine_cursors.h"
#include "tools/orvane-sim/loopback_check.h"

namespace orvane_sim {

struct BreakScene {
  std::span<const std::uint8_t> recorded;     // the frames checked
  sim::streaming::TagCheckOptions options;    // how they were checked
  std::uint64_t at = 0;                       // the recorded frame of the break
  std::uint64_t due = 0;                      // the frame due there and the one found
  std::uint64_t found = 0;
  std::span<const sim::hosts::CursorPass> capture;  // the engine's capture passes
  std::span<const sim::hosts::CursorPass> render;   // and its render passes (may be empty)
  LoopbackEvidence evidence;
  std::vector<std::string> counters;          // "name: value" lines from the driver and the device model
};

// The dump's lines.
std::vector<std::string> BreakDump(const BreakScene& scene);

}  // namespace orvane_sim
