// The main job's stage for a device of the isochronous driver: the device streams isochronously (its
// clock off the host's, capture looping render back), the driver's start is reported, then Windows audio
// streams through the audio engine's client of the device's wave filter (format, buffer, packets each way,
// underruns and overruns, loopback data: a gap of silence is a glitch, data out of order or wrong a
// failure), then the private channel's duplex stage runs. The device is unplugged at the end and the
// driver must unload leaving nothing behind.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/devices/sim_usb_device.h"
#include "sim/machine/machine.h"

namespace orvane_sim {

struct IsoRunReport {
  std::string failure;                // why the stages failed, a line each; empty when none did
  bool served = false;                // the isochronous driver got the device
  std::string declined;               // why no driver got the device, when Windows rightly gives it none
  std::vector<std::string> glitches;  // gaps in the data; they do not fail the run
  std::vector<std::pair<std::string, std::string>> lines;  // label, text
};

// Plugs `device` (named `name` in the report) into the isochronous driver, which the machine must have
// installed; streams for `seconds` each stage unless `stream` is false; unplugs it.
// `print` (unless empty) gets each stage's lines as that stage ends, so a crash in a later stage loses
// none of them.
IsoRunReport RunIsoDevice(sim::machine::Machine& machine, std::shared_ptr<sim::devices::SimUsbDevice> device,
                          const std::string& name, bool stream, double seconds,
                          const std::function<void(const std::string&, const std::string&)>& print = {});

}  // namespace orvane_sim
