// The descriptor bytes of a device as Linux shows them in sysfs (the `descriptors` file): the 18-byte
// device descriptor followed by every configuration descriptor, each wTotalLength bytes.
#pragma once

#include <string>
#include <vector>

#include "sim/devices/descriptor_builder.h"

namespace sim::devices {

struct DeviceDescriptorSet {
  Bytes device;                       // 18 bytes
  std::vector<Bytes> configurations;  // bNumConfigurations entries, each wTotalLength bytes
};

struct SysfsParseResult {
  std::optional<DeviceDescriptorSet> descriptors;
  std::string error;  // one line naming the problem when descriptors is empty
};

// Refuses truncated or malformed input: a short or mistyped device descriptor, fewer configurations
// than bNumConfigurations, a configuration shorter than 9 bytes or running past the end, a descriptor
// inside a configuration with bLength below 2 or running past wTotalLength, and trailing bytes.
SysfsParseResult ParseSysfsDescriptors(std::span<const UCHAR> bytes);

// A descriptors file larger than this is refused; real devices' sets are a few hundred bytes to a few KiB.
inline constexpr size_t kMaxDescriptorFileBytes = 64 * 1024;
// Reads a regular file only (a folder, FIFO or device node is refused with a one-line error, as is a file
// larger than kMaxDescriptorFileBytes), then parses it; errors name the path.
SysfsParseResult LoadSysfsDescriptorFile(const std::string& path);

}  // namespace sim::devices
