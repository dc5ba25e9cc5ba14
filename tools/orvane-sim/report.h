// Turns what the machine recorded (debugger output, the driver's trace points) into the few plain lines
// the main job prints. Only reads: nothing here decides what the driver does.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvane_sim {

// True when the debugger output holds `text` (e.g. "UsbAudio!DriverEntry").
bool DebuggerSaw(std::string_view text);

// The software-trace lines that start with `prefix`, in order.
std::vector<std::string> TraceLinesStartingWith(std::string_view prefix);

// The margin tables as the driver traced them after reading them, one line per table and rate class.
std::vector<std::string> MarginTableLines();

}  // namespace orvane_sim
