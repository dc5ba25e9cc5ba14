// Byte images of the USB Audio Class class-specific descriptors, one function per descriptor and
// class version. Each returns the whole descriptor with bLength filled in; the builder strings them
// together and patches the AudioControl header's wTotalLength once the function is complete.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "sim/devices/uac/uac_codes.h"

namespace sim::uac {

using Bytes = std::vector<std::uint8_t>;

struct Subrange {
  std::uint32_t min = 0;
  std::uint32_t max = 0;
  std::uint32_t res = 0;
  bool operator==(const Subrange&) const = default;
};

namespace desc {

// AudioControl. The header's wTotalLength starts at 0; PatchHeaderTotalLength fills it.
Bytes AcHeader10(std::span<const std::uint8_t> streamingInterfaces);
Bytes AcHeader20(std::uint8_t category);
void PatchHeaderTotalLength(Bytes& header, UacVersion version, std::uint16_t total);

Bytes InputTerminal10(std::uint8_t id, std::uint16_t type, std::uint8_t assoc, std::uint8_t channels);
Bytes InputTerminal20(std::uint8_t id, std::uint16_t type, std::uint8_t assoc, std::uint8_t clockId,
                      std::uint8_t channels, std::uint16_t controls);
Bytes OutputTerminal10(std::uint8_t id, std::uint16_t type, std::uint8_t assoc, std::uint8_t sourceId);
Bytes OutputTerminal20(std::uint8_t id, std::uint16_t type, std::uint8_t assoc, std::uint8_t sourceId,
                       std::uint8_t clockId, std::uint16_t controls);

// controls[0] is the master channel; class 1.0 entries are controlSize bytes, little-endian.
Bytes FeatureUnit10(std::uint8_t id, std::uint8_t sourceId, std::uint8_t controlSize,
                    std::span<const std::uint32_t> controls);
Bytes FeatureUnit20(std::uint8_t id, std::uint8_t sourceId, std::span<const std::uint32_t> controls);
Bytes ProcessingUnit10(std::uint8_t id, std::uint16_t processType, std::span<const std::uint8_t> sources,
                       std::uint8_t channels);

Bytes ClockSource20(std::uint8_t id, std::uint8_t attributes, std::uint8_t controls, std::uint8_t assoc);
Bytes ClockSelector20(std::uint8_t id, std::span<const std::uint8_t> sources, std::uint8_t controls);

// AudioStreaming.
Bytes AsGeneral10(std::uint8_t terminalLink, std::uint16_t formatTag);
Bytes AsGeneral20(std::uint8_t terminalLink, std::uint8_t formatType, std::uint32_t formats,
                  std::uint8_t channels);
// Discrete rates; an empty list is not a valid descriptor, use the continuous form.
Bytes FormatTypeI10(std::uint8_t channels, std::uint8_t subframeSize, std::uint8_t bitResolution,
                    std::span<const std::uint32_t> rates);
Bytes FormatTypeI10Continuous(std::uint8_t channels, std::uint8_t subframeSize, std::uint8_t bitResolution,
                              std::uint32_t lower, std::uint32_t upper);
Bytes FormatTypeI20(std::uint8_t subslotSize, std::uint8_t bitResolution);
Bytes CsEndpoint10(std::uint8_t attributes);
Bytes CsEndpoint20(std::uint8_t attributes, std::uint8_t controls);

}  // namespace desc

// Little-endian readers and writers shared by the descriptor code and the request answers.
inline std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t Le24(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16);
}
inline std::uint32_t Le32(const std::uint8_t* p) {
  return Le24(p) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void PutLe(Bytes& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace sim::uac
