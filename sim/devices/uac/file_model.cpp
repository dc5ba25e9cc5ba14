/*
 * Turns a sysfs descriptors file plus user options into a simulated USB Audio Class device.
 * Options come one at a time through ApplyFileModelOption, or from a "name = value" file via
 * LoadFileModelOptions, which strips # comments and reports the failing line. MakeDeviceFromSysfs
 * and LoadDeviceFile parse the descriptor bytes and pass them to MakeFromSet. MakeFromSet checks
 * every configuration's audio layout, picks the speed, builds clock and mode behaviour from the
 * options, and fills in string texts the bytes only index.
 */
#include "sim/devices/uac/file_model.h"

#include <charconv>
#include <cstdio>
#include <sstream>

#include "sim/devices/small_file.h"

namespace sim::uac {
namespace {

using sim::devices::SysfsParseResult;

// An option file is a few lines; anything this large is not one.
constexpr std::size_t kMaxOptionFileBytes = 64 * 1024;

// Strips only spaces, tabs and carriage returns, so CRLF files parse like LF ones.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Decimal via from_chars, and the whole trimmed text must be consumed. So "48000 Hz" or "+1"
// fails, and a value above max is refused rather than truncated.
bool ParseNumber(std::string_view text, std::uint64_t max, std::uint64_t* out) {
  text = Trim(text);
  if (text.empty()) return false;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return false;
  *out = value;
  return true;
}

// Splits on commas with no empty items allowed: "44100,,48000" or a trailing comma fails because
// ParseNumber rejects empty text. out is replaced only when every item lies in [min, max].
template <typename T>
bool ParseList(std::string_view text, std::uint64_t min, std::uint64_t max, std::vector<T>* out) {
  std::vector<T> values;
  while (true) {
    const std::size_t comma = text.find(',');
    std::uint64_t v = 0;
    // For the last item comma is npos, so substr takes the rest of the text.
    if (!ParseNumber(text.substr(0, comma), max, &v) || v < min) return false;
    values.push_back(static_cast<T>(v));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  *out = std::move(values);
  return true;
}

// UTF-8 to UTF-16; false on a malformed sequence.
bool Utf16(std::string_view text, std::u16string* out) {
  std::u16string s;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte gives the continuation count: 0xxxxxxx none, 110xxxxx one, 1110xxxx two,
    // 11110xxx three. A stray continuation byte or 0xF8 and above gives -1.
    const int extra = b < 0x80             ? 0
                      : (b & 0xE0) == 0xC0 ? 1
                      : (b & 0xF0) == 0xE0 ? 2
                      : (b & 0xF8) == 0xF0 ? 3
                                           : -1;
    // i + extra reaching the size means the sequence would run past the end.
    if (extra < 0 || i + extra >= text.size()) return false;
    // 0x3F >> extra keeps 5, 4 or 3 payload bits of the lead byte for 1, 2 or 3 continuation
    // bytes.
    std::uint32_t cp = extra == 0 ? b : b & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3F);
    }
    // Surrogate code points and values above U+10FFFF cannot be encoded as UTF-16 text and are
    // refused.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return false;
    if (cp >= 0x10000) {
      // Example: U+1F600 becomes 0xF600, giving the pair 0xD83D, 0xDE00.
      cp -= 0x10000;
      s.push_back(static_cast<char16_t>(0xD800 | cp >> 10));
      s.push_back(static_cast<char16_t>(0xDC00 | (cp & 0x3FF)));
    } else {
      s.push_back(static_cast<char16_t>(cp));
    }
    i += 1 + extra;
  }
  *out = std::move(s);
  return true;
}

// Returns false so callers can write return Fail(...); error may be null.
bool Fail(std::string* error, std::string message) {
  if (error) *error = std::move(message);
  return false;
}

// Widens each char without decoding, so it suits only ASCII text such as the serial fallback.
std::u16string Ascii16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

UsbSpeed SpeedFromBcdUsb(const Bytes& device) {
  const std::uint16_t bcd = Le16(&device[2]);
  // bcdUSB 3.00 or above means SuperSpeed, 2.00 or above high speed, and anything lower full
  // speed.
  return bcd >= 0x0300 ? UsbSpeed::Super : bcd >= 0x0200 ? UsbSpeed::High : UsbSpeed::Full;
}

UacDeviceResult MakeFromSet(sim::devices::DeviceDescriptorSet set, const FileModelOptions& options) {
  // Every configuration's audio descriptors must be readable, named by their byte in the file.
  std::size_t offset = set.device.size();
  // offset tracks where each configuration starts in the file so errors name absolute bytes. A
  // failed read with an empty error is not treated as a refusal.
  for (std::size_t n = 0; n < set.configurations.size(); ++n) {
    std::string error;
    if (!ReadFunctionLayout(set.configurations[n], &error, offset) && !error.empty())
      return {nullptr, error + " (configuration " + std::to_string(n + 1) + ")"};
    offset += set.configurations[n].size();
  }

  // ParseSysfsDescriptors guaranteed 18 bytes, so this struct view covers real data.
  const USB_DEVICE_DESCRIPTOR* d = reinterpret_cast<const USB_DEVICE_DESCRIPTOR*>(set.device.data());
  const UsbSpeed speed = options.speed.value_or(SpeedFromBcdUsb(set.device));

  FunctionBehaviour behaviour;
  // Each rate becomes a single-value range, e.g. 44100,48000 gives {44100,44100,0} and
  // {48000,48000,0}.
  for (std::uint32_t r : options.rates) behaviour.clock.ranges.push_back({r, r, 0});
  behaviour.clock.invalidReadsAfterRateChange = options.invalidReadsAfterRateChange;
  behaviour.clock.valid = options.clockValid;
  behaviour.interfaceModes = options.interfaceModes;
  behaviour.transferModes = options.transferModes;

  // The bytes name string indexes but not their texts.
  StringTable strings;
  if (d->iManufacturer) strings.Set(d->iManufacturer, u"Simulated");
  if (d->iProduct) strings.Set(d->iProduct, u"Device from a descriptors file");
  if (d->iSerialNumber) {
    char fallback[16];
    // e.g. vendor 0x1234 and product 0xABCD give "SIM-1234ABCD", unless a serial option replaces
    // it.
    std::snprintf(fallback, sizeof fallback, "SIM-%04X%04X", unsigned{d->idVendor}, unsigned{d->idProduct});
    strings.Set(d->iSerialNumber, options.serial.value_or(Ascii16(fallback)));
  }
  return MakeUacDevice(std::move(set), speed, std::move(strings), std::move(behaviour));
}

}  // namespace

bool ApplyFileModelOption(FileModelOptions& o, std::string_view name, std::string_view value,
                          std::string* error) {
  name = Trim(name);
  // Accepts command-line style "--speed" as well as "speed".
  if (name.starts_with("--")) name.remove_prefix(2);
  value = Trim(value);
  // Built before matching so each value error shows the text given.
  const std::string quoted = std::string(name) + ": '" + std::string(value) + "'";
  if (name == "speed") {
    if (value == "full")
      o.speed = UsbSpeed::Full;
    else if (value == "high")
      o.speed = UsbSpeed::High;
    else if (value == "super")
      o.speed = UsbSpeed::Super;
    else
      return Fail(error, quoted + " is not one of full, high, super");
  } else if (name == "rates") {
    if (!ParseList(value, 1, 0xFFFFFFFFu, &o.rates))
      return Fail(error, quoted + " is not a comma-separated list of rates in hertz");
  } else if (name == "serial") {
    std::u16string text;
    if (!Utf16(value, &text)) return Fail(error, "serial: not valid UTF-8");
    if (text.empty()) return Fail(error, "serial: empty text");
    // A string descriptor's one-byte bLength less its 2-byte header leaves 253 bytes, which hold
    // 126 UTF-16 units.
    if (text.size() > 126)
      return Fail(error, "serial: longer than a string descriptor holds (126 characters)");
    o.serial = std::move(text);
  } else if (name == "invalid-reads") {
    std::uint64_t n = 0;
    if (!ParseNumber(value, 0xFFFFFFFFu, &n)) return Fail(error, quoted + " is not a count");
    o.invalidReadsAfterRateChange = static_cast<std::uint32_t>(n);
  } else if (name == "clock-valid") {
    if (value == "yes" || value == "true" || value == "1")
      o.clockValid = true;
    else if (value == "no" || value == "false" || value == "0")
      o.clockValid = false;
    else
      return Fail(error, quoted + " is not yes or no");
  } else if (name == "interface-modes" || name == "transfer-modes") {
    // Both mode options share one parser; "none" or empty clears the list, otherwise the new list
    // replaces it.
    std::vector<std::uint16_t>& list = name == "interface-modes" ? o.interfaceModes : o.transferModes;
    if (value.empty() || value == "none")
      list.clear();
    else if (!ParseList(value, 0, 0xFFFF, &list))
      return Fail(error, quoted + " is not a list of modes 0 to 65535");
  } else {
    return Fail(error, "unknown option '" + std::string(name) + "'");
  }
  return true;
}

bool LoadFileModelOptions(const std::string& path, FileModelOptions& options, std::string* error) {
  std::vector<unsigned char> bytes;
  std::string unread;
  if (!sim::devices::ReadSmallFile(path, kMaxOptionFileBytes, &bytes, &unread)) return Fail(error, unread);
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  std::string line;
  // Blank and comment lines are counted too, so reported numbers match the file.
  for (int number = 1; std::getline(in, line); ++number) {
    std::string_view text = line;
    // Everything from the first # is dropped, so a value cannot contain #.
    if (const std::size_t hash = text.find('#'); hash != std::string_view::npos) text = text.substr(0, hash);
    if (Trim(text).empty()) continue;
    // Only the first = splits, so a value may itself contain =.
    const std::size_t eq = text.find('=');
    std::string why;
    if (eq == std::string_view::npos)
      why = "expected 'name = value'";
    else if (ApplyFileModelOption(options, text.substr(0, eq), text.substr(eq + 1), &why))
      continue;
    // The first bad line stops loading, but options applied on earlier lines stay in options.
    return Fail(error, path + ":" + std::to_string(number) + ": " + why);
  }
  return true;
}

UacDeviceResult MakeDeviceFromSysfs(std::span<const std::uint8_t> bytes, const FileModelOptions& options) {
  SysfsParseResult parsed = sim::devices::ParseSysfsDescriptors(bytes);
  if (!parsed.descriptors) return {nullptr, parsed.error};
  return MakeFromSet(std::move(*parsed.descriptors), options);
}

UacDeviceResult LoadDeviceFile(const std::string& path, const FileModelOptions& options) {
  SysfsParseResult parsed = sim::devices::LoadSysfsDescriptorFile(path);
  if (!parsed.descriptors) return {nullptr, parsed.error};
  UacDeviceResult result = MakeFromSet(std::move(*parsed.descriptors), options);
  // Only MakeFromSet's errors get the path here; LoadSysfsDescriptorFile already adds it to parse
  // errors.
  if (!result.device) result.error = path + ": " + result.error;
  return result;
}

}  // namespace sim::uac
