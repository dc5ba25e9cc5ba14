// The main job's control-panel stage (--panel): the package installed as its installer installs it, a bulk
// device plugged as the first function of a composite device and an isochronous device, an ASIO host on
// "ORVANE ASIO Device" holding the isochronous one, and a user who opens the panel from its Control Panel
// entry, starts a second copy, shows the other device, changes its mode, then changes the rate (the device
// takes its time, the user clicks meanwhile) and the buffer size of the active one, and lets the host
// leave with a DSD rate stored. Each step prints the stored settings, the requests each device got and what
// the ASIO driver did.
#pragma once

#include <functional>
#include <string>

#include "sim/machine/machine.h"

namespace orvane_sim {

struct PanelRunReport {
  std::string failure;  // the first reason the stage failed; empty when it did not
  std::string note;     // said in the verdict when nothing failed
};

// Prints as it goes through `line` (label, text). `screenshot`: where the dialog's first picture goes (PNG);
// empty: none. The machine must be booted and have nothing installed.
PanelRunReport RunPanelStage(sim::machine::Machine& machine, const std::string& screenshot,
                             const std::function<void(const char*, const std::string&)>& line);

}  // namespace orvane_sim
