// The main job's streaming run: with the driver started, every direction the device has is opened at the
// device's rate as a Windows stream opens it, the engine runs for a set time, and the report tells what
// crossed the bus each way, how often a pipe was reset, the device rate the driver learned against the
// device's real offset, and whether the data arrived whole and in order: a device with both directions
// loops render back to capture, a render-only device keeps what it played, a capture-only one sends
// tagged frames.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/km/io.h"
#include "sim/devices/streaming/bulk_stream.h"

namespace orvane_sim {

// The device clock's offset from the host's in the main job, as a real crystal might be off.
inline constexpr double kDevicePpm = 100.0;
inline constexpr double kDefaultStreamSeconds = 3.0;
// The Windows-audio margin the main job's device gets in its device key: the simulated machine's threads
// share the host with everything else, so its DPCs can come milliseconds late, which the default 4 ms
// does not cover; the tests use the same margin.
inline constexpr ULONG kWindowsMarginMs = 40;

struct StreamReport {
  bool ok = false;
  std::string failure;                // why not, when !ok
  std::vector<std::string> glitches;  // gaps with their causes; they do not fail the run
  std::vector<std::pair<std::string, std::string>> lines;  // label, text
};

// Before the device is plugged, what the installation puts in its device key: the main job's
// Windows-audio margin and, unless 0, the rate the driver starts the device at.
void PrepareStreamingDevice(platform::usb::UsbDeviceModel& device, ULONG initialRate);
// `installedRate`: the rate the device key names (or the driver's default), which a device without a
// common clock is opened at.
StreamReport RunStreaming(PDEVICE_OBJECT pdo, sim::streaming::BulkStreamDevice& device, double seconds,
                          ULONG installedRate);

}  // namespace orvane_sim
