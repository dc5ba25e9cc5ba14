// The main job's ASIO-channel stage: the bulk ASIO driver's view of the device through the Win32 calls.
// The channel path comes from SetupAPI as the driver's device list builds it; the stage reads the formats
// and rate range and the device string, then streams duplex at 48 kHz with 256-frame buffers for a set
// time: READs and WRITEs done, the transfer counter against the device's IN transfers and, on a device
// with both directions, the round trip of tagged frames through its loopback in frames against the
// driver's margin and whether they came back whole (gaps are glitches: the stage runs in real time).
// A reservation tried while Windows audio plays must be refused as busy.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "sim/devices/streaming/bulk_stream.h"
#include "tools/orvane-sim/stage_time.h"

namespace orvane_sim {

struct ChannelReport {
  bool ok = false;
  std::string failure;
  std::vector<std::string> glitches;  // gaps in the looped-back data; they do not fail the run
  std::vector<std::pair<std::string, std::string>> lines;
  ULONG rate = 0;  // the rate the stage picked from what the device offers; 0: none
};

// Tries a reservation on the channel (while Windows audio plays): a line for the report, and whether it was
// refused as busy.
std::pair<std::string, bool> TryReserveWhileWindowsPlays();

// `time`: how the stage waits, in real time unless a test moves a manual clock.
ChannelReport RunAsioChannel(sim::streaming::BulkStreamDevice& device, double seconds,
                             const StageTime& time = RealTime());

}  // namespace orvane_sim
