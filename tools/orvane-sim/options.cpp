#include "tools/orvane-sim/options.h"

#include <cstdlib>
#include <string_view>
#include <vector>

#include "sim/devices/uac/iso_models.h"

namespace orvane_sim {

namespace {

struct SpeedName {
  std::string_view name;
  platform::usb::UsbSpeed speed;
};
constexpr SpeedName kSpeeds[] = {
    {"full", platform::usb::UsbSpeed::Full},
    {"high", platform::usb::UsbSpeed::High},
    {"super", platform::usb::UsbSpeed::Super},
};

struct OsName {
  std::string_view name;
  ULONG major;
  ULONG minor;
};
constexpr OsName kOsVersions[] = {{"6.1", 6, 1}, {"6.2", 6, 2}, {"6.3", 6, 3}, {"10.0", 10, 0}};

// A stream shorter than this barely starts; a longer one than this is surely a typing slip.
constexpr double kMinSeconds = 0.5;
constexpr double kMaxSeconds = 600.0;

bool ParseHex16(std::string_view text, USHORT* value) {
  if (text.empty() || text.size() > 4) return false;
  ULONG v = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return false;
    v = v * 16 + static_cast<ULONG>(digit);
  }
  *value = static_cast<USHORT>(v);
  return true;
}

}  // namespace

const char* HelpText() {
  static const std::string text = [] {
    std::string models;
    for (const auto& model : sim::uac::models::kIsoModels)
      models += std::string("                     ") + model.name + ": " + model.description + "\n";
    std::string bulkModels;
    for (const auto& model : sim::uac::models::kModels)
      bulkModels += std::string("                     ") + model.name + ".bin: " + model.description + "\n";
    return std::string("usage: orvane-sim [options]\n"
         "Boots the simulated Windows machine, installs the bulk USB audio driver, plugs a simulated bulk\n"
         "audio device, reports what the driver did with it, streams every direction the device has and\n"
         "checks the data, streams duplex through the driver's private ASIO channel as the bulk ASIO driver\n"
         "does (after trying to reserve it while Windows audio plays), then unplugs the device and unloads\n"
         "the driver. The last line is the verdict; the exit\n"
         "status follows it: 0 pass, 1 fail, 2 bad input.\n"
         "\n"
         "options:\n"
         "  --state DIR      keep the machine's registry in DIR/machine.reg between runs\n"
         "  --fresh          start from an empty registry (the state file is rewritten at the end)\n"
         "  --os VERSION     Windows version the machine reports: 6.1, 6.2, 6.3 or 10.0 (default 10.0)\n"
         "  --speed SPEED    bus speed of the device: full, high or super (default high; for a device\n"
         "                   file, the speed its bcdUSB names)\n"
         "  --id VVVV:PPPP   USB vendor and product id of the device, in hex (default 1209:7A70)\n"
         "  --device FILE    plug the device described by FILE instead: the raw descriptor bytes as Linux\n"
         "                   shows them in sysfs (the device descriptor, then its configuration\n"
         "                   descriptors); the report first shows what the driver's USB audio model\n"
         "                   makes of it (entities, streaming interfaces, formats, filter). The ready-made\n"
         "                   bulk models are in tests/fixtures/devices/:\n") +
           bulkModels +
           std::string(
         "  --rates R1,R2,... with --device: the rates in Hz every class 2.0 clock source reports\n"
         "                   (default 44100,48000)\n"
         "  --serial TEXT    with --device: the device's serial number string\n"
         "  --device-options FILE  with --device: 'name = value' lines for speed, rates, serial,\n"
         "                   invalid-reads, clock-valid, interface-modes, transfer-modes\n"
         "  --seconds N      stream for N seconds (default 3; the learned device clock needs more to\n"
         "                   say much)\n"
         "  --no-stream      start and remove the device without the streaming stage\n"
         "  --wav DIR        write what Windows audio played and recorded to DIR/played.wav and\n"
         "                   DIR/recorded.wav\n"
         "  --midi           plug a USB MIDI function (two embedded jacks each way, looping back) instead:\n"
         "                   the \"Midi\" filter, and per cable the bytes written, the packets the device\n"
         "                   got and sent, and the bytes read back\n"
         "  --panel          the control panel instead: a bulk and an isochronous device, an ASIO host on\n"
         "                   \"ORVANE ASIO Device\", the panel opened from its Control Panel entry (and a\n"
         "                   second copy), and a user changing device, rate, buffer size and mode; per\n"
         "                   step the settings, what reached each driver and device, and what the ASIO\n"
         "                   driver did\n"
         "  --screenshot FILE  with --panel: write the dialog as it first shows to FILE (PNG)\n"
         "  --no-coinstaller install the drivers without their co-installers: Windows' own class driver\n"
         "                   outranks them and gets the device\n"
         "  --iso MODEL      plug a ready-made isochronous device too, into the isochronous driver:\n"
         "                   its start, Windows audio both ways through its loopback and its private\n"
         "                   channel duplex (--seconds each); a --device file of the standard audio\n"
         "                   class streams the same way. MODEL is one of:\n") +
           models +
           "  --machine-clock  run the machine on simulated time: its clock moves only when every thread\n"
           "                   waits, so a busy host slows the run but cannot make gaps (for CI)\n"
           "  --trace          echo the debugger and software-trace output as it happens\n"
           "  --help           show this text\n";
  }();
  return text.c_str();
}

sim::machine::MachineOptions MachineOptionsFor(const Options& options) {
  sim::machine::MachineOptions machine;
  machine.stateDirectory = options.stateDirectory;
  machine.freshState = options.freshState;
  machine.osMajor = options.osMajor;
  machine.osMinor = options.osMinor;
  machine.captureVerifierStops = true;
  machine.coInstallers = options.coInstallers;
  return machine;
}

std::optional<Options> ParseOptions(int argc, char** argv, std::string* error) {
  Options options;
  std::vector<std::string_view> fileModelOptions;  // those that only a device file takes
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view value;
    bool hasValue = false;
    if (const size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      hasValue = true;
    }
    auto needValue = [&]() -> bool {
      if (hasValue) return true;
      if (i + 1 >= argc) {
        *error = std::string(arg) + " needs a value (see --help)";
        return false;
      }
      value = argv[++i];
      return true;
    };
    auto noValue = [&]() -> bool {
      if (!hasValue) return true;
      *error = std::string(arg) + " takes no value (see --help)";
      return false;
    };

    if (arg == "--help" || arg == "-h") {
      if (!noValue()) return std::nullopt;
      options.help = true;
    } else if (arg == "--trace") {
      if (!noValue()) return std::nullopt;
      options.trace = true;
    } else if (arg == "--midi") {
      if (!noValue()) return std::nullopt;
      options.midi = true;
    } else if (arg == "--panel") {
      if (!noValue()) return std::nullopt;
      options.panel = true;
    } else if (arg == "--screenshot") {
      if (!needValue()) return std::nullopt;
      options.screenshot = value;
    } else if (arg == "--no-coinstaller") {
      if (!noValue()) return std::nullopt;
      options.coInstallers = false;
    } else if (arg == "--machine-clock") {
      if (!noValue()) return std::nullopt;
      options.machineClock = true;
    } else if (arg == "--no-stream") {
      if (!noValue()) return std::nullopt;
      options.stream = false;
    } else if (arg == "--seconds") {
      if (!needValue()) return std::nullopt;
      const std::string text(value);
      char* end = nullptr;
      const double seconds = std::strtod(text.c_str(), &end);
      if (text.empty() || end != text.c_str() + text.size() || !(seconds >= kMinSeconds && seconds <= kMaxSeconds)) {
        *error = "--seconds: expected a number of seconds from 0.5 to 600, got '" + text + "'";
        return std::nullopt;
      }
      options.seconds = seconds;
      options.streamOptions.emplace_back(arg);
    } else if (arg == "--wav") {
      if (!needValue()) return std::nullopt;
      if (value.empty()) {
        *error = "--wav needs a folder (see --help)";
        return std::nullopt;
      }
      options.wavDirectory = std::string(value);
      options.streamOptions.emplace_back(arg);
    } else if (arg == "--fresh") {
      if (!noValue()) return std::nullopt;
      options.freshState = true;
    } else if (arg == "--state") {
      if (!needValue()) return std::nullopt;
      if (value.empty()) {
        *error = "--state needs a folder (see --help)";
        return std::nullopt;
      }
      options.stateDirectory = value;
    } else if (arg == "--os") {
      if (!needValue()) return std::nullopt;
      bool known = false;
      for (const auto& os : kOsVersions) {
        if (os.name == value) {
          options.osMajor = os.major;
          options.osMinor = os.minor;
          known = true;
        }
      }
      if (!known) {
        *error = "--os: unknown version '" + std::string(value) + "' (6.1, 6.2, 6.3 or 10.0)";
        return std::nullopt;
      }
    } else if (arg == "--speed") {
      if (!needValue()) return std::nullopt;
      bool known = false;
      for (const auto& speed : kSpeeds) {
        if (speed.name == value) {
          options.speed = speed.speed;
          options.deviceModel.speed = speed.speed;
          known = true;
        }
      }
      if (!known) {
        *error = "--speed: unknown speed '" + std::string(value) + "' (full, high or super)";
        return std::nullopt;
      }
    } else if (arg == "--device") {
      if (!needValue()) return std::nullopt;
      if (value.empty()) {
        *error = "--device needs a file (see --help)";
        return std::nullopt;
      }
      options.deviceFile = value;
    } else if (arg == "--rates" || arg == "--serial") {
      if (!needValue()) return std::nullopt;
      fileModelOptions.push_back(arg);
      if (arg == "--rates") options.streamOptions.emplace_back(arg);
      if (!sim::uac::ApplyFileModelOption(options.deviceModel, arg, value, error)) {
        *error = "--" + *error;
        return std::nullopt;
      }
    } else if (arg == "--iso") {
      if (!needValue()) return std::nullopt;
      bool known = false;
      for (const auto& model : sim::uac::models::kIsoModels) known = known || model.name == value;
      if (!known) {
        *error = "--iso: unknown model '" + std::string(value) + "' (see --help)";
        return std::nullopt;
      }
      options.isoModel = value;
    } else if (arg == "--device-options") {
      if (!needValue()) return std::nullopt;
      fileModelOptions.push_back(arg);
      if (!sim::uac::LoadFileModelOptions(std::string(value), options.deviceModel, error))
        return std::nullopt;
    } else if (arg == "--id") {
      if (!needValue()) return std::nullopt;
      const size_t colon = value.find(':');
      USHORT vendor = 0;
      USHORT product = 0;
      if (colon == std::string_view::npos || !ParseHex16(value.substr(0, colon), &vendor) ||
          !ParseHex16(value.substr(colon + 1), &product)) {
        *error = "--id: expected VVVV:PPPP in hex, got '" + std::string(value) + "'";
        return std::nullopt;
      }
      options.vendorId = vendor;
      options.productId = product;
    } else {
      *error = "unknown option '" + std::string(argv[i]) + "' (see --help)";
      return std::nullopt;
    }
  }
  if (options.deviceFile.empty() && !fileModelOptions.empty()) {
    *error = std::string(fileModelOptions.front()) + " goes with --device FILE (see --help)";
    return std::nullopt;
  }
  if (!options.screenshot.empty() && !options.panel) {
    *error = "--screenshot goes with --panel (see --help)";
    return std::nullopt;
  }
  if (!options.deviceFile.empty() && options.vendorId) {
    *error = "--id does not go with --device: the file's device descriptor names the device";
    return std::nullopt;
  }
  return options;
}

}  // namespace orvane_sim
