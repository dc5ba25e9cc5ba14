#include "tools/orvane-sim/gap_cause.h"

#include <vector>

namespace orvane_sim {

std::string GapCause(const sim::streaming::PacingStats& pacing, const sim::streaming::EndpointStats& render,
                     const sim::streaming::EndpointStats& capture) {
  std::vector<std::string> causes;
  if (pacing.stalls != 0)
    causes.push_back("the device model fell behind real time by " +
                     std::to_string(pacing.totalStall / 10'000) + " ms");
  if (render.lostFrames != 0)
    causes.push_back("render data came late, the device played " + std::to_string(render.lostFrames) +
                     " idle frames");
  if (capture.lostFrames != 0)
    causes.push_back("the host fetched " + std::to_string(capture.lostFrames) + " captured frames too late");
  std::string text;
  for (const std::string& cause : causes) text += (text.empty() ? "" : "; ") + cause;
  return text;
}

}  // namespace orvane_sim
