// What an ASIO host's gap of silence is put down to: its own late switches and what the device model
// counted during the session, a loopback between two clocks first; counts from before the session are no
// cause.
#include "tools/orvane-sim/gap_cause.h"

#include <gtest/gtest.h>

namespace {

using orvane_sim::DeviceTally;

// Counts a session starts from: trouble before it that must not be named.
DeviceTally Before() {
  DeviceTally t;
  t.pacing.stalls = 2;
  t.pacing.totalStall = 50 * 10'000;
  t.render.lostFrames = 96;
  t.capture.lostFrames = 48;
  return t;
}

TEST(HostGapCause, NamesOnlyWhatFellBehindDuringTheSession) {
  DeviceTally stalled = Before();
  stalled.pacing.stalls += 1;
  stalled.pacing.totalStall += 12 * 10'000;
  DeviceTally underrun = Before();
  underrun.render.lostFrames += 578;
  DeviceTally dry = Before();
  dry.render.underruns = 3;
  DeviceTally overrun = Before();
  overrun.capture.lostFrames += 256;
  // Capture on a clock of its own: the frames its loopback held idle or passed by name the gap first.
  DeviceTally held = dry;
  held.capture.loopHeld = 1;
  held.captureClockApart = 100;
  DeviceTally passed = Before();
  passed.capture.loopHeld = 2;
  passed.capture.loopPassed = 3;
  passed.captureClockApart = -50;
  DeviceTally lateBus = Before();
  lateBus.render.lateCompletions = 1;
  lateBus.render.lateTicks = 50 * 10'000;
  lateBus.capture.lateCompletions = 2;
  lateBus.capture.lateTicks = 40 * 10'000;
  const struct {
    const char* what;
    std::uint64_t late;
    double latestMs;
    DeviceTally to;
    const char* cause;
  } cases[] = {
      {"nothing new", 0, 0, Before(), ""},
      {"one late switch", 1, 12.34, Before(), "the host switched late 1 time, up to 12.3 ms past the period"},
      {"the device model behind", 0, 0, stalled, "the device model fell behind real time by 12 ms"},
      {"an underrun at the device", 0, 0, underrun, "render data came late, the device played 578 idle frames"},
      {"the device's FIFO ran dry", 0, 0, dry, "the device's render FIFO ran dry 3 times"},
      {"captured frames lost", 0, 0, overrun, "the host fetched 256 captured frames too late"},
      {"capture's clock ahead of render's", 0, 0, held,
       "the device's capture clock runs 100 ppm from its render clock: its loop between them held 1 idle "
       "frame; the device's render FIFO ran dry 3 times"},
      {"capture's clock behind render's", 0, 0, passed,
       "the device's capture clock runs 50 ppm from its render clock: its loop between them held 2 idle "
       "frames and passed 3 render frames by"},
      {"transfers the bus completed late", 0, 0, lateBus,
       "the bus completed 1 render transfer too late, by 50 ms in all; "
       "the bus completed 2 capture transfers too late, by 40 ms in all"},
      {"late switches and the model behind", 3, 40.0, stalled,
       "the host switched late 3 times, up to 40.0 ms past the period; "
       "the device model fell behind real time by 12 ms"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(orvane_sim::HostGapCause(c.late, c.latestMs, Before(), c.to), c.cause) << c.what;
}

}  // namespace
