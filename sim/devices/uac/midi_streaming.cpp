/*
 * Builds the descriptor bytes of a USB-MIDI MIDIStreaming interface from a MidiSpec.
 * MidiStreamingBlock lays out the optional header, then the jack descriptors and an optional
 * element, using the ids that Ids hands out. AddMidiStreaming emits the interface's alternate
 * settings, that block, and two bulk endpoints, OUT first. Each endpoint is followed by an
 * optional companion and its class-specific descriptor listing the embedded jacks it carries. The
 * header's total length is written twice: first over the block alone, then again in
 * AddMidiStreaming, where it may be widened over the endpoints or replaced by a given value.
 */
#include "sim/devices/uac/midi_streaming.h"

#include "sim/devices/uac/uac_codes.h"

namespace sim::uac {
namespace {

using sim::devices::Bytes;
using sim::devices::EndpointSpec;

constexpr std::uint8_t kMsHeader = 0x01;
constexpr std::uint8_t kMidiInJack = 0x02;
constexpr std::uint8_t kMidiOutJack = 0x03;
constexpr std::uint8_t kElement = 0x04;
constexpr std::uint8_t kMsGeneral = 0x01;
constexpr std::uint8_t kEmbedded = 0x01;
constexpr std::uint8_t kExternal = 0x02;
constexpr std::uint8_t kSuperSpeedCompanion = 0x30;

void Append(Bytes& out, const Bytes& d) { out.insert(out.end(), d.begin(), d.end()); }

// Six bytes, with the trailing string index left at zero.
Bytes InJack(std::uint8_t type, std::uint8_t id) { return {6, kCsInterface, kMidiInJack, type, id, 0}; }
// One input pin, connected to `source`.
Bytes OutJack(std::uint8_t type, std::uint8_t id, std::uint8_t source) {
  // The single source pin is pin 1 of `source`.
  return {9, kCsInterface, kMidiOutJack, type, id, 1, source, 1, 0};
}

// The MS endpoint descriptor: the embedded jacks the endpoint carries.
Bytes MsEndpoint(std::uint8_t firstJack, std::uint8_t count) {
  // The length grows by one byte per jack: three jacks starting at id 1 give {7, kCsEndpoint,
  // kMsGeneral, 3, 1, 2, 3}.
  Bytes d{static_cast<std::uint8_t>(4 + count), kCsEndpoint, kMsGeneral, count};
  for (std::uint8_t i = 0; i < count; ++i) d.push_back(static_cast<std::uint8_t>(firstJack + i));
  return d;
}

// Jack ids: embedded IN 1.., embedded OUT after them, then the external ones.
struct JackIds {
  std::uint8_t embeddedIn, embeddedOut, externalIn, externalOut;
};
// Ids are handed out in the order embedded IN, embedded OUT, external IN, external OUT. For
// example, 2 render and 1 capture cables give embedded IN 1-2, embedded OUT 3, external IN 4 and
// external OUT 5. Ids are reserved even when externalJacks is off.
JackIds Ids(const MidiSpec& s) {
  const auto r = s.renderCables;
  const auto k = s.captureCables;
  return {1, static_cast<std::uint8_t>(1 + r), static_cast<std::uint8_t>(1 + r + k),
          static_cast<std::uint8_t>(1 + r + k + k)};
}

}  // namespace

Bytes MidiStreamingBlock(const MidiSpec& s) {
  Bytes block;
  // Bytes 5 and 6 hold the little-endian total length, zero until it is patched at the end.
  if (s.header) block = {7, kCsInterface, kMsHeader, 0x00, 0x01, 0, 0};
  const JackIds ids = Ids(s);
  // Render cable i: embedded IN jack -> external OUT jack (to the world). Capture cable j: external IN
  // jack -> embedded OUT jack (to the host).
  for (std::uint8_t i = 0; i < s.renderCables; ++i) {
    Append(block, InJack(kEmbedded, static_cast<std::uint8_t>(ids.embeddedIn + i)));
    if (s.externalJacks)
      Append(block, OutJack(kExternal, static_cast<std::uint8_t>(ids.externalOut + i),
                            static_cast<std::uint8_t>(ids.embeddedIn + i)));
  }
  for (std::uint8_t j = 0; j < s.captureCables; ++j) {
    if (s.externalJacks) Append(block, InJack(kExternal, static_cast<std::uint8_t>(ids.externalIn + j)));
    Append(block, OutJack(kEmbedded, static_cast<std::uint8_t>(ids.embeddedOut + j),
                          static_cast<std::uint8_t>(ids.externalIn + j)));
  }
  // Appended after every jack, so its nine bytes count in the total below.
  if (s.element) Append(block, {9, kCsInterface, kElement, 0x40, 1, 1, 1, 1, 0});
  if (s.header) {
    // Example: header plus one render and one capture cable with external jacks gives 7+6+9+6+9 =
    // 37, written as 37 then 0.
    const auto total = static_cast<std::uint16_t>(block.size());
    block[5] = static_cast<std::uint8_t>(total);
    block[6] = static_cast<std::uint8_t>(total >> 8);
  }
  return block;
}

void AddMidiStreaming(sim::devices::ConfigurationBuilder& c, const MidiSpec& s, platform::usb::UsbSpeed speed) {
  // With alternateSetting 2, settings 0 and 1 are emitted bare. Only the last setting gets the
  // block and the endpoints, because everything after it attaches there. With 0 this loop does
  // nothing.
  for (std::uint8_t alt = 0; alt < s.alternateSetting; ++alt)
    c.Interface(s.interfaceNumber, alt, kClassAudio, kSubclassMidiStreaming, 0);
  c.Interface(s.interfaceNumber, s.alternateSetting, kClassAudio, kSubclassMidiStreaming, 0);

  Bytes block = MidiStreamingBlock(s);
  const JackIds ids = Ids(s);
  // The OUT endpoint carries the embedded IN jacks, the IN endpoint the embedded OUT jacks.
  struct Side {
    std::uint8_t address;
    bool msDescriptor;
    Bytes trailer;
  };
  // The OUT side comes first, so its endpoint precedes the IN one. The IN side always has its MS
  // descriptor; the OUT side has it only when outEndpointDescriptor is set.
  const Side sides[] = {
      {s.outEndpoint, s.outEndpointDescriptor, MsEndpoint(ids.embeddedIn, s.renderCables)},
      {s.inEndpoint, true, MsEndpoint(ids.embeddedOut, s.captureCables)},
  };
  const Bytes companion{6, kSuperSpeedCompanion, 0, 0, 0, 0};
  if (s.header) {
    // Each side is counted as a seven-byte endpoint, plus six bytes for a companion and its
    // trailer when emitted. With one cable each way the trailers are 5 bytes, so 37 grows to 37 +
    // 2×12 = 61.
    std::size_t total = block.size();
    if (s.totalCountsEndpoints)
      for (const Side& side : sides)
        total += 7 + (s.superSpeedCompanion ? companion.size() : 0) + (side.msDescriptor ? side.trailer.size() : 0);
    // A given totalLength wins over both computed values, which lets a test state a wrong length.
    if (s.totalLength) total = *s.totalLength;
    // This overwrites the value MidiStreamingBlock wrote, truncated to 16 bits.
    block[5] = static_cast<std::uint8_t>(total);
    block[6] = static_cast<std::uint8_t>(total >> 8);
  }
  c.Raw(block);
  for (const Side& side : sides) {
    c.Endpoint(EndpointSpec::Bulk(side.address, speed));
    if (s.superSpeedCompanion) c.Raw(companion);
    if (side.msDescriptor) c.Raw(side.trailer);
  }
}

}  // namespace sim::uac
