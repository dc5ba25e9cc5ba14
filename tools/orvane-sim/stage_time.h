// How a streaming stage lets time pass: in real time by default, on a manual clock a test moves instead.
#pragma once

#include <functional>

namespace orvane_sim {

// `run` makes a call that may wait for the device, `tick` lets a millisecond pass.
struct StageTime {
  std::function<void(const std::function<void()>&)> run;
  std::function<void()> tick;
};
// Both in real time (the machine clock's, under --machine-clock).
StageTime RealTime();

}  // namespace orvane_sim
