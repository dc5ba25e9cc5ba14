// --machine-clock: the machine's clock moves by simulated time instead of wall time. A pump thread holds
// the clock in manual mode and moves it only while the machine is quiescent (every kernel-visible thread
// blocked in a wait, no DPC pending), straight to the next timer or time-out due; so a starved host slows
// the run down but cannot open gaps in a stream, and the table of devices gives the same answer on any
// machine. Without it the clock is real time, as a user's run is.
#pragma once

#include <cstdint>
#include <memory>

namespace orvane_sim {

class MachineClock {
 public:
  explicit MachineClock(bool simulated);
  ~MachineClock();
  MachineClock(const MachineClock&) = delete;
  MachineClock& operator=(const MachineClock&) = delete;

  struct Counts {
    std::uint64_t advances = 0;  // moves made on quiescence
    std::uint64_t nudges = 0;    // small moves made because a thread spun on the clock outside any wait
  };
  Counts Stop();  // stops the pump; the clock then runs in real time from where it stood

 private:
  struct Pump;
  std::unique_ptr<Pump> pump_;
};

// Lets `seconds` of machine time pass for the calling stage: a kernel wait, so under the machine clock
// the pump sees the stage waiting and moves time on; in real time it is a sleep.
void Pause(double seconds);
// The machine's time in seconds since boot.
double MachineSeconds();
// True while the machine runs on simulated time: nothing in it can fall behind by scheduling.
bool OnMachineClock();

}  // namespace orvane_sim
