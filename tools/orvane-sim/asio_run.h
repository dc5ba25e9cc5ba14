// The main job's ASIO stage: the package's ASIO drivers registered as the installation registers them (the
// unified driver beside each device-specific one), the device list the device-information library builds
// (a "devices:" line), and an ASIO host streaming through "ORVANE ASIO Device" in real time: the driver the
// unified one loaded, channels, buffer size, reported latencies beside the measured round trip, buffer
// switches against the nominal period, late switches, and the looped-back data (gaps are glitches, wrong
// data fails); on a device without inputs, what the device played of the host's outputs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "sim/devices/streaming/sample_tags.h"
#include "tools/orvane-sim/gap_cause.h"
#include "tools/orvane-sim/played_check.h"

namespace orvane_sim {

struct AsioStageReport {
  bool ok = false;
  std::string failure;
  std::vector<std::string> glitches;
  std::vector<std::pair<std::string, std::string>> lines;
};

// An ASIO driver library of the package and the name it registers under.
struct AsioDriverLibrary {
  std::string path;
  std::string name;
};
// The libraries this build installs: the bulk device's driver and the unified one. Another device-specific
// driver joins by adding its library here.
std::vector<AsioDriverLibrary> PackageAsioDrivers();

// Registers every library (DllRegisterServer); a line per library, and the failure when one refused.
AsioStageReport RegisterAsioDrivers(const std::vector<AsioDriverLibrary>& libraries);
// The "devices:" lines: every device both kernel drivers' services list, with its protocol, private-channel
// path, rate range and DSD capability.
std::vector<std::string> DeviceListLines();
// What a device without inputs plays, for the stage to check against the host's outputs: `record` starts
// keeping it, `take` hands over what was kept since, in the device's frame layout.
struct DevicePlayed {
  std::vector<std::uint8_t> bytes;
  PlayedLayout layout;
};
struct PlayedOutputs {
  std::function<void()> record;
  std::function<DevicePlayed()> take;
};


// An ASIO host in a process of its own streams through the unified driver for `seconds` of real time.
// Halfway, a second host in another process must be refused, and so must a Windows pin (`windowsPin`
// tries one: what happened, and whether it was refused). Then a host killed mid-stream must leave the
// device to the next host, which opens and streams. A device without outputs sends its own tagged frames
// of `deviceTags` (empty: unknown), which its inputs must carry in order. A device without inputs has what
// it played checked through `played` (unless empty), else says its outputs went unchecked. `device`
// (unless empty) tallies the device model's counts: its capture transfers, so that a switch waiting on one
// is not called late, and what fell behind, named as the cause of a gap.
AsioStageReport RunAsioHostStage(double seconds,
                                 const std::function<std::pair<std::string, bool>()>& windowsPin = {},
                                 const sim::streaming::TagLayout& deviceTags = {},
                                 const PlayedOutputs& played = {},
                                 const std::function<DeviceTally()>& device = {});
// The same on an isochronous device at `fromRate`; halfway, the panel sets another rate the device offers
// as it does (the device through its channel, the stored setting, the settings event). The driver must ask
// for a reset, and the host reloads and streams `seconds` more at the new rate. `device` as above.
AsioStageReport RunIsoAsioHostStage(double seconds, std::uint32_t fromRate,
                                    const std::function<DeviceTally()>& device = {});

}  // namespace orvane_sim
