/*
 * Checks and splits a sysfs descriptors blob: the 18-byte device descriptor, then as many
 * configurations as its bNumConfigurations byte says. Each configuration is taken whole by its
 * wTotalLength, and every descriptor inside it is walked by bLength. Any problem stops the parse
 * and returns one line naming it and the byte offset. LoadSysfsDescriptorFile reads a size-limited
 * file first and prefixes the path to parse errors.
 */
#include "sim/devices/sysfs_descriptors.h"

#include <sstream>

#include "sim/devices/small_file.h"

namespace sim::devices {

namespace {

SysfsParseResult Refuse(std::string message) { return {std::nullopt, std::move(message)}; }

std::string At(size_t offset) { return " at byte " + std::to_string(offset); }

}  // namespace

SysfsParseResult ParseSysfsDescriptors(std::span<const UCHAR> bytes) {
  if (bytes.size() < sizeof(USB_DEVICE_DESCRIPTOR))
    return Refuse("truncated device descriptor: " + std::to_string(bytes.size()) + " of 18 bytes");
  if (bytes[0] != sizeof(USB_DEVICE_DESCRIPTOR))
    return Refuse("device descriptor bLength is " + std::to_string(bytes[0]) + ", not 18");
  if (bytes[1] != USB_DEVICE_DESCRIPTOR_TYPE)
    return Refuse("first descriptor has type " + std::to_string(bytes[1]) + ", not a device descriptor");

  DeviceDescriptorSet set;
  set.device.assign(bytes.begin(), bytes.begin() + sizeof(USB_DEVICE_DESCRIPTOR));
  // Byte 17 of the device descriptor is bNumConfigurations.
  const unsigned configurations = bytes[17];
  if (configurations == 0) return Refuse("device descriptor reports no configuration");

  size_t at = sizeof(USB_DEVICE_DESCRIPTOR);
  for (unsigned n = 0; n < configurations; ++n) {
    const std::string which =
        "configuration " + std::to_string(n + 1) + " of " + std::to_string(configurations);
    // Tells a missing configuration apart from one cut short, e.g. a device claiming 2
    // configurations whose bytes end right after the first.
    if (at == bytes.size()) return Refuse("truncated: " + which + " is missing");
    if (bytes.size() - at < sizeof(USB_CONFIGURATION_DESCRIPTOR))
      return Refuse("truncated: " + which + " header cut short" + At(at));
    if (bytes[at] < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
        bytes[at + 1] != USB_CONFIGURATION_DESCRIPTOR_TYPE)
      return Refuse("malformed: " + which + " does not start with a configuration descriptor" + At(at));
    // wTotalLength is little-endian at bytes 2 and 3 of the configuration header; it must cover at
    // least the 9-byte header and the header's own bLength.
    const size_t total = bytes[at + 2] | bytes[at + 3] << 8;
    if (total < sizeof(USB_CONFIGURATION_DESCRIPTOR) || total < bytes[at])
      return Refuse("malformed: " + which + " wTotalLength " + std::to_string(total) + " is too small" +
                    At(at));
    if (total > bytes.size() - at)
      return Refuse("truncated: " + which + " wTotalLength " + std::to_string(total) + " runs past the end" +
                    At(at));
    // Every descriptor inside must carry a usable bLength and end inside the configuration.
    for (size_t d = at; d < at + total;) {
      // Both the bLength and bDescriptorType bytes must lie before the end of the configuration.
      if (at + total - d < 2)
        return Refuse("malformed: " + which + " ends inside a descriptor header" + At(d));
      const UCHAR len = bytes[d];
      // A bLength of 0 would never advance d, and 1 cannot hold the type byte.
      if (len < 2)
        return Refuse("malformed: descriptor bLength " + std::to_string(len) + " in " + which + At(d));
      // Example: with at = 18 and total = 100 the configuration ends at 118, so a descriptor at d
      // = 110 with bLength 9 would end at 119 and is refused.
      if (len > at + total - d)
        return Refuse("malformed: descriptor runs past wTotalLength of " + which + At(d));
      d += len;
    }
    set.configurations.emplace_back(bytes.begin() + at, bytes.begin() + at + total);
    at += total;
  }
  // Bytes left after the last counted configuration are refused rather than ignored.
  if (at != bytes.size())
    return Refuse(std::to_string(bytes.size() - at) + " trailing bytes after the last configuration" +
                  At(at));
  return {std::move(set), {}};
}

SysfsParseResult LoadSysfsDescriptorFile(const std::string& path) {
  std::vector<UCHAR> bytes;
  std::string error;
  if (!ReadSmallFile(path, kMaxDescriptorFileBytes, &bytes, &error)) return Refuse(error);
  SysfsParseResult result = ParseSysfsDescriptors(bytes);
  // Only parse errors get the path here; ReadSmallFile's error is passed through as it is.
  if (!result.descriptors) result.error = path + ": " + result.error;
  return result;
}

}  // namespace sim::devices
