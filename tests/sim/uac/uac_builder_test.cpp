// The function builder: what a fixture asks for is what the descriptors say and what the device
// answers (control access, clock options, selector pins, endpoints, layout of the AudioControl block).
#include "sim/devices/uac/uac_builder.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/sim/uac/requests.h"

namespace sim::uac {
namespace {

using namespace testing;

// Builds a device from the builder with a default first argument at the given speed.
std::shared_ptr<UacDevice> Device(const UacFunctionBuilder& f, UsbSpeed speed = UsbSpeed::High) {
  return f.MakeDevice({}, speed);
}

// Parses the builder's configuration. A parse failure is reported but not fatal: the empty layout
// returned lets the caller's ASSERTs fail on sizes instead of crashing.
FunctionLayout Layout(const UacFunctionBuilder& f) {
  std::string error;
  std::optional<FunctionLayout> l = ReadFunctionLayout(f.Configuration(), &error);
  EXPECT_TRUE(l) << error;
  return l.value_or(FunctionLayout{});
}

// A small class 2.0 render function around one clock and one feature unit.
UacFunctionBuilder Render20(ClockOptions clock, FuControls controls,
                            std::vector<std::uint8_t> selectorPins = {0x10}, bool selectorWritable = true) {
  // Class 2.0 at high speed.
  UacFunctionBuilder f(UacVersion::k20, UsbSpeed::High);
  f.ClockSource(0x10, Rates({44100, 48000}), clock);
  // A second clock source is added only when the selector has more than one pin, so every pin has
  // a source behind it.
  if (selectorPins.size() > 1) f.ClockSource(0x11, Rates({96000}));
  // Entities chain from 1 to 2 to 3, and both terminals take their clock from selector 0x20.
  f.ClockSelector(0x20, selectorPins, selectorWritable)
      .InputTerminal(1, tt::kUsbStreaming, 2, 0x20)
      .FeatureUnit(2, 1, 2, controls)
      .OutputTerminal(3, tt::kSpeaker, 2, 0x20)
      .Streaming(1, 1, 0x01)
      .Alt(Pcm(2, 24, 4));
  return f;
}

struct AccessCase {
  const char* name;
  // A factory, so each row builds its own builder when it runs.
  std::function<UacFunctionBuilder()> build;
  std::uint8_t entity;
  // Also sent as wValue of both the GET and the SET.
  std::uint16_t value;  // control selector and channel
  // Its size is the GET's length as well, so read and write use the same size.
  std::vector<std::uint8_t> payload;
  // Whether a CUR read succeeds.
  bool readable;
  // Whether a CUR write succeeds.
  bool writable;
};

class BuilderAccess : public ::testing::TestWithParam<AccessCase> {};

TEST_P(BuilderAccess, ControlsAnswerAsDeclared) {
  const AccessCase& c = GetParam();
  auto device = Device(c.build());
  // Read first, then write, on the same device.
  EXPECT_EQ(
      Get(*device, 0xA1, 1, c.value, Entity(c.entity), static_cast<std::uint16_t>(c.payload.size())).ok(),
      c.readable);
  EXPECT_EQ(Set(*device, 0x21, 1, c.value, Entity(c.entity), c.payload).ok(), c.writable);
}

// Mute and volume, both flagged read-only.
FuControls ReadOnly() {
  FuControls c = FuControls::MuteVolume();
  c.readOnly = true;
  return c;
}
// A clock that is not programmable and carries the fixed internal attribute.
ClockOptions Fixed() {
  ClockOptions o;
  o.programmable = false;
  o.attributes = clk::kInternalFixed;
  return o;
}
// Default clock options except that the validity control is absent.
ClockOptions NoValidity() {
  ClockOptions o;
  o.validity = false;
  return o;
}

// In Render20, entity 2 is the feature unit, 0x10 the clock and 0x20 the selector. Validity can be
// read but never written. A one-pin selector accepts pin 1 only, and a read-only selector can
// still be read.
INSTANTIATE_TEST_SUITE_P(
    Table, BuilderAccess,
    ::testing::Values(
        AccessCase{"MuteReadWrite",
                   [] { return Render20({}, FuControls::MuteVolume()); },
                   2,
                   Control(1, 0),
                   {1},
                   true,
                   true},
        AccessCase{
            "MuteReadOnly", [] { return Render20({}, ReadOnly()); }, 2, Control(1, 0), {1}, true, false},
        AccessCase{
            "VolumeReadOnly", [] { return Render20({}, ReadOnly()); }, 2, Control(2, 1), {0, 0}, true, false},
        AccessCase{"MasterOnlyHasNoChannelVolume",
                   [] { return Render20({}, FuControls::MasterOnly()); },
                   2,
                   Control(2, 1),
                   {0, 0},
                   false,
                   false},
        AccessCase{"ProgrammableClock", [] { return Render20({}, {}); }, 0x10, Control(1), Le(48000, 4), true,
                   true},
        AccessCase{"FixedClockIsReadOnly", [] { return Render20(Fixed(), {}); }, 0x10, Control(1),
                   Le(48000, 4), true, false},
        AccessCase{"ValidityReadable", [] { return Render20({}, {}); }, 0x10, Control(2), {1}, true, false},
        AccessCase{"WithoutValidity",
                   [] { return Render20(NoValidity(), {}); },
                   0x10,
                   Control(2),
                   {1},
                   false,
                   false},
        AccessCase{
            "OnePinSelectorTakesPin1", [] { return Render20({}, {}); }, 0x20, Control(1), {1}, true, true},
        AccessCase{
            "OnePinSelectorRefusesPin2", [] { return Render20({}, {}); }, 0x20, Control(1), {2}, true, false},
        AccessCase{"TwoPinSelectorTakesPin2",
                   [] {
                     // Two pins, so clock 0x11 is added as well.
                     return Render20({}, {}, {0x10, 0x11});
                   },
                   0x20,
                   Control(1),
                   {2},
                   true,
                   true},
        AccessCase{"ReadOnlySelector",
                   [] {
                     // Same two pins, but the selector refuses writes.
                     return Render20({}, {}, {0x10, 0x11}, false);
                   },
                   0x20,
                   Control(1),
                   {2},
                   true,
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

// Class 1.0 processing unit and a raw descriptor go into the AudioControl block in order, and the
// header's wTotalLength covers them.
TEST(Builder, ControlBlockKeepsOrderAndTotal) {
  // Class 1.0 at full speed.
  UacFunctionBuilder f(UacVersion::k10, UsbSpeed::Full);
  // A seven-byte class-specific mixer descriptor passed in by hand.
  const Bytes raw = {7, kCsInterface, ac::kMixerUnit, 9, 1, 1, 0};
  f.InputTerminal(1, tt::kUsbStreaming, 2)
      .ProcessingUnit(4, 0x0001, {1}, 2)
      .RawControl(raw)
      .OutputTerminal(3, tt::kSpeaker, 4)
      .Streaming(1, 1, 0x01)
      .Alt(Pcm10(2, 16, 2, {48000}));
  // The AudioControl block: the header and then every entity in the order they were added.
  const Bytes block = f.ControlBlock();
  ASSERT_GE(block.size(), 8u);
  // wTotalLength sits at byte offset 5 of the header and must equal the whole block's size.
  EXPECT_EQ(Le16(&block[5]), block.size());
  EXPECT_EQ(block[7], 1) << "one streaming interface in the collection";
  EXPECT_EQ(block[8], 1) << "its number";
  std::vector<std::uint8_t> subtypes;
  // Walks the descriptors by their bLength and collects the subtype byte at offset 2 of each.
  for (std::size_t at = 0; at < block.size(); at += block[at]) subtypes.push_back(block[at + 2]);
  EXPECT_EQ(subtypes, (std::vector<std::uint8_t>{ac::kHeader, ac::kInputTerminal, ac::kProcessingUnit10,
                                                 ac::kMixerUnit, ac::kOutputTerminal}));
  // The reader keeps the entities it acts on and passes over the others.
  const FunctionLayout l = Layout(f);
  // Only input terminal 1 and output terminal 3 are kept; the processing unit and the raw mixer
  // are passed over.
  ASSERT_EQ(l.entities.size(), 2u);
  EXPECT_EQ(l.entities[0].id, 1);
  EXPECT_EQ(l.entities[1].id, 3);
}

TEST(Builder, IsochronousSettingWithFeedback) {
  for (UacVersion v : {UacVersion::k10, UacVersion::k20}) {
    SCOPED_TRACE(v == UacVersion::k20 ? "class 2.0" : "class 1.0");
    UacFunctionBuilder f(v, UsbSpeed::Full);
    // Class 2.0 takes its rates from a clock source; class 1.0 lists them in the format.
    AltSpec a = v == UacVersion::k20 ? Pcm(2, 16, 2) : Pcm10(2, 16, 2, {44100, 48000});
    a.isochronous = true;
    a.feedbackEndpoint = 0x82;
    // Only class 2.0 needs a clock source, and its terminal names it; class 1.0 passes 0.
    if (v == UacVersion::k20) f.ClockSource(0x10, Rates({48000}));
    f.InputTerminal(1, tt::kUsbStreaming, 2, v == UacVersion::k20 ? 0x10 : 0).Streaming(1, 1, 0x01).Alt(a);
    const FunctionLayout l = Layout(f);
    ASSERT_EQ(l.streaming.size(), 1u);
    // Alternate setting 1 is the one built from the spec; .at throws if the reader did not produce
    // it.
    const AltSettingLayout& alt = l.streaming[0].alts.at(1);
    ASSERT_EQ(alt.endpoints.size(), 2u);
    const EndpointLayout* data = alt.DataEndpoint();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->address, 0x01);
    EXPECT_EQ(data->attributes, 0x05) << "isochronous, asynchronous";
    // Both classes must give 196 bytes (2 × 2 × 49) at full speed.
    EXPECT_EQ(data->maxPacketSize, 2 * 2 * 49);
    EXPECT_EQ(alt.endpoints[1].address, 0x82);
    EXPECT_EQ(alt.endpoints[1].attributes, 0x11) << "isochronous feedback";
    // The data endpoint carries its class-specific endpoint descriptor too.
    EXPECT_FALSE(data->csEndpoint.empty());
  }
}

TEST(Builder, Class10SynchAddressNamesTheFeedbackEndpoint) {
  UacFunctionBuilder f(UacVersion::k10, UsbSpeed::Full);
  AltSpec a = Pcm10(2, 16, 2, {44100});
  a.isochronous = true;
  a.feedbackEndpoint = 0x83;
  f.InputTerminal(1, tt::kUsbStreaming, 2).Streaming(1, 1, 0x01).Alt(a);
  // The full configuration, so the test sees the raw endpoint descriptors.
  const Bytes cfg = f.Configuration();
  std::vector<Bytes> endpoints;
  // Starts past the configuration descriptor, whose length is cfg[0], and steps by each
  // descriptor's bLength.
  for (std::size_t at = cfg[0]; at < cfg.size(); at += cfg[at])
    if (cfg[at + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE) endpoints.emplace_back(&cfg[at], &cfg[at] + cfg[at]);
  // One data endpoint and one feedback endpoint.
  ASSERT_EQ(endpoints.size(), 2u);
  // Class 1.0 endpoint descriptors are nine bytes, and the data endpoint's last byte,
  // bSynchAddress, names feedback endpoint 0x83.
  EXPECT_EQ(endpoints[0], (Bytes{9, 5, 0x01, 0x05, 196, 0, 1, 0, 0x83}));
  // The feedback endpoint's own bSynchAddress is 0.
  EXPECT_EQ(endpoints[1], (Bytes{9, 5, 0x83, 0x11, 3, 0, 1, 5, 0}));
}

// The endpoint descriptors of a configuration, in order.
std::vector<Bytes> EndpointsOf(const Bytes& cfg) {
  // Same walk as above: past the configuration descriptor, then by bLength.
  std::vector<Bytes> endpoints;
  for (std::size_t at = cfg[0]; at < cfg.size(); at += cfg[at])
    if (cfg[at + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE) endpoints.emplace_back(&cfg[at], &cfg[at] + cfg[at]);
  return endpoints;
}

TEST(Builder, IsochronousEndpointOptions) {
  struct Case {
    const char* name;
    UacVersion version;
    UsbSpeed speed;
    std::function<void(AltSpec&)> tune;
    std::vector<Bytes> endpoints;
  };
  // Each case tunes a base setting and lists the exact endpoint descriptors expected.
  const Case cases[] = {
      {"class 2.0 high speed, bInterval 4, explicit feedback", UacVersion::k20, UsbSpeed::High,
       [](AltSpec& a) {
         // Asynchronous with explicit feedback on 0x82.
         a = Iso(a, iso::kSyncAsynchronous, 0x82);
         a.interval = 4;
         // 392 is 0x0188, so wMaxPacketSize appears as 0x88, 0x01.
         a.maxPacketSize = 392;
       },
       {{7, 5, 0x01, 0x05, 0x88, 0x01, 4}, {7, 5, 0x82, 0x11, 4, 0, 4}}},
      {"class 2.0 full speed feedback: 3 bytes every frame", UacVersion::k20, UsbSpeed::Full,
       [](AltSpec& a) {
         a = Iso(a, iso::kSyncAsynchronous, 0x82);
         // 400 is 0x0190; at full speed the feedback packet is three bytes.
         a.maxPacketSize = 400;
       },
       {{7, 5, 0x01, 0x05, 0x90, 0x01, 1}, {7, 5, 0x82, 0x11, 3, 0, 1}}},
      {"adaptive, no feedback", UacVersion::k20, UsbSpeed::High,
       [](AltSpec& a) {
         // Adaptive sync needs no feedback endpoint, so only one descriptor is expected.
         a = Iso(a, iso::kSyncAdaptive);
         a.maxPacketSize = 64;
       },
       {{7, 5, 0x01, 0x09, 64, 0, 1}}},
      {"synchronous, flagged as implicit feedback", UacVersion::k20, UsbSpeed::High,
       [](AltSpec& a) {
         a = Iso(a, iso::kSyncSynchronous);
         // The implicit feedback flag adds usage bits to the synchronous attributes: 0x2D instead
         // of 0x0D.
         a.implicitFeedback = true;
         a.maxPacketSize = 64;
       },
       {{7, 5, 0x01, 0x2D, 64, 0, 1}}},
      {"class 1.0: bRefresh and feedback interval", UacVersion::k10, UsbSpeed::Full,
       [](AltSpec& a) {
         a = Iso(a, iso::kSyncAsynchronous, 0x83);
         // refresh and feedbackInterval show only in the feedback endpoint's bRefresh and
         // bInterval; the data endpoint keeps bRefresh 0.
         a.refresh = 1;
         a.feedbackInterval = 2;
         a.maxPacketSize = 196;
       },
       {{9, 5, 0x01, 0x05, 196, 0, 1, 0, 0x83}, {9, 5, 0x83, 0x11, 3, 0, 2, 1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UacFunctionBuilder f(c.version, c.speed);
    // The base setting depends on the class; the case's tune then overrides fields on it.
    AltSpec a = c.version == UacVersion::k20 ? Pcm(2, 16, 2) : Pcm10(2, 16, 2, {44100});
    c.tune(a);
    // A class 2.0 terminal needs clock source 0x10 to refer to.
    if (c.version == UacVersion::k20) f.ClockSource(0x10, Rates({48000}));
    f.InputTerminal(1, tt::kUsbStreaming, 2, c.version == UacVersion::k20 ? 0x10 : 0).Streaming(1, 1, 0x01).Alt(a);
    EXPECT_EQ(EndpointsOf(f.Configuration()), c.endpoints);
  }
}

TEST(Builder, ContinuousRateRange) {
  UacFunctionBuilder f(UacVersion::k10, UsbSpeed::Full);
  // A continuous 6400 to 48000 Hz range instead of discrete rates.
  f.InputTerminal(1, tt::kUsbStreaming, 1).Streaming(1, 1, 0x01).Alt(Pcm10Continuous(1, 16, 2, 6400, 48000));
  const FunctionLayout l = Layout(f);
  bool continuous = false;
  // A continuous range is reported as its two bounds, with the flag set through the pointer.
  EXPECT_EQ(l.streaming.at(0).alts.at(1).Rates10(&continuous), (std::vector<std::uint32_t>{6400, 48000}));
  EXPECT_TRUE(continuous);
  EXPECT_EQ(l.streaming.at(0).alts.at(1).formatType.at(7), 0) << "bSamFreqType 0";
}

TEST(Builder, InterfaceAssociationSpansTheFunction) {
  UacFunctionBuilder f(UacVersion::k20, UsbSpeed::High);
  f.WithInterfaceAssociation()
      .ClockSource(0x10, Rates({48000}))
      .InputTerminal(1, tt::kUsbStreaming, 2, 0x10)
      .OutputTerminal(2, tt::kUsbStreaming, 1, 0x10)
      .Streaming(1, 1, 0x01)
      .Alt(Pcm(2, 16, 2))
      .Streaming(2, 2, 0x81)
      .Alt(Pcm(2, 16, 2));
  const Bytes cfg = f.Configuration();
  // Makes sure bytes 9 to 12 can be read below.
  ASSERT_GT(cfg.size(), 17u);
  // The association descriptor comes right after the nine-byte configuration descriptor.
  EXPECT_EQ(cfg[9 + 1], USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE);
  EXPECT_EQ(cfg[9 + 2], 0) << "first interface";
  EXPECT_EQ(cfg[9 + 3], 3) << "AudioControl and two streaming interfaces";
}

}  // namespace
}  // namespace sim::uac
