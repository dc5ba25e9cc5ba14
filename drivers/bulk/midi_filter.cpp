/*
 * Builds the port-class filter of a MIDI function from its render and capture cable counts, and
 * maps pin numbers back to cables. Four pin groups come in fixed order, each repeated once per
 * cable: render streaming in, capture bridge in, capture streaming out and render bridge out.
 * Every pin gets a MIDI node of the same index, and each streaming path runs pin, node, node, pin.
 * BuildMidiFilter and MidiPinCable walk kPinGroups the same way, so reordering it changes both
 * numberings.
 */
#include "drivers/bulk/midi_filter.h"

#include "platform/km/rtl_memory.h"

namespace drivers::bulk {

namespace {

// Streaming pins carry MIDI bytes; bridge pins name the MIDI bus on the device side.
constexpr KSDATARANGE MusicRange(ULONG size, const GUID& subFormat) {
  KSDATARANGE range{};
  range.FormatSize = size;
  range.MajorFormat = KSDATAFORMAT_TYPE_MUSIC;
  range.SubFormat = subFormat;
  range.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
  return range;
}
constexpr KSDATARANGE_MUSIC kStreamingRange = {MusicRange(sizeof(KSDATARANGE_MUSIC), KSDATAFORMAT_SUBTYPE_MIDI),
                                               KSMUSIC_TECHNOLOGY_PORT, 0, 0, 0xFFFF};
constexpr KSDATARANGE kBridgeRange = MusicRange(sizeof(KSDATARANGE), KSDATAFORMAT_SUBTYPE_MIDI_BUS);
// A music range begins with its KSDATARANGE, whose FormatSize covers the whole music range, so its
// address serves as a PKSDATARANGE.
const PKSDATARANGE kStreamingRanges[] = {
    reinterpret_cast<PKSDATARANGE>(const_cast<KSDATARANGE_MUSIC*>(&kStreamingRange))};
const PKSDATARANGE kBridgeRanges[] = {const_cast<PKSDATARANGE>(&kBridgeRange)};

enum class NameSet { kNone, kBridgeIn, kBridgeOut };

// One group of pins, in filter order.
struct PinGroup {
  bool render;  // counted by the render cables (else by the capture cables)
  KSPIN_DATAFLOW dataFlow;
  KSPIN_COMMUNICATION communication;
  const GUID* category;
  const PKSDATARANGE* ranges;
  ULONG instances;  // global, filter and minimum alike
  NameSet names;
};
constexpr PinGroup kPinGroups[] = {
    {true, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &KSNODETYPE_SYNTHESIZER, kStreamingRanges, 1,
     NameSet::kNone},
    {false, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_BRIDGE, &KSCATEGORY_AUDIO, kBridgeRanges, 0,
     NameSet::kBridgeIn},
    {false, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, &KSNODETYPE_SYNTHESIZER, kStreamingRanges, 1,
     NameSet::kNone},
    {true, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_BRIDGE, &KSCATEGORY_AUDIO, kBridgeRanges, 0,
     NameSet::kBridgeOut},
};

// Node pins of a connection: data enters a node at pin 1 and leaves at pin 0.
constexpr ULONG kNodeIn = 1;
constexpr ULONG kNodeOut = 0;

// Adds n to Data1, so each cable's bridge pin gets its own name GUID; cable 0 keeps the base.
GUID Numbered(const GUID& base, ULONG n) {
  GUID g = base;
  g.Data1 += n;
  return g;
}

}  // namespace

void BuildMidiFilter(MidiFilter* f, ULONG renderCables, ULONG captureCables) {
  // Counts above kMidiMaxCables are cut to it; bridge names exist only for that many cables.
  const ULONG r = renderCables < kMidiMaxCables ? renderCables : kMidiMaxCables;
  const ULONG k = captureCables < kMidiMaxCables ? captureCables : kMidiMaxCables;
  // Zeroing first leaves every field not set below at zero.
  RtlZeroMemory(f, sizeof(*f));
  for (ULONG j = 0; j < kMidiMaxCables; ++j) {
    f->bridgeInNames[j] = Numbered(kMidiBridgeInName, j);
    f->bridgeOutNames[j] = Numbered(kMidiBridgeOutName, j);
  }

  ULONG pin = 0;
  for (const PinGroup& group : kPinGroups) {
    const ULONG count = group.render ? r : k;
    // pin runs on across groups, numbering pins consecutively in group order, while i is the cable
    // index within the group.
    for (ULONG i = 0; i < count; ++i, ++pin) {
      PCPIN_DESCRIPTOR& p = f->pins[pin];
      p.MaxGlobalInstanceCount = p.MaxFilterInstanceCount = p.MinFilterInstanceCount = group.instances;
      p.KsPinDescriptor.DataRangesCount = 1;
      p.KsPinDescriptor.DataRanges = group.ranges;
      p.KsPinDescriptor.DataFlow = group.dataFlow;
      p.KsPinDescriptor.Communication = group.communication;
      p.KsPinDescriptor.Category = group.category;
      p.KsPinDescriptor.Name = group.names == NameSet::kBridgeIn    ? &f->bridgeInNames[i]
                               : group.names == NameSet::kBridgeOut ? &f->bridgeOutNames[i]
                                                                    : nullptr;
      // There is one node per pin with the same index, so the node count equals the pin count.
      f->nodes[pin].Type = &kMidiNodeType;
    }
  }

  // pin -> node pin -> node (pin + span) -> pin + span, for each streaming direction.
  ULONG c = 0;
  auto chain = [&](ULONG first, ULONG second) {
    f->connections[c++] = {PCFILTER_NODE, first, first, kNodeIn};
    f->connections[c++] = {first, kNodeOut, second, kNodeIn};
    f->connections[c++] = {second, kNodeOut, PCFILTER_NODE, second};
  };
  // With r=2 and k=1, pins 0-1 are render streaming, 2 is capture bridge, 3 is capture streaming
  // and 4-5 are render bridge; render cable 1 runs pin 1, node 1, node 5, pin 5.
  for (ULONG i = 0; i < r; ++i) chain(i, r + 2 * k + i);
  for (ULONG j = 0; j < k; ++j) chain(r + j, r + k + j);

  f->descriptor.PinSize = sizeof(PCPIN_DESCRIPTOR);
  // This is 2r+2k pins; each chain adds three connections, so ConnectionCount is 3(r+k).
  f->descriptor.PinCount = pin;
  f->descriptor.Pins = f->pins;
  f->descriptor.NodeSize = sizeof(PCNODE_DESCRIPTOR);
  f->descriptor.NodeCount = pin;
  f->descriptor.Nodes = f->nodes;
  f->descriptor.ConnectionCount = c;
  f->descriptor.Connections = f->connections;
}

NTSTATUS MidiPinCable(ULONG pin, ULONG renderCables, ULONG captureCables, PUCHAR cable) {
  ULONG base = 0;
  for (const PinGroup& group : kPinGroups) {
    const ULONG count = group.render ? renderCables : captureCables;
    // Worked case: pin 3 with r=2, k=1 misses the groups of 2 and 1 and lands in the third group
    // as cable 0.
    if (pin - base < count) {
      *cable = static_cast<UCHAR>(pin - base);
      return STATUS_SUCCESS;
    }
    base += count;
  }
  return STATUS_INVALID_PARAMETER;
}

}  // namespace drivers::bulk
