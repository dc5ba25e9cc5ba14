// The command line of the main job.
#pragma once

#include <optional>
#include <string>

#include "platform/usb/device_model.h"

namespace orvane_sim {

struct Options {
  std::string stateDirectory;  // --state DIR
  bool freshState = false;     // --fresh
  ULONG osMajor = 10;          // --os MAJOR.MINOR
  ULONG osMinor = 0;
  platform::usb::UsbSpeed speed = platform::usb::UsbSpeed::High;  // --speed
  std::optional<USHORT> vendorId;                                 // --id VVVV:PPPP
  std::optional<USHORT> productId;
  bool stream = true;  // --no-stream skips the streaming stage
  bool trace = false;  // --trace
  bool help = false;   // --help
};

// Parses argv; on failure returns nullopt and a one-line `error`.
std::optional<Options> ParseOptions(int argc, char** argv, std::string* error);

const char* HelpText();

}  // namespace orvane_sim
