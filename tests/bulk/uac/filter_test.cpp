// Filter descriptors read the way the port reads them (stepping by PinSize and NodeSize): pins, nodes,
// chains and connections for render, duplex, capture-only and terminal-less devices, the tone and
// device-specific nodes, data ranges the filter owns, and failures that free what was built.
#include <cstring>
#include <deque>

#include "platform/km/version.h"
#include "tests/bulk/uac/uac_fixture.h"

// Connections compare field by field (found by argument lookup, so beside the record's own namespace).
inline bool operator==(const PCCONNECTION_DESCRIPTOR& a, const PCCONNECTION_DESCRIPTOR& b) {
  // Only the four endpoint fields are compared, so two connections are equal exactly when they
  // join the same node ends.
  return a.FromNode == b.FromNode && a.FromNodePin == b.FromNodePin && a.ToNode == b.ToNode &&
         a.ToNodePin == b.ToNodePin;
}

namespace uac_test {
namespace {

// Marks a connection end that is a filter pin rather than a node; the pin index then goes in the
// matching pin field.
constexpr ULONG F = KSFILTER_NODE;

// Holds the pin fields that differ between streaming and bridge pins; the fields every pin shares
// are checked directly in ExpectPin.
struct PinView {
  ULONG flow, communication;
  const GUID* category;
  ULONG maxGlobal, maxFilter, minFilter;
};

// Copies the counted array into a vector so a whole connection list can be compared against a
// braced list in one expectation.
std::vector<PCCONNECTION_DESCRIPTOR> Connections(const PCFILTER_DESCRIPTOR& filter) {
  return {filter.Connections, filter.Connections + filter.ConnectionCount};
}

// Node types by value: the driver library has its own copies of the GUID constants.
std::vector<GUID> NodeTypes(const PCFILTER_DESCRIPTOR& filter) {
  std::vector<GUID> types;
  // Type is a pointer, so the GUID it points to is copied; comparing the pointers would fail
  // against the test's own constants.
  for (ULONG i = 0; i < filter.NodeCount; ++i) types.push_back(*PcFilterNode(filter, i)->Type);
  return types;
}

// Every connection joins a real pin (as a pin end) or a node's output (pin 0) to a node's input (pin 1).
void ExpectConnectionsValid(const PCFILTER_DESCRIPTOR& filter) {
  // Node ends always use pin 0 for output and pin 1 for input, so any other pin number on a node
  // end is an error.
  for (const auto& c : Connections(filter)) {
    if (c.FromNode == F)
      EXPECT_LT(c.FromNodePin, filter.PinCount);
    else
      EXPECT_TRUE(c.FromNode < filter.NodeCount && c.FromNodePin == 0);
    if (c.ToNode == F)
      EXPECT_LT(c.ToNodePin, filter.PinCount);
    else
      EXPECT_TRUE(c.ToNode < filter.NodeCount && c.ToNodePin == 1);
  }
}

// Checks the fields every pin shares (no automation table, interfaces, mediums or name) plus the
// fields that PinView varies.
void ExpectPin(const PCFILTER_DESCRIPTOR& filter, ULONG index, const PinView& expected) {
  SCOPED_TRACE("pin " + std::to_string(index));
  const PCPIN_DESCRIPTOR& pin = *PcFilterPin(filter, index);
  EXPECT_EQ(pin.KsPinDescriptor.DataFlow, expected.flow);
  EXPECT_EQ(pin.KsPinDescriptor.Communication, expected.communication);
  // A null expected category means the pin must have none; otherwise the GUIDs are compared by
  // value rather than by address.
  if (expected.category == nullptr)
    EXPECT_EQ(pin.KsPinDescriptor.Category, nullptr);
  else
    EXPECT_EQ(*pin.KsPinDescriptor.Category, *expected.category);
  EXPECT_EQ(pin.MaxGlobalInstanceCount, expected.maxGlobal);
  EXPECT_EQ(pin.MaxFilterInstanceCount, expected.maxFilter);
  EXPECT_EQ(pin.MinFilterInstanceCount, expected.minFilter);
  EXPECT_EQ(pin.AutomationTable, nullptr);
  EXPECT_EQ(pin.KsPinDescriptor.InterfacesCount, 0u);
  EXPECT_EQ(pin.KsPinDescriptor.MediumsCount, 0u);
  EXPECT_EQ(pin.KsPinDescriptor.Name, nullptr);
  // Only bridge pins get their single range checked here; streaming pins carry the interface's
  // ranges, which RenderDevice checks separately.
  if (expected.communication == KSPIN_COMMUNICATION_BRIDGE) {
    ASSERT_EQ(pin.KsPinDescriptor.DataRangesCount, 1u);
    const KSDATARANGE& range = *pin.KsPinDescriptor.DataRanges[0];
    // 64 is the size of a plain KSDATARANGE with no audio fields after it, as an analog bridge
    // range needs no format details.
    EXPECT_EQ(range.FormatSize, 64u);
    EXPECT_EQ(range.MajorFormat, KSDATAFORMAT_TYPE_AUDIO);
    EXPECT_EQ(range.SubFormat, KSDATAFORMAT_SUBTYPE_ANALOG);
    EXPECT_EQ(range.Specifier, KSDATAFORMAT_SPECIFIER_NONE);
  }
}

// A streaming pin allows one instance globally and per filter, and needs none to exist.
const PinView kStreamingIn = {KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO, 1, 1, 0};
const PinView kStreamingOut = {KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO, 1, 1, 0};
// A bridge pin's category is the GUID for the terminal type, and all three instance counts are
// zero.
PinView BridgeIn(USHORT type) {
  return {KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_BRIDGE, GetNodeTypeGuid(type), 0, 0, 0};
}
PinView BridgeOut(USHORT type) {
  return {KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_BRIDGE, GetNodeTypeGuid(type), 0, 0, 0};
}

class FilterTest : public UacTest {
 protected:
  // Frees every filter the test built before the base teardown runs, and skips this when no audio
  // object exists.
  void TearDown() override {
    for (PCFILTER_DESCRIPTOR& f : filters_)
      if (audio_) audio_->FreeFilter(&f);
    UacTest::TearDown();
  }
  // The status is checked as an expectation, so the filter is returned even when the build fails,
  // and callers can inspect what it left behind.
  PCFILTER_DESCRIPTOR& Build(NTSTATUS expected = STATUS_SUCCESS) {
    filters_.emplace_back();
    PCFILTER_DESCRIPTOR& filter = filters_.back();
    // Filling with 0xCC means any field the build left unset shows up as 0xCC instead of passing
    // as zero by chance.
    std::memset(&filter, 0xCC, sizeof(filter));  // the build zeroes whatever the caller had there
    EXPECT_EQ(Audio().BuildFilter(&filter), expected);
    return filter;
  }
  // A deque keeps references to earlier filters valid when emplace_back adds one, which lets a
  // test hold an old filter across a second Build.
  std::deque<PCFILTER_DESCRIPTOR> filters_;
};

TEST_F(FilterTest, RenderDevice) {
  Plug(models::MakeUac2RenderOnlyDevice());
  Ready();
  // The three ints give distinct addresses that the test only compares, so each table pointer can
  // be traced to the record that receives it.
  int filterTable = 0, muteTable = 0, volumeTable = 0;
  const FilterAutomationTables tables = {reinterpret_cast<const PCAUTOMATION_TABLE*>(&filterTable),
                                         reinterpret_cast<const PCAUTOMATION_TABLE*>(&muteTable),
                                         reinterpret_cast<const PCAUTOMATION_TABLE*>(&volumeTable)};
  Audio().SetAutomationTables(tables);
  const PCFILTER_DESCRIPTOR& filter = Build();
  EXPECT_EQ(filter.Version, 0u);
  EXPECT_EQ(filter.AutomationTable, tables.filter);
  // Pin and node records are 144 bytes each; the private tails read further down sit inside that
  // size.
  EXPECT_EQ(filter.PinSize, 144u);
  EXPECT_EQ(filter.NodeSize, 144u);
  EXPECT_EQ(filter.CategoryCount, 0u);
  EXPECT_EQ(filter.Categories, nullptr);
  ASSERT_EQ(filter.PinCount, 2u);
  ExpectPin(filter, 0, kStreamingIn);
  ExpectPin(filter, 1, BridgeOut(sim::uac::tt::kHeadphones));
  // The feature unit's nodes sit right after its source, so they come out in reverse order.
  EXPECT_EQ(NodeTypes(filter), (std::vector<GUID>{KSNODETYPE_DAC, KSNODETYPE_MUTE, KSNODETYPE_VOLUME}));
  EXPECT_EQ(PcFilterNode(filter, 0)->AutomationTable, nullptr);
  EXPECT_EQ(PcFilterNode(filter, 1)->AutomationTable, tables.mute);
  EXPECT_EQ(PcFilterNode(filter, 2)->AutomationTable, tables.volume);
  // Trace: filter pin 0 feeds node 2 (volume), then node 1 (mute), then node 0 (DAC), which feeds
  // filter pin 1, the headphones.
  EXPECT_EQ(Connections(filter),
            (std::vector<PCCONNECTION_DESCRIPTOR>{{F, 0, 2, 1}, {2, 0, 1, 1}, {1, 0, 0, 1}, {0, 0, F, 1}}));
  ExpectConnectionsValid(filter);

  // The streaming pin carries the render interface's ranges as copies of its own.
  const StreamingInterface* si = Audio().GetInterface(0);
  const KSPIN_DESCRIPTOR& ks = PcFilterPin(filter, 0)->KsPinDescriptor;
  ASSERT_EQ(ks.DataRangesCount, si->dataRangeCount);
  for (ULONG i = 0; i < ks.DataRangesCount; ++i) {
    // An entry counts as the attribute list when the entry before it carries
    // KSDATARANGE_ATTRIBUTES; any other entry is a range.
    const bool attributes = i > 0 && (si->dataRanges[i - 1]->Flags & KSDATARANGE_ATTRIBUTES) != 0;
    if (attributes) {
      EXPECT_EQ(ks.DataRanges[i], si->dataRanges[i]);  // the static attribute list
      continue;
    }
    // A range must sit at a different address but hold the same 88 bytes, which is the size of a
    // KSDATARANGE_AUDIO, so the filter owns a copy.
    EXPECT_NE(ks.DataRanges[i], si->dataRanges[i]);
    EXPECT_EQ(std::memcmp(ks.DataRanges[i], si->dataRanges[i], 88), 0);
  }
  // The private tails name the entities the records stand for.
  const auto* pins = reinterpret_cast<const FilterPinRecord*>(filter.Pins);
  const auto* nodes = reinterpret_cast<const FilterNodeRecord*>(filter.Nodes);
  // The headphones pin links to the render output terminal and is marked as a pin link.
  EXPECT_EQ(pins[1].link.entity, Audio().FindEntity(models::kRenderOutputTerminal));
  EXPECT_EQ(pins[1].link.isPin, 1u);
  EXPECT_EQ(nodes[2].link.entity, Audio().FindEntity(models::kRenderFeatureUnit));
  EXPECT_EQ(nodes[2].link.index, 2u);
  // The DAC node stands for no entity, so its link is null.
  EXPECT_EQ(nodes[0].link.entity, nullptr);
}

TEST_F(FilterTest, DuplexDeviceChainsBothPaths) {
  Plug(models::MakeUac2StereoDevice());
  Ready();
  const PCFILTER_DESCRIPTOR& filter = Build();
  ASSERT_EQ(filter.PinCount, 4u);
  ExpectPin(filter, 0, kStreamingIn);
  ExpectPin(filter, 1, BridgeOut(sim::uac::tt::kSpeaker));
  ExpectPin(filter, 2, BridgeIn(sim::uac::tt::kLineConnector));
  ExpectPin(filter, 3, kStreamingOut);
  // Node indices: ADC 0, DAC 1, render mute and volume 2 and 3, capture mute and volume 4 and 5,
  // which the connection indices below rely on.
  EXPECT_EQ(NodeTypes(filter), (std::vector<GUID>{KSNODETYPE_ADC, KSNODETYPE_DAC, KSNODETYPE_MUTE,
                                                  KSNODETYPE_VOLUME, KSNODETYPE_MUTE, KSNODETYPE_VOLUME}));
  // Capture: line in, ADC, the capture unit's nodes, USB out; then render: USB in, the render unit's
  // nodes, DAC, speaker.
  EXPECT_EQ(Connections(filter), (std::vector<PCCONNECTION_DESCRIPTOR>{{F, 2, 0, 1},
                                                                       {0, 0, 5, 1},
                                                                       {5, 0, 4, 1},
                                                                       {4, 0, F, 3},
                                                                       {F, 0, 3, 1},
                                                                       {3, 0, 2, 1},
                                                                       {2, 0, 1, 1},
                                                                       {1, 0, F, 1}}));
  // Trace: capture runs from filter pin 2 to the ADC (0), then volume 5, then mute 4, then filter
  // pin 3; render runs from pin 0 to volume 3, mute 2, DAC 1, then pin 1.
  ExpectConnectionsValid(filter);
}

TEST_F(FilterTest, CaptureOnlyDeviceAndAnUnplacedUnit) {
  UacFunctionBuilder f(UacVersion::k20, UsbSpeed::High);
  f.ClockSource(0x10, sim::uac::Rates({48000}))
      .InputTerminal(4, sim::uac::tt::kMicrophone, 2, 0x10)
      .FeatureUnit(5, 4, 2, FuControls::MasterOnly())
      .OutputTerminal(6, sim::uac::tt::kUsbStreaming, 5, 0x10)
      // Its source is the last member of the capture chain: it stays outside every chain.
      .FeatureUnit(7, 6, 2, FuControls::MasterOnly());
  // Endpoint 0x81 has the IN direction bit set, so this interface makes the device capture-only.
  f.Streaming(1, 6, 0x81).Alt(sim::uac::Pcm(2, 24, 4));
  Plug(Assemble(f, UsbSpeed::High));
  Ready();
  const PCFILTER_DESCRIPTOR& filter = Build();
  ASSERT_EQ(filter.PinCount, 2u);
  ExpectPin(filter, 0, BridgeIn(sim::uac::tt::kMicrophone));
  ExpectPin(filter, 1, kStreamingOut);
  EXPECT_EQ(NodeTypes(filter), (std::vector<GUID>{KSNODETYPE_ADC, KSNODETYPE_MUTE, KSNODETYPE_VOLUME,
                                                  KSNODETYPE_MUTE, KSNODETYPE_VOLUME}));
  // Unit 7's mute and volume (nodes 3 and 4) still appear as nodes, but no connection touches
  // them.
  EXPECT_EQ(Connections(filter),
            (std::vector<PCCONNECTION_DESCRIPTOR>{{F, 0, 0, 1}, {0, 0, 2, 1}, {2, 0, 1, 1}, {1, 0, F, 1}}));
  ExpectConnectionsValid(filter);
}

// A device with only a clock yields zero pins, nodes and connections, yet the build still
// succeeds.
TEST_F(FilterTest, DeviceWithoutTerminalsGivesAnEmptyFilter) {
  UacFunctionBuilder f(UacVersion::k20, UsbSpeed::High);
  f.ClockSource(0x10, sim::uac::Rates({48000}));
  Plug(Assemble(f, UsbSpeed::High));
  Ready();
  const PCFILTER_DESCRIPTOR& filter = Build();
  EXPECT_EQ(filter.PinCount, 0u);
  EXPECT_EQ(filter.Pins, nullptr);
  EXPECT_EQ(filter.NodeCount, 0u);
  EXPECT_EQ(filter.ConnectionCount, 0u);
  // PinSize is set even when there are no pins, so a consumer stepping by it never sees the 0xCC
  // fill.
  EXPECT_EQ(filter.PinSize, 144u);
}

TEST_F(FilterTest, ToneAndDeviceSpecificNodes) {
  struct Case {
    const char* name;
    ULONG masterControls;  // class 2.0 bmaControls of the master channel
    std::vector<GUID> unitNodes;
  };
  // Each class 2.0 control takes two bits, with control n at bits 2n and 2n+1; only the low bit of
  // the pair is set, so for example bit(2) = 1 << 4 = 0x10.
  const auto bit = [](ULONG control) { return 1u << (2 * control); };
  const Case cases[] = {
      // Bass and treble are one tone node.
      {"bass and treble", bit(2) | bit(4), {KSNODETYPE_TONE}},
      {"bass boost alone", bit(8), {KSNODETYPE_TONE}},
      {"equaliser, gain, delay, loudness",
       bit(5) | bit(6) | bit(7) | bit(9),
       {KSNODETYPE_EQUALIZER, KSNODETYPE_AGC, KSNODETYPE_DELAY, KSNODETYPE_LOUDNESS}},
      // Controls 10 to 14: one device-specific node each.
      {"controls 10 to 14",
       bit(10) | bit(11) | bit(12) | bit(13) | bit(14),
       {KSNODETYPE_DEV_SPECIFIC, KSNODETYPE_DEV_SPECIFIC, KSNODETYPE_DEV_SPECIFIC, KSNODETYPE_DEV_SPECIFIC,
        KSNODETYPE_DEV_SPECIFIC}},
      {"no control", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UacFunctionBuilder f(UacVersion::k20, UsbSpeed::High);
    f.ClockSource(0x10, sim::uac::Rates({48000}))
        .InputTerminal(1, sim::uac::tt::kUsbStreaming, 2, 0x10)
        .FeatureUnit(2, 1, 2, FuControls::MasterOnly())
        .OutputTerminal(3, sim::uac::tt::kSpeaker, 2, 0x10);
    f.Streaming(1, 1, 0x01).Alt(sim::uac::Pcm(2, 24, 4));
    Bytes configuration = f.Configuration();
    // Ten bytes: length, 0x24, subtype 0x06, unit 2, source 1, the master controls little-endian
    // in four bytes, and a closing zero, with no per-channel entries.
    const Bytes unit = {10,
                        0x24,
                        0x06,
                        2,
                        1,
                        static_cast<UCHAR>(c.masterControls),
                        static_cast<UCHAR>(c.masterControls >> 8),
                        static_cast<UCHAR>(c.masterControls >> 16),
                        static_cast<UCHAR>(c.masterControls >> 24),
                        0};
    // Asserted so that a failed swap cannot silently leave the builder's own unit in place.
    ASSERT_TRUE(ReplaceClassDescriptor(configuration, 0x06, 2, unit));
    Plug(RawDevice(configuration, UsbSpeed::High));
    // The raw device answers no class request; the clock's list comes from a scripted RANGE answer.
    Device().SetClassHandler([](const SetupPacket& setup, std::span<UCHAR> data) {
      const Bytes range = RangeAnswer(1, {{48000, 48000, 0}});
      if (setup.bRequest != 2) return sim::devices::ControlResult::Stall();
      const size_t n = std::min(range.size(), data.size());
      std::memcpy(data.data(), range.data(), n);
      return sim::devices::ControlResult::Ok(static_cast<ULONG>(n));
    });
    Ready();
    PCFILTER_DESCRIPTOR& filter = Build();
    // The DAC always comes first, followed by whatever nodes the unit's controls produce.
    std::vector<GUID> expected = {KSNODETYPE_DAC};
    expected.insert(expected.end(), c.unitNodes.begin(), c.unitNodes.end());
    EXPECT_EQ(NodeTypes(filter), expected);
    // The chain runs F, the unit's nodes, DAC, F, so n unit nodes give n + 2 connections; with no
    // control there are two: F to DAC and DAC to F.
    EXPECT_EQ(filter.ConnectionCount, 2u + c.unitNodes.size());
    ExpectConnectionsValid(filter);
    Audio().FreeFilter(&filter);
  }
}

// Class 1.0 processing unit 3 sits between the terminals, yet the chain links the streaming pin
// straight to the DAC.
TEST_F(FilterTest, ClassOneProcessingUnitIsADeviceSpecificNodeOutsideTheChains) {
  UacFunctionBuilder f(UacVersion::k10, UsbSpeed::Full);
  f.InputTerminal(1, sim::uac::tt::kUsbStreaming, 2)
      .ProcessingUnit(3, 1, {1}, 2)
      .OutputTerminal(2, sim::uac::tt::kSpeaker, 3);
  f.Streaming(1, 1, 0x01).Alt(sim::uac::Pcm10(2, 16, 2, {48000}));
  Plug(Assemble(f, UsbSpeed::Full));
  Ready();
  const PCFILTER_DESCRIPTOR& filter = Build();
  EXPECT_EQ(NodeTypes(filter), (std::vector<GUID>{KSNODETYPE_DAC, KSNODETYPE_DEV_SPECIFIC}));
  // The DEV_SPECIFIC node (index 1) is in no connection.
  EXPECT_EQ(Connections(filter), (std::vector<PCCONNECTION_DESCRIPTOR>{{F, 0, 0, 1}, {0, 0, F, 1}}));
}

TEST_F(FilterTest, ADirectionWithoutRangesFailsTheBuildAndFreesIt) {
  UacFunctionBuilder f(UacVersion::k20, UsbSpeed::High);
  // The clock reports a frequency but no subranges, so the render direction gets no format at all.
  sim::uac::ClockBehaviour silent;  // no subrange at all
  silent.frequency = 48000;
  f.ClockSource(0x10, silent)
      .InputTerminal(1, sim::uac::tt::kUsbStreaming, 2, 0x10)
      .OutputTerminal(2, sim::uac::tt::kSpeaker, 1, 0x10);
  f.Streaming(1, 1, 0x01).Alt(sim::uac::Pcm(2, 24, 4));
  Plug(Assemble(f, UsbSpeed::High));
  Ready();
  // With the 0xCC fill in place, these checks prove the failed build cleared every count and
  // pointer, not just those it had set.
  const PCFILTER_DESCRIPTOR& filter = Build(STATUS_UNSUCCESSFUL);
  EXPECT_EQ(filter.PinCount, 0u);
  EXPECT_EQ(filter.Pins, nullptr);
  EXPECT_EQ(filter.NodeCount, 0u);
  EXPECT_EQ(filter.Nodes, nullptr);
  EXPECT_EQ(filter.ConnectionCount, 0u);
  EXPECT_EQ(filter.Connections, nullptr);
}

TEST_F(FilterTest, AFilterOutlivesTheNextBuildWithItsOwnRanges) {
  platform::km::ScopedOsVersion win10(10, 0);
  Plug(models::MakeUac2StereoDevice());
  Ready();
  PCFILTER_DESCRIPTOR& old = Build();
  const KSPIN_DESCRIPTOR& ks = PcFilterPin(old, 0)->KsPinDescriptor;
  std::vector<KSDATARANGE_AUDIO> before;
  // The bound i + 1 stops before the last entry, which on Windows 10 is the attribute list and not
  // a KSDATARANGE_AUDIO.
  for (ULONG i = 0; i + 1 < ks.DataRangesCount; ++i)
    before.push_back(*reinterpret_cast<const KSDATARANGE_AUDIO*>(ks.DataRanges[i]));
  ASSERT_EQ(before.size(), 24u);  // three depths at the eight rates up to the 384000 cap
  // A rate is set: the next build replaces every format entry and data range of the device.
  Audio().currentRate = 48000;
  const PCFILTER_DESCRIPTOR& next = Build();
  EXPECT_GT(PcFilterPin(next, 0)->KsPinDescriptor.DataRangesCount, ks.DataRangesCount);
  // The old filter's copies are unchanged byte for byte after the rebuild, so they are not shared
  // with the device's ranges.
  for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(std::memcmp(ks.DataRanges[i], &before[i], 88), 0) << i;
  // The attribute list is the one static object, so the old filter may point at it rather than own
  // a copy.
  EXPECT_EQ(reinterpret_cast<const KSATTRIBUTE_LIST*>(ks.DataRanges[ks.DataRangesCount - 1]),
            &gDataRangeAttributeList);
}

// Each case fails one allocation of the duplex build and checks that no pin, node or connection
// array is left behind.
TEST_F(FilterTest, PoolFailuresFreeWhatWasBuilt) {
  struct Case {
    const char* name;
    std::function<void()> arm;
    NTSTATUS status;
  };
  const Case cases[] = {
      {"range copies", [] { platform::km::pool::FailByTag(kPoolTagDataRanges); }, STATUS_UNSUCCESSFUL},
      // The pin array is the only block of 4 x 144 bytes the build asks for.
      {"pins", [] { platform::km::pool::FailBySize(4 * 144, 4 * 144); }, STATUS_INSUFFICIENT_RESOURCES},
      {"nodes", [] { platform::km::pool::FailBySize(6 * 144, 6 * 144); }, STATUS_INSUFFICIENT_RESOURCES},
      {"connections", [] { platform::km::pool::FailBySize(8 * 16, 8 * 16); }, STATUS_INSUFFICIENT_RESOURCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plug(models::MakeUac2StereoDevice());
    Ready();
    // Declared before the arming call so that it is in scope for the whole build that follows.
    platform::km::pool::ScopedFailures failures;
    c.arm();
    PCFILTER_DESCRIPTOR& filter = Build(c.status);
    EXPECT_EQ(filter.Pins, nullptr);
    EXPECT_EQ(filter.Nodes, nullptr);
    EXPECT_EQ(filter.Connections, nullptr);
  }
}

}  // namespace
}  // namespace uac_test
