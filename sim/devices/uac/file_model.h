// A device model made from a real device's descriptor bytes as Linux shows them in sysfs (the
// `descriptors` file), with options for what the bytes do not say: bus speed, serial string, the
// discrete rates every class 2.0 clock source reports in its RANGE answer, and clock validity.
// Option names are those of the runner's command line (--speed, --rates, --serial) and of an option
// file ("name = value" lines, '#' starts a comment):
//   speed         full | high | super        (default: from bcdUSB: 3.x super, 2.x high, else full)
//   rates         R1,R2,... in hertz         (default 44100,48000)
//   serial        text of the serial string  (default SIM-<vendor><product>)
//   invalid-reads N: clock validity reads false N times after a rate change (default 0)
//   clock-valid   yes | no                   (default yes)
//   interface-modes, transfer-modes  M1,M2,... accepted by the maker's vendor requests
//                 (default: no interface modes, transfer modes 0 to 4)
// Bad input gets a one-line error naming the problem; nothing here throws or crashes on it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/devices/uac/uac_device.h"

namespace sim::uac {

struct FileModelOptions {
  std::optional<UsbSpeed> speed;
  std::vector<std::uint32_t> rates = {44100, 48000};
  std::optional<std::u16string> serial;
  std::uint32_t invalidReadsAfterRateChange = 0;
  bool clockValid = true;
  std::vector<std::uint16_t> interfaceModes;
  std::vector<std::uint16_t> transferModes = {0, 1, 2, 3, 4};
};

// Sets one option from its text; false with a one-line *error for an unknown name or a bad value.
bool ApplyFileModelOption(FileModelOptions& options, std::string_view name, std::string_view value,
                          std::string* error);
// Reads an option file; false with a one-line *error naming the file, line and problem.
bool LoadFileModelOptions(const std::string& path, FileModelOptions& options, std::string* error);

// The device from sysfs bytes, or the one-line reason it cannot be made.
UacDeviceResult MakeDeviceFromSysfs(std::span<const std::uint8_t> bytes, const FileModelOptions& options);
// The same from a file; errors start with the path.
UacDeviceResult LoadDeviceFile(const std::string& path, const FileModelOptions& options);

}  // namespace sim::uac
