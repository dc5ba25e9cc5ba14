// The main job's streaming run: with the driver started on the looped-back device, both directions are
// opened at the device's rate as a Windows stream opens them, the engine runs a few seconds, and the report
// tells what crossed the bus each way, how often a pipe was reset, the device rate the driver learned
// against the device's real offset, and whether every captured byte is the rendered one.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/km/io.h"
#include "sim/devices/streaming/bulk_stream.h"

namespace orvane_sim {

// The device clock's offset from the host's in the main job, as a real crystal might be off.
inline constexpr double kDevicePpm = 100.0;
inline constexpr double kStreamSeconds = 3.0;
// The Windows-audio margin the main job's device gets in its device key: the simulated machine's threads
// share the host with everything else, so its DPCs can come milliseconds late, which the default 4 ms
// does not cover; the tests use the same margin.
inline constexpr ULONG kWindowsMarginMs = 40;

struct StreamReport {
  bool ok = false;
  std::vector<std::pair<std::string, std::string>> lines;  // label, text
};

// Before the device is plugged: its device key gets the main job's Windows-audio margin.
void PrepareStreamingDevice(platform::usb::UsbDeviceModel& device);
StreamReport RunStreaming(PDEVICE_OBJECT pdo, sim::streaming::BulkStreamDevice& device);

}  // namespace orvane_sim
