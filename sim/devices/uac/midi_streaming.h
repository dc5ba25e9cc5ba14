// A USB-MIDI 1.0 MIDIStreaming interface (class 1, subclass 3): the class-specific MS header (wTotalLength
// counting the header and the jacks), embedded and external MIDI IN and OUT jacks, and a bulk IN and a
// bulk OUT endpoint each followed by its class-specific MS endpoint descriptor. The knobs make the
// malformed and unusual variants discovery must judge.
#pragma once

#include <cstdint>
#include <optional>

#include "sim/devices/descriptor_builder.h"

namespace sim::uac {

struct MidiSpec {
  std::uint8_t interfaceNumber = 1;
  std::uint8_t renderCables = 1;   // embedded MIDI IN jacks: host to device
  std::uint8_t captureCables = 1;  // embedded MIDI OUT jacks: device to host
  bool externalJacks = true;       // one external IN and OUT jack per cable
  std::uint8_t inEndpoint = 0x81;
  std::uint8_t outEndpoint = 0x02;
  bool superSpeedCompanion = false;  // a companion between each endpoint and its MS descriptor

  // Variants.
  bool header = true;                       // the MS header
  bool element = false;                     // an element descriptor among the jacks
  bool outEndpointDescriptor = true;        // the OUT endpoint's MS descriptor
  bool totalCountsEndpoints = false;        // wTotalLength runs over the endpoints too
  std::optional<std::uint16_t> totalLength;  // wTotalLength as given
  std::uint8_t alternateSetting = 0;        // >0: alternate setting 0 has no endpoints, this one is MIDI
};

// The class-specific block (header and jacks) of `spec`, wTotalLength filled in.
sim::devices::Bytes MidiStreamingBlock(const MidiSpec& spec);
// Appends the interface (all its alternate settings) to `configuration`.
void AddMidiStreaming(sim::devices::ConfigurationBuilder& configuration, const MidiSpec& spec,
                      platform::usb::UsbSpeed speed);

}  // namespace sim::uac
