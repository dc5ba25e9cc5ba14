/*
 * Builds the byte images of USB Audio Class 1.0 and 2.0 class-specific descriptors. Each builder
 * starts a buffer with a zero placeholder for bLength, the descriptor type and the subtype. It
 * appends the fields in order, using PutLe for multi-byte little-endian values, and hands the
 * buffer to Finish, which writes the final size into byte 0. The AudioControl headers leave
 * wTotalLength at zero, and PatchHeaderTotalLength later writes it at a position that differs
 * between the two class versions.
 */
#include "sim/devices/uac/class_descriptors.h"

#include <stdexcept>

namespace sim::uac::desc {
namespace {

// Starts a class-specific descriptor; Finish writes bLength once the body is complete.
Bytes Begin(std::uint8_t type, std::uint8_t subtype) { return Bytes{0, type, subtype}; }

// bLength is one byte, so a descriptor that grows past 255 bytes throws instead of wrapping to a
// wrong length.
Bytes Finish(Bytes b) {
  if (b.size() > 255) throw std::length_error("class-specific descriptor longer than 255 bytes");
  b[0] = static_cast<std::uint8_t>(b.size());
  return b;
}

}  // namespace

// Layout is bLength, type, subtype, bcdADC (2 bytes), wTotalLength (2), bInCollection, then one
// interface number per streaming interface; with two streaming interfaces the result is 10 bytes.
Bytes AcHeader10(std::span<const std::uint8_t> streamingInterfaces) {
  Bytes b = Begin(kCsInterface, ac::kHeader);
  PutLe(b, kBcdAdc10, 2);
  PutLe(b, 0, 2);  // wTotalLength
  b.push_back(static_cast<std::uint8_t>(streamingInterfaces.size()));
  b.insert(b.end(), streamingInterfaces.begin(), streamingInterfaces.end());
  return Finish(std::move(b));
}

// Class 2.0 puts a category byte before wTotalLength, so this header is 9 bytes and wTotalLength
// sits one byte later than in 1.0.
Bytes AcHeader20(std::uint8_t category) {
  Bytes b = Begin(kCsInterface, ac::kHeader);
  PutLe(b, kBcdAdc20, 2);
  b.push_back(category);
  PutLe(b, 0, 2);  // wTotalLength
  b.push_back(0);  // bmControls: no latency control
  return Finish(std::move(b));
}

void PatchHeaderTotalLength(Bytes& header, UacVersion version, std::uint16_t total) {
  // The offsets follow from the two builders above: 3 leading bytes plus the 2-byte version give
  // 5, and the 2.0 category byte pushes it to 6. header.at throws std::out_of_range on a shorter
  // header.
  const std::size_t at = version == UacVersion::k20 ? 6 : 5;
  // Low byte first, matching PutLe.
  header.at(at) = static_cast<std::uint8_t>(total);
  header.at(at + 1) = static_cast<std::uint8_t>(total >> 8);
}

Bytes InputTerminal10(std::uint8_t id, std::uint16_t type, std::uint8_t assoc, std::uint8_t channels) {
  Bytes b = Begin(kCsInterface, ac::kInputTerminal);
  b.push_back(id);
  PutLe(b, type, 2);
  b.push_back(assoc);
  b.push_back(channels);
  // Only the stereo case gets a channel configuration; any other count reports 0.
  PutLe(b, channels == 2 ? 0x0003 : 0, 2);  // wChannelConfig: left/right for stereo
  b.push_back(0);                           // iChannelNames
  b.push_back(0);                           // iTerminal
  return Finish(std::move(b));
}

Bytes InputTerminal20(std::uint8_t id, std::uint16_t type, std::uint8_t assoc, std::uint8_t clockId,
                      std::uint8_t channels, std::uint16_t controls) {
  Bytes b = Begin(kCsInterface, ac::kInputTerminal);
  b.push_back(id);
  PutLe(b, type, 2);
  b.push_back(assoc);
  b.push_back(clockId);
  b.push_back(channels);
  // Class 2.0 widens the channel configuration to 4 bytes and inserts the clock entity ID and a
  // 2-byte controls field.
  PutLe(b, channels == 2 ? 0x00000003u : 0u, 4);  // bmChannelConfig
  b.push_back(0);                                 // iChannelNames
  PutLe(b, controls, 2);
  b.push_back(0);  // iTerminal
  return Finish(std::move(b));
}

// Always 9 bytes: placeholder, type, subtype, id, 2-byte terminal type, assoc, source and
// iTerminal.
Bytes OutputTerminal10(std::uint8_t id, std::uint16_t type, std::uint8_t assoc, std::uint8_t sourceId) {
  Bytes b = Begin(kCsInterface, ac::kOutputTerminal);
  b.push_back(id);
  PutLe(b, type, 2);
  b.push_back(assoc);
  b.push_back(sourceId);
  b.push_back(0);  // iTerminal
  return Finish(std::move(b));
}

Bytes OutputTerminal20(std::uint8_t id, std::uint16_t type, std::uint8_t assoc, std::uint8_t sourceId,
                       std::uint8_t clockId, std::uint16_t controls) {
  Bytes b = Begin(kCsInterface, ac::kOutputTerminal);
  b.push_back(id);
  PutLe(b, type, 2);
  b.push_back(assoc);
  b.push_back(sourceId);
  b.push_back(clockId);
  PutLe(b, controls, 2);
  b.push_back(0);  // iTerminal
  return Finish(std::move(b));
}

// Each entry in controls takes controlSize bytes, master channel first; e.g. stereo with
// controlSize 1 gives 3 entries and 6 + 3 + 1 = 10 bytes.
Bytes FeatureUnit10(std::uint8_t id, std::uint8_t sourceId, std::uint8_t controlSize,
                    std::span<const std::uint32_t> controls) {
  Bytes b = Begin(kCsInterface, ac::kFeatureUnit);
  b.push_back(id);
  b.push_back(sourceId);
  b.push_back(controlSize);
  // PutLe writes only the low controlSize bytes of each value, so higher bits are dropped.
  for (std::uint32_t c : controls) PutLe(b, c, controlSize);
  b.push_back(0);  // iFeature
  return Finish(std::move(b));
}

// Class 2.0 fixes each entry at 4 bytes and has no bControlSize field; stereo gives 5 + 12 + 1 =
// 18 bytes.
Bytes FeatureUnit20(std::uint8_t id, std::uint8_t sourceId, std::span<const std::uint32_t> controls) {
  Bytes b = Begin(kCsInterface, ac::kFeatureUnit);
  b.push_back(id);
  b.push_back(sourceId);
  for (std::uint32_t c : controls) PutLe(b, c, 4);
  b.push_back(0);  // iFeature
  return Finish(std::move(b));
}

Bytes ProcessingUnit10(std::uint8_t id, std::uint16_t processType, std::span<const std::uint8_t> sources,
                       std::uint8_t channels) {
  Bytes b = Begin(kCsInterface, ac::kProcessingUnit10);
  b.push_back(id);
  PutLe(b, processType, 2);
  // The source count is cast to one byte, ahead of the source IDs themselves.
  b.push_back(static_cast<std::uint8_t>(sources.size()));
  b.insert(b.end(), sources.begin(), sources.end());
  b.push_back(channels);
  PutLe(b, channels == 2 ? 0x0003 : 0, 2);  // wChannelConfig
  b.push_back(0);                           // iChannelNames
  b.push_back(1);                           // bControlSize
  // A single control byte with only bit 0 set.
  b.push_back(0x01);                        // bmControls: enable
  b.push_back(0);                           // iProcessing
  return Finish(std::move(b));
}

Bytes ClockSource20(std::uint8_t id, std::uint8_t attributes, std::uint8_t controls, std::uint8_t assoc) {
  Bytes b = Begin(kCsInterface, ac::kClockSource);
  b.push_back(id);
  b.push_back(attributes);
  b.push_back(controls);
  b.push_back(assoc);
  b.push_back(0);  // iClockSource
  return Finish(std::move(b));
}

Bytes ClockSelector20(std::uint8_t id, std::span<const std::uint8_t> sources, std::uint8_t controls) {
  Bytes b = Begin(kCsInterface, ac::kClockSelector);
  b.push_back(id);
  // Count first, then the source clock IDs, then the controls byte.
  b.push_back(static_cast<std::uint8_t>(sources.size()));
  b.insert(b.end(), sources.begin(), sources.end());
  b.push_back(controls);
  b.push_back(0);  // iClockSelector
  return Finish(std::move(b));
}

Bytes AsGeneral10(std::uint8_t terminalLink, std::uint16_t formatTag) {
  Bytes b = Begin(kCsInterface, as::kGeneral);
  b.push_back(terminalLink);
  b.push_back(1);  // bDelay
  PutLe(b, formatTag, 2);
  return Finish(std::move(b));
}

// Unlike the 1.0 form, the channel count and configuration are carried here rather than in the
// format type descriptor.
Bytes AsGeneral20(std::uint8_t terminalLink, std::uint8_t formatType, std::uint32_t formats,
                  std::uint8_t channels) {
  Bytes b = Begin(kCsInterface, as::kGeneral);
  b.push_back(terminalLink);
  b.push_back(0);  // bmControls
  b.push_back(formatType);
  PutLe(b, formats, 4);
  b.push_back(channels);
  PutLe(b, channels == 2 ? 0x00000003u : 0u, 4);  // bmChannelConfig
  b.push_back(0);                                 // iChannelNames
  return Finish(std::move(b));
}

Bytes FormatTypeI10(std::uint8_t channels, std::uint8_t subframeSize, std::uint8_t bitResolution,
                    std::span<const std::uint32_t> rates) {
  // The count is one byte and each rate takes 3 bytes. 82 rates give 8 + 246 = 254 bytes, the most
  // that fits under Finish's 255-byte limit, while 83 would need 257.
  if (rates.empty() || rates.size() > 82) throw std::invalid_argument("format type I needs 1 to 82 rates");
  Bytes b = Begin(kCsInterface, as::kFormatType);
  b.push_back(as::kFormatTypeI);
  b.push_back(channels);
  b.push_back(subframeSize);
  b.push_back(bitResolution);
  b.push_back(static_cast<std::uint8_t>(rates.size()));
  // Rates are written as 24 bits, so bits above 23 are dropped.
  for (std::uint32_t r : rates) PutLe(b, r, 3);
  return Finish(std::move(b));
}

Bytes FormatTypeI10Continuous(std::uint8_t channels, std::uint8_t subframeSize, std::uint8_t bitResolution,
                              std::uint32_t lower, std::uint32_t upper) {
  Bytes b = Begin(kCsInterface, as::kFormatType);
  b.push_back(as::kFormatTypeI);
  b.push_back(channels);
  b.push_back(subframeSize);
  b.push_back(bitResolution);
  b.push_back(0);  // bSamFreqType 0: continuous
  // Lower bound then upper bound, 3 bytes each, so the descriptor is always 14 bytes.
  PutLe(b, lower, 3);
  PutLe(b, upper, 3);
  return Finish(std::move(b));
}

// Only slot size and bit resolution, 6 bytes; the channel count goes in AsGeneral20.
Bytes FormatTypeI20(std::uint8_t subslotSize, std::uint8_t bitResolution) {
  Bytes b = Begin(kCsInterface, as::kFormatType);
  b.push_back(as::kFormatTypeI);
  b.push_back(subslotSize);
  b.push_back(bitResolution);
  return Finish(std::move(b));
}

// Seven bytes with the lock delay zeroed; the 2.0 form below adds a controls byte for 8.
Bytes CsEndpoint10(std::uint8_t attributes) {
  Bytes b = Begin(kCsEndpoint, as::kEpGeneral);
  b.push_back(attributes);
  b.push_back(0);  // bLockDelayUnits
  PutLe(b, 0, 2);  // wLockDelay
  return Finish(std::move(b));
}

Bytes CsEndpoint20(std::uint8_t attributes, std::uint8_t controls) {
  Bytes b = Begin(kCsEndpoint, as::kEpGeneral);
  b.push_back(attributes);
  b.push_back(controls);
  b.push_back(0);  // bLockDelayUnits
  PutLe(b, 0, 2);  // wLockDelay
  return Finish(std::move(b));
}

}  // namespace sim::uac::desc
