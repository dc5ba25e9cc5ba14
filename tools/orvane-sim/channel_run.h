// The main job's ASIO-channel stage: the bulk ASIO driver's view of the device through the Win32 calls.
// The channel path comes from SetupAPI as the driver's device list builds it; the stage reads the formats
// and rate range and the device string, then streams duplex at 48 kHz with 256-frame buffers for a set
// time: READs and WRITEs done, the transfer counter against the device's IN transfers, the round trip of
// tagged frames through the device's loopback in frames against the driver's margin, and the data whole.
// A reservation tried while Windows audio plays must be refused as busy.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "sim/devices/streaming/bulk_stream.h"

namespace orvane_sim {

struct ChannelReport {
  bool ok = false;
  std::string failure;
  std::vector<std::pair<std::string, std::string>> lines;
};

// Tries a reservation on the channel (while Windows audio plays): a line for the report, and whether it was
// refused as busy.
std::pair<std::string, bool> TryReserveWhileWindowsPlays();

ChannelReport RunAsioChannel(sim::streaming::BulkStreamDevice& device, double seconds);

}  // namespace orvane_sim
