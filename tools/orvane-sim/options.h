// The command line of the main job.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/usb/device_model.h"
#include "sim/machine/machine.h"
#include "sim/devices/uac/file_model.h"

namespace orvane_sim {

struct Options {
  std::string stateDirectory;  // --state DIR
  bool freshState = false;     // --fresh
  ULONG osMajor = 10;          // --os MAJOR.MINOR
  ULONG osMinor = 0;
  // --speed; the built-in device runs at high speed, a device file at the speed its bcdUSB names.
  std::optional<platform::usb::UsbSpeed> speed;
  std::optional<USHORT> vendorId;  // --id VVVV:PPPP
  std::optional<USHORT> productId;
  std::string deviceFile;                  // --device FILE
  sim::uac::FileModelOptions deviceModel;  // --speed, --rates, --serial, --device-options FILE
  bool stream = true;                      // --no-stream skips the streaming stage
  std::optional<double> seconds;           // --seconds N: how long the stream runs
  std::string wavDirectory;                // --wav DIR: played.wav and recorded.wav go there
  // The options given that only a device the driver accepts has a use for (--rates, --seconds, --wav), in
  // order, so a declined device's report can name them as ignored.
  std::vector<std::string> streamOptions;
  std::string isoModel;                    // --iso NAME: a ready-made isochronous device plugged too
  bool midi = false;                       // --midi: a MIDI function instead of the audio device
  bool panel = false;                      // --panel: the control panel's stage instead of streaming
  std::string screenshot;                  // --screenshot FILE: with --panel, the dialog as a PNG
  bool trace = false;                      // --trace
  bool machineClock = false;               // --machine-clock: simulated time moves the machine
  bool coInstallers = true;                // --no-coinstaller: the packages register no co-installer
  bool help = false;                       // --help
};

// Parses argv; on failure returns nullopt and a one-line `error`.
std::optional<Options> ParseOptions(int argc, char** argv, std::string* error);

const char* HelpText();

// The machine the options describe: state folder, fresh state, OS version; verifier stops captured.
sim::machine::MachineOptions MachineOptionsFor(const Options& options);

}  // namespace orvane_sim
