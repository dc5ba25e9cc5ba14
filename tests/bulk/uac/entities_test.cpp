// The entity classes on their own descriptors: what they read, what they refuse to read, and what they
// ask the device (checked on the wire where a device is needed).
#include "tests/bulk/uac/uac_fixture.h"

namespace uac_test {
namespace {

// An owner without a device: any class request it would send fails, so a success proves none was sent.
class BareOwner : public CUSBAudioCL {
 public:
  explicit BareOwner(bool version2) { uac2 = version2; }
};

class EntitiesTest : public UacTest {};

TEST_F(EntitiesTest, FeatureUnitControlsPerVersion) {
  BareOwner v1(false);
  BareOwner v2(true);
  // Class 1.0, two-byte control fields: master {mute, bit 9}, two channels with volume.
  const Bytes fu1 = {13, 0x24, 0x06, 7, 1, 2, 0x01, 0x02, 0x02, 0x00, 0x02, 0x00, 0};
  CUSBAudioFeatureUnit unit1(fu1.data(), &v1);
  EXPECT_EQ(unit1.GetChannelCount(), 3u);
  // Class 2.0: master mute read/write, channel 1 volume read-only, channel 2 volume read/write.
  const Bytes fu2 = {18, 0x24, 0x06, 8, 1, 0x03, 0, 0, 0, 0x04, 0, 0, 0, 0x0C, 0, 0, 0, 0};
  CUSBAudioFeatureUnit unit2(fu2.data(), &v2);
  EXPECT_EQ(unit2.GetChannelCount(), 3u);
  struct Case {
    const CUSBAudioFeatureUnit* unit;
    ULONG channel, control, access;
    bool present;
  };
  const Case cases[] = {
      {&unit1, 0, 0, 1, true},  {&unit1, 0, 9, 1, true},    // bits 8-15 come from the second byte
      {&unit1, 0, 1, 1, false}, {&unit1, 1, 1, 2, true},    // class 1.0 ignores the access asked
      {&unit1, 3, 1, 1, false}, {&unit1, 0, 16, 1, false},  // channel past the unit, bit past the field
      {&unit2, 0, 0, 3, true},  {&unit2, 1, 1, 1, true},   {&unit2, 1, 1, 2, false},  // read-only volume
      {&unit2, 2, 1, 3, true},  {&unit2, 3, 0, 1, false},  {&unit2, 0, 16, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.channel) + "/" + std::to_string(c.control) + "/" +
                 std::to_string(c.access));
    EXPECT_EQ(c.unit->HasControl(c.channel, c.control, c.access), c.present);
  }
  EXPECT_TRUE(unit1.HasControlOnAnyChannel(1));
  EXPECT_FALSE(unit1.HasControlOnAnyChannel(2));
  // Requests that do not fit the control and version are refused before the bus.
  UCHAR data[8] = {};
  EXPECT_EQ(unit2.SendRequest(2, 1, 0x80, 1, data, 4), STATUS_NOT_SUPPORTED);  // volume is 2 bytes
  EXPECT_EQ(unit2.SendRequest(2, 1, 0x80, 3, data, 2), STATUS_NOT_SUPPORTED);  // no such request in 2.0
  EXPECT_EQ(unit1.SendRequest(1, 1, 0x80, 2, data, 8), STATUS_NOT_SUPPORTED);  // no RANGE in 1.0
  EXPECT_EQ(unit2.SendRequest(1, 1, 0x00, 1, data, 2), STATUS_NOT_SUPPORTED);  // read-only volume
  EXPECT_TRUE(unit1.IsRequestValid(1, 4, 2));
  EXPECT_FALSE(unit1.IsRequestValid(0, 2, 1));  // mute has only CUR
}

TEST_F(EntitiesTest, ClockEntitiesAnswerFromWhatTheyKnow) {
  BareOwner owner(true);
  // Validity not readable (bmControls bit 2 clear): valid without a request.
  const Bytes noValidity = {8, 0x24, 0x0A, 0x10, 0x03, 0x03, 0, 0};
  CUSBAudioClockSource source(noValidity.data(), &owner);
  EXPECT_TRUE(source.IsValid());
  // A known rate is not set again unless forced (a forced set reaches the failing bus).
  source.frequency = 48000;
  EXPECT_EQ(source.SetFrequency(48000, false), STATUS_SUCCESS);
  EXPECT_FALSE(NT_SUCCESS(source.SetFrequency(48000, true)));
  EXPECT_EQ(source.frequency, 48000u);
  ULONG frequency = 0;
  EXPECT_EQ(source.GetFrequency(&frequency), STATUS_SUCCESS);
  EXPECT_EQ(frequency, 48000u);
  EXPECT_EQ(source.GetFrequency(nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(source.Link(), STATUS_SUCCESS);
  BareOwner v1(false);
  CUSBAudioClockSource old(noValidity.data(), &v1);
  EXPECT_EQ(old.Link(), STATUS_NOT_SUPPORTED);  // no clock entities in class 1.0

  // One input: pin 1 without a request. bNrInPins beyond bLength: only the pins present count.
  const Bytes one = {8, 0x24, 0x0B, 0x12, 1, 0x10, 0, 0};
  CUSBAudioClockSelector single(one.data(), &owner);
  UCHAR pin = 0;
  EXPECT_EQ(single.GetSelectedPin(&pin), STATUS_SUCCESS);
  EXPECT_EQ(pin, 1);
  const Bytes clipped = {7, 0x24, 0x0B, 0x12, 5, 0x10, 0x11};
  CUSBAudioClockSelector selector(clipped.data(), &owner);
  EXPECT_EQ(selector.GetPinCount(), 2u);
  EXPECT_EQ(selector.GetSourceId(1), 0x11u);
  EXPECT_EQ(selector.GetSourceId(2), kNoEntity);
  EXPECT_EQ(selector.SelectSourceById(0x13, false), STATUS_UNSUCCESSFUL);
  const Bytes none = {5, 0x24, 0x0B, 0x12, 0};
  CUSBAudioClockSelector empty(none.data(), &owner);
  EXPECT_EQ(empty.GetSelectedPin(&pin), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(empty.SetFrequency(48000, false), STATUS_NOT_SUPPORTED);

  // Terminals: class 2.0 connector field 01 or 11 counts, 10 does not; class 1.0 has no controls.
  struct Case {
    USHORT controls;
    bool connector;
  };
  for (const Case c : {Case{0x0004, true}, Case{0x000C, true}, Case{0x0008, false}, Case{0x0003, false}}) {
    Bytes it = {17, 0x24, 0x02, 1, 0x03, 0x06, 0, 0x10, 2, 0, 0, 0, 0, 0, static_cast<UCHAR>(c.controls),
                0,  0};
    CUSBAudioInputTerminal terminal(it.data(), &owner);
    EXPECT_EQ(terminal.HasTerminalControl(1), c.connector) << c.controls;
    EXPECT_EQ(terminal.GetClockSourceId(), 0x10u);
    EXPECT_EQ(terminal.GetTerminalType(), 0x0603);
    EXPECT_EQ(terminal.GetChannelCount(), 2);
    if (!c.connector) {
      EXPECT_EQ(terminal.GetConnectorState(), kNoEntity);  // without asking
    }
  }
  const Bytes it1 = {12, 0x24, 0x02, 1, 0x01, 0x01, 0, 6, 0, 0, 0, 0};
  CUSBAudioInputTerminal terminal1(it1.data(), &v1);
  EXPECT_EQ(terminal1.GetClockSourceId(), kNoEntity);
  EXPECT_EQ(terminal1.GetControls(), 0);
  EXPECT_EQ(terminal1.GetChannelCount(), 6);
  EXPECT_EQ(terminal1.Link(), STATUS_SUCCESS);
  EXPECT_EQ(terminal1.clock, nullptr);
}

TEST_F(EntitiesTest, RangeAndCurrentAnswersFromTheDevice) {
  Plug(models::MakeUac2StereoDevice());
  Ready();
  auto* clock = AsClock(Audio().FindEntity(models::kClock48k));
  RequestMatch range = RequestMatch::Request(0xA1, 2);
  range.wIndex = models::kClock48k << 8;
  RequestMatch current = RequestMatch::Request(0xA1, 1);
  current.wIndex = models::kClock48k << 8;

  // A count that cannot fit a request fails before the second request.
  Device().AddFault(ControlFault::Replace(range, RangeAnswer(5462, {})).Times(1));
  EXPECT_EQ(clock->IsRateSupported(48000), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Wire(), std::vector<SetupPacket>{ClassGet(2, 1, 0, models::kClock48k, 16)});
  EXPECT_EQ(clock->IsRateSupported(48000), STATUS_SUCCESS);
  EXPECT_EQ(clock->IsRateSupported(44100), STATUS_NOT_SUPPORTED);
  UacSubrange too[1];
  EXPECT_EQ(clock->GetSubranges(too, 5462, nullptr), STATUS_UNSUCCESSFUL);

  // A wide subrange without resolution offers none of its rates; the range query still reports it.
  ClearWire();
  Device().AddFault(ControlFault::Replace(range, RangeAnswer(1, {{44100, 192000, 0}})).Times(2));
  EXPECT_EQ(clock->IsRateSupported(44100), STATUS_NOT_SUPPORTED);
  ULONG low = 0, high = 0;
  EXPECT_EQ(clock->GetFrequencyRange(&low, &high, 0, 0xFFFFFFFFu), STATUS_SUCCESS);
  EXPECT_EQ(low, 48000u);  // the fault is spent: the device's own ranges again
  EXPECT_EQ(high, 768000u);

  // A short current frequency is no frequency: nothing is remembered.
  Device().AddFault(ControlFault::Short(current, 2).Times(1));
  ULONG frequency = 0;
  EXPECT_EQ(clock->GetFrequency(&frequency), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(clock->frequency, 0u);
  ASSERT_EQ(clock->GetFrequency(&frequency), STATUS_SUCCESS);
  EXPECT_EQ(clock->frequency, frequency);

  // Connector state of the line input: its cluster's channel count.
  auto* line = AsTerminal(Audio().FindEntity(models::kCaptureInputTerminal));
  EXPECT_EQ(line->GetConnectorState(), 1u);
  Function()->SetConnected(models::kCaptureInputTerminal, false);
  EXPECT_EQ(line->GetConnectorState(), 0u);
  RequestMatch connector = RequestMatch::Request(0xA1, 1);
  connector.wValue = 0x0200;
  connector.wIndex = models::kCaptureInputTerminal << 8;
  Device().AddFault(ControlFault::Stall(connector));
  EXPECT_EQ(line->GetConnectorState(), kNoEntity);
}

TEST_F(EntitiesTest, ASelectorLoopAnswersNothingInsteadOfRecursing) {
  // A selector whose only input is itself.
  UacFunctionBuilder f(UacVersion::k20, UsbSpeed::High);
  f.ClockSource(0x10, sim::uac::Rates({48000}))
      .InputTerminal(1, sim::uac::tt::kUsbStreaming, 2, 0x10)
      .OutputTerminal(2, sim::uac::tt::kSpeaker, 1, 0x10);
  f.Streaming(1, 1, 0x01).Alt(sim::uac::Pcm(2, 16, 2));
  Bytes configuration = f.Configuration();
  ASSERT_TRUE(ReplaceClassDescriptor(configuration, 0x0A, 0x10, {8, 0x24, 0x0B, 0x10, 1, 0x10, 0, 0}));
  Plug(RawDevice(configuration, UsbSpeed::High));
  Ready();
  EXPECT_FALSE(Audio().IsClockStable(0));
  Audio().currentRate = 48000;
  EXPECT_EQ(Audio().ApplySampleRate(false), STATUS_NOT_SUPPORTED);
  auto* clock = AsClock(Audio().FindEntity(0x10));
  EXPECT_EQ(clock->GetSubrangeCount(), 0u);
  ULONG frequency = 0;
  EXPECT_EQ(clock->GetFrequency(&frequency), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(Audio().BuildFormatList(Audio().GetInterface(0)), STATUS_UNSUCCESSFUL);
}

TEST_F(EntitiesTest, MatchersWalkTerminalsAndUnits) {
  Plug(models::MakeUac2StereoDevice());
  ASSERT_EQ(Init(), STATUS_SUCCESS);
  auto ids = [](CEntityMatcher& m) {
    std::vector<UCHAR> found;
    for (CUSBAudioEntity* e = m.Next(); e != nullptr; e = m.Next()) found.push_back(e->GetId());
    return found;
  };
  CTerminalMatcher terminals(Audio().GetEntities(), true);
  EXPECT_EQ(ids(terminals), (std::vector<UCHAR>{1, 3, 4, 6}));
  CUnitMatcher units(Audio().GetEntities(), true);
  EXPECT_EQ(ids(units), (std::vector<UCHAR>{2, 5}));  // clock entities are no units in class 2.0
  EXPECT_EQ(Audio().CountTerminals(), 4u);
}

TEST(NodeTypes, TerminalTypesMapToTheirNodeTypes) {
  struct Case {
    USHORT type;
    bool defined;
  };
  const Case cases[] = {{0x0201, true},  {0x0206, true},  {0x0207, false}, {0x0301, true}, {0x0308, false},
                        {0x0405, true},  {0x0503, true},  {0x0607, true},  {0x0713, true}, {0x0714, false},
                        {0x0101, false}, {0x0100, false}, {0x0000, false}};
  for (const Case& c : cases) {
    const GUID* guid = GetNodeTypeGuid(c.type);
    ASSERT_EQ(guid != nullptr, c.defined) << std::hex << c.type;
    if (guid != nullptr) {
      EXPECT_EQ(guid->Data1, 0xDFF21BE1u + (c.type - 0x0201u));
      EXPECT_EQ(guid->Data2, 0xF70F);
      EXPECT_EQ(guid->Data3, 0x11D0);
    }
  }
  ULONG defined = 0;
  for (ULONG t = 0; t <= 0xFFFF; ++t) defined += GetNodeTypeGuid(static_cast<USHORT>(t)) != nullptr;
  EXPECT_EQ(defined, 47u);
  EXPECT_STREQ(GetTerminalTypeName(GetNodeTypeGuid(0x0201)), "MICROPHONE");
  EXPECT_STREQ(GetTerminalTypeName(&KSCATEGORY_AUDIO), "USB streaming");
  EXPECT_STREQ(GetTerminalTypeName(&KSNODETYPE_MUTE), "MUTE ");
  EXPECT_STREQ(GetTerminalTypeName(nullptr), "Unknown");
  EXPECT_STREQ(GetTerminalTypeName(&KSDATAFORMAT_TYPE_AUDIO), "Unknown");
}

}  // namespace
}  // namespace uac_test
