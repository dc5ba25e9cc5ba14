// What a configuration descriptor says about its USB Audio Class function: the AudioControl
// interface with its entities, and every AudioStreaming interface with its alternate settings.
// Device models answer class requests from this, whether the bytes came from the builder or from
// a file, so the same reading serves both and refuses what cannot be read safely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/devices/uac/class_descriptors.h"

namespace sim::uac {

// One class-specific AudioControl descriptor the models act on (terminals, units, clocks).
struct EntityLayout {
  std::uint8_t subtype = 0;
  std::uint8_t id = 0;
  std::size_t offset = 0;  // within the configuration descriptor
  Bytes bytes;             // the whole descriptor
};

struct EndpointLayout {
  std::uint8_t address = 0;
  std::uint8_t attributes = 0;
  std::uint16_t maxPacketSize = 0;
  std::uint8_t interval = 0;
  std::uint8_t length = 0;
  Bytes csEndpoint;  // class-specific EP_GENERAL that follows it, empty when none
};

struct AltSettingLayout {
  std::uint8_t alternate = 0;
  std::vector<EndpointLayout> endpoints;
  Bytes asGeneral;   // empty when absent
  Bytes formatType;  // empty when absent

  // Data endpoint: the first endpoint that is not a feedback endpoint; null when none.
  const EndpointLayout* DataEndpoint() const;
  // Class 1.0 format type I rates: discrete list, or {lower, upper} with continuous set.
  std::vector<std::uint32_t> Rates10(bool* continuous) const;
};

struct StreamingLayout {
  std::uint8_t interfaceNumber = 0;
  std::vector<AltSettingLayout> alts;  // in descriptor order
  const AltSettingLayout* Alt(std::uint8_t alternate) const;
};

struct FunctionLayout {
  std::uint8_t acInterface = 0;
  UacVersion version = UacVersion::k10;
  std::vector<EntityLayout> entities;
  std::vector<StreamingLayout> streaming;

  const EntityLayout* Entity(std::uint8_t id) const;
  const StreamingLayout* Streaming(std::uint8_t interfaceNumber) const;
};

// Reads the first audio function of a configuration descriptor (interface class 1 or 0xFF,
// subclass 1 for AudioControl, 2 for AudioStreaming). No AudioControl interface gives an empty
// optional without an error (a device without an audio function). Malformed bytes give an empty
// optional and a one-line description in *error naming the descriptor and its byte offset (the
// configuration's own offset plus fileOffset, so a loader can name the byte in its file).
std::optional<FunctionLayout> ReadFunctionLayout(std::span<const std::uint8_t> configuration,
                                                 std::string* error, std::size_t fileOffset = 0);

// The smallest bLength a class-specific AudioControl descriptor needs before its fields can be read;
// 0 for subtypes the models do not act on.
std::size_t MinimumEntityLength(UacVersion version, std::span<const std::uint8_t> descriptor);

}  // namespace sim::uac
