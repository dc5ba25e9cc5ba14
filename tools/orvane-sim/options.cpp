/*
 * Parses the command line into Options through a table of rows, each pairing an option name with
 * whether it takes a value and a function that applies it. ParseOptions accepts "--name=value" or
 * "--name value", looks up the name and checks whether a value is present. The row's function then
 * validates the value and stores it in a Parsed record, which also notes the options that only a
 * device file takes. After all arguments are read, CheckCombinations rejects options given without
 * the one they need. HelpText builds the usage text once from the model tables, and
 * MachineOptionsFor copies the machine-related options into the machine's own options.
 */
#include "tools/orvane-sim/options.h"

#include <cstdlib>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/devices/uac/iso_models.h"

namespace orvane_sim {

namespace {

// Lookup rows for --speed; names are matched exactly, case included.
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
// Each accepted --os string with the major and minor version it sets.
constexpr OsName kOsVersions[] = {{"6.1", 6, 1}, {"6.2", 6, 2}, {"6.3", 6, 3}, {"10.0", 10, 0}};

// A stream shorter than this barely starts; a longer one than this is surely a typing slip.
constexpr double kMinSeconds = 0.5;
constexpr double kMaxSeconds = 600.0;

// Accepts one to four hex digits in either case, with no prefix or sign, so the result always fits
// in 16 bits; "7a70" gives 0x7A70. On any other character, *value is left untouched and false is
// returned.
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
  // The static string is built on the first call only, and later calls return the same buffer, so
  // the returned pointer stays valid for the rest of the program.
  static const std::string text = [] {
    std::string models;
    // Both model lists come from the model tables, so a model added to a table appears in the help
    // without editing the text.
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
  // Verifier stops are captured whatever the options say, so a run can count them.
  machine.captureVerifierStops = true;
  machine.coInstallers = options.coInstallers;
  return machine;
}

namespace {

// The command line as it is read: the options, and those given that only a device file takes.
struct Parsed {
  Options options;
  // Filled by --rates, --serial and --device-options, so that CheckCombinations can name the first
  // one given when --device is absent.
  std::vector<std::string_view> fileModelOptions;
};

// One option: its name, whether it takes a value, and what it does with it; false (and `error`) when the
// value is not one it takes.
struct OptionRow {
  std::string_view name;
  bool takesValue;
  // `arg` is the option name with any "=value" already removed; `error` is set only when false is
  // returned.
  bool (*apply)(Parsed& parsed, std::string_view arg, std::string_view value, std::string* error);
};

bool ApplySeconds(Parsed& parsed, std::string_view arg, std::string_view value, std::string* error) {
  const std::string text(value);
  char* end = nullptr;
  // strtod must consume the whole text, and the result must lie from 0.5 to 600 inclusive. The
  // negated range test also rejects NaN, since every comparison with NaN is false.
  const double seconds = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() ||
      !(seconds >= kMinSeconds && seconds <= kMaxSeconds)) {
    *error = "--seconds: expected a number of seconds from 0.5 to 600, got '" + text + "'";
    return false;
  }
  parsed.options.seconds = seconds;
  parsed.options.streamOptions.emplace_back(arg);
  return true;
}

// A folder or file option's value may not be empty: "<option> needs a <what> (see --help)".
bool NotEmpty(std::string_view arg, std::string_view value, const char* what, std::string* error) {
  if (!value.empty()) return true;
  *error = std::string(arg) + " needs a " + what + " (see --help)";
  return false;
}

// The row of `table` whose name is `value`; nullptr when none is.
template <class Table>
auto Named(const Table& table, std::string_view value) -> decltype(&*std::begin(table)) {
  for (const auto& row : table)
    if (row.name == value) return &row;
  return nullptr;
}

bool ApplyOs(Parsed& parsed, std::string_view, std::string_view value, std::string* error) {
  const OsName* os = Named(kOsVersions, value);
  if (os == nullptr) {
    *error = "--os: unknown version '" + std::string(value) + "' (6.1, 6.2, 6.3 or 10.0)";
    return false;
  }
  parsed.options.osMajor = os->major;
  parsed.options.osMinor = os->minor;
  return true;
}

bool ApplySpeed(Parsed& parsed, std::string_view, std::string_view value, std::string* error) {
  const SpeedName* speed = Named(kSpeeds, value);
  if (speed == nullptr) {
    *error = "--speed: unknown speed '" + std::string(value) + "' (full, high or super)";
    return false;
  }
  parsed.options.speed = speed->speed;
  // The speed goes both to the plugged device and to a device file's model, so --speed also
  // applies together with --device.
  parsed.options.deviceModel.speed = speed->speed;
  return true;
}

// --rates and --serial: a device file's model options.
bool ApplyFileModelOption(Parsed& parsed, std::string_view arg, std::string_view value, std::string* error) {
  // --rates is also recorded as a streaming option; parsing and storing the value is left to the
  // device model's function of the same name, whose error message gets a "--" prefix here.
  parsed.fileModelOptions.push_back(arg);
  if (arg == "--rates") parsed.options.streamOptions.emplace_back(arg);
  if (sim::uac::ApplyFileModelOption(parsed.options.deviceModel, arg, value, error)) return true;
  *error = "--" + *error;
  return false;
}

bool ApplyIso(Parsed& parsed, std::string_view, std::string_view value, std::string* error) {
  // Only checks that the name is in the isochronous model table; the option stores the name
  // itself, not the row.
  if (Named(sim::uac::models::kIsoModels, value) == nullptr) {
    *error = "--iso: unknown model '" + std::string(value) + "' (see --help)";
    return false;
  }
  parsed.options.isoModel = value;
  return true;
}

bool ApplyId(Parsed& parsed, std::string_view, std::string_view value, std::string* error) {
  // Splits at the first colon, and each side must be one to four hex digits. "1209:7A70" gives
  // vendor 0x1209 and product 0x7A70, while "1209:" or "1:2:3" fail.
  const size_t colon = value.find(':');
  USHORT vendor = 0;
  USHORT product = 0;
  if (colon == std::string_view::npos || !ParseHex16(value.substr(0, colon), &vendor) ||
      !ParseHex16(value.substr(colon + 1), &product)) {
    *error = "--id: expected VVVV:PPPP in hex, got '" + std::string(value) + "'";
    return false;
  }
  // Only --id sets vendorId, which is why CheckCombinations can use its presence to detect --id
  // alongside --device.
  parsed.options.vendorId = vendor;
  parsed.options.productId = product;
  return true;
}

// A flag: sets the member it names to `to`.
template <bool Options::*member, bool to>
bool SetFlag(Parsed& parsed, std::string_view, std::string_view, std::string*) {
  // Each member-and-value pair instantiates its own function, giving a plain function pointer that
  // fits OptionRow::apply.
  parsed.options.*member = to;
  return true;
}

// Rows are matched by exact name, and -h is the only short form. The capture-less lambdas convert
// to the function-pointer field.
constexpr OptionRow kOptionRows[] = {
    {"--help", false, SetFlag<&Options::help, true>},
    {"-h", false, SetFlag<&Options::help, true>},
    {"--trace", false, SetFlag<&Options::trace, true>},
    {"--midi", false, SetFlag<&Options::midi, true>},
    {"--panel", false, SetFlag<&Options::panel, true>},
    {"--screenshot", true,
     [](Parsed& parsed, std::string_view, std::string_view value, std::string*) {
       parsed.options.screenshot = value;
       return true;
     }},
    {"--no-coinstaller", false, SetFlag<&Options::coInstallers, false>},
    {"--machine-clock", false, SetFlag<&Options::machineClock, true>},
    {"--no-stream", false, SetFlag<&Options::stream, false>},
    {"--seconds", true, ApplySeconds},
    {"--wav", true,
     [](Parsed& parsed, std::string_view arg, std::string_view value, std::string* error) {
       if (!NotEmpty(arg, value, "folder", error)) return false;
       parsed.options.wavDirectory = std::string(value);
       parsed.options.streamOptions.emplace_back(arg);
       return true;
     }},
    {"--fresh", false, SetFlag<&Options::freshState, true>},
    {"--state", true,
     [](Parsed& parsed, std::string_view arg, std::string_view value, std::string* error) {
       if (!NotEmpty(arg, value, "folder", error)) return false;
       parsed.options.stateDirectory = value;
       return true;
     }},
    {"--os", true, ApplyOs},
    {"--speed", true, ApplySpeed},
    {"--device", true,
     [](Parsed& parsed, std::string_view arg, std::string_view value, std::string* error) {
       if (!NotEmpty(arg, value, "file", error)) return false;
       parsed.options.deviceFile = value;
       return true;
     }},
    {"--rates", true, ApplyFileModelOption},
    {"--serial", true, ApplyFileModelOption},
    {"--iso", true, ApplyIso},
    {"--device-options", true,
     [](Parsed& parsed, std::string_view arg, std::string_view value, std::string* error) {
       parsed.fileModelOptions.push_back(arg);
       // The file is loaded at the point it appears on the command line, so its settings and those
       // of --rates or --serial are applied in the order given.
       return sim::uac::LoadFileModelOptions(std::string(value), parsed.options.deviceModel, error);
     }},
    {"--id", true, ApplyId},
};

// Options that only go together with another; false (and `error`) for the first pair that does not.
bool CheckCombinations(const Parsed& parsed, std::string* error) {
  const Options& options = parsed.options;
  // Any of --rates, --serial or --device-options without --device is rejected, naming the first
  // one given.
  if (options.deviceFile.empty() && !parsed.fileModelOptions.empty()) {
    *error = std::string(parsed.fileModelOptions.front()) + " goes with --device FILE (see --help)";
    return false;
  }
  if (!options.screenshot.empty() && !options.panel) {
    *error = "--screenshot goes with --panel (see --help)";
    return false;
  }
  if (!options.deviceFile.empty() && options.vendorId) {
    *error = "--id does not go with --device: the file's device descriptor names the device";
    return false;
  }
  return true;
}

}  // namespace

std::optional<Options> ParseOptions(int argc, char** argv, std::string* error) {
  Parsed parsed;
  for (int i = 1; i < argc; ++i) {
    // "--name=value" or "--name value".
    std::string_view arg = argv[i];
    std::string_view value;
    bool hasValue = false;
    // Only arguments starting with "--" may carry "=value", so "-h=x" stays whole and is reported
    // as unknown. The split is at the first '=', so "--serial=a=b" gives the value "a=b".
    if (const size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      hasValue = true;
    }
    const OptionRow* row = nullptr;
    // A linear scan of the table; a later row with the same name would win.
    for (const OptionRow& r : kOptionRows)
      if (r.name == arg) row = &r;
    if (row == nullptr) {
      *error = "unknown option '" + std::string(argv[i]) + "' (see --help)";
      return std::nullopt;
    }
    // "--trace=1" is rejected rather than having its value ignored.
    if (!row->takesValue && hasValue) {
      *error = std::string(arg) + " takes no value (see --help)";
      return std::nullopt;
    }
    if (row->takesValue && !hasValue) {
      if (i + 1 >= argc) {
        *error = std::string(arg) + " needs a value (see --help)";
        return std::nullopt;
      }
      // The next argument is taken as the value whatever it looks like, so "--state --fresh" sets
      // the state folder to "--fresh".
      value = argv[++i];
    }
    // Each option is applied as soon as it is read, so for the plain setters a repeated option's
    // last value wins. The first option that fails ends the parse with its message.
    if (!row->apply(parsed, arg, value, error)) return std::nullopt;
  }
  // Combinations are checked only after every argument has been seen, so an option and the one it
  // needs may come in either order.
  if (!CheckCombinations(parsed, error)) return std::nullopt;
  return std::move(parsed.options);
}

}  // namespace orvane_sim
