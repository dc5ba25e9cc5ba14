// The wave filter's properties the adapter answers: the jack description of its pins, volume and mute of
// its feature units on the wire in both class versions, the signal-processing modes.
#include <cstring>

#include "drivers/common/property_support.h"
#include "tests/iso/adapter/iso_adapter_fixture.h"

namespace iso_adapter_test {
namespace {

// Jack items carry only an id, 1 or 2, and no property set. HandleJackProperty answers them by id,
// and JackRefusedTest builds id 3 the same way to see it refused.
const PCPROPERTY_ITEM kJack1 = {nullptr, 1, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT, nullptr};
const PCPROPERTY_ITEM kJack2 = {nullptr, 2, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT, nullptr};
const PCPROPERTY_ITEM kVolume = {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kNodePropertyAccess, nullptr};
const PCPROPERTY_ITEM kMute = {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, kNodePropertyAccess, nullptr};

class PropertiesTest : public IsoAdapterTest {
 protected:
  // Class 1.0 is modelled at full speed with only 44100 and 48000. Every test relies on the four
  // pins asserted here for its pin numbers, such as pin 7 being out of range.
  void StartModel(UacVersion version = UacVersion::k20) {
    ModelOptions o;
    o.version = version;
    if (version == UacVersion::k10) {
      o.speed = UsbSpeed::Full;
      o.rates = {44100, 48000};
    }
    ASSERT_EQ(Start(MakeModel(o)), STATUS_SUCCESS);
    ASSERT_EQ(Adapter()->GetFilterDescriptor()->PinCount, 4u);
  }
  // The first pin whose KS communication is `communication`.
  ULONG PinOf(ULONG communication) {
    const PCFILTER_DESCRIPTOR* d = Adapter()->GetFilterDescriptor();
    for (ULONG i = 0; i < d->PinCount; ++i)
      if (PcFilterPin(*d, i)->KsPinDescriptor.Communication == communication) return i;
    ADD_FAILURE() << "no pin of communication " << communication;
    return 0;
  }
  // valueSize goes in as the buffer size and comes back as the size the handler left in the
  // request. That lets the table check both the needed size on a query and the zeroed size on a
  // refusal.
  NTSTATUS Jack(const PCPROPERTY_ITEM& item, ULONG verb, ULONG pin, ULONG* valueSize) {
    PCPROPERTY_REQUEST r{};
    r.PropertyItem = &item;
    r.Node = kNoNode;
    r.Verb = verb;
    r.Instance = &pin;
    r.InstanceSize = sizeof(pin);
    r.Value = value_;
    r.ValueSize = *valueSize;
    const NTSTATUS status = Adapter()->HandleJackProperty(&r);
    *valueSize = r.ValueSize;
    return status;
  }
  // The channel travels as the instance, and the value size is always one LONG, the same for
  // volume and mute.
  NTSTATUS Node(const PCPROPERTY_ITEM& item, ULONG verb, LONG channel, LONG* value) {
    PCPROPERTY_REQUEST r{};
    r.PropertyItem = &item;
    r.Node = NodeId();
    r.Verb = verb;
    r.Instance = &channel;
    r.InstanceSize = sizeof(channel);
    r.Value = value;
    r.ValueSize = sizeof(LONG);
    return Adapter()->HandleVolumeMuteProperty(&r);
  }
  // The node used is the first one for which the adapter has a feature unit, so the index does not
  // depend on the order of the nodes.
  ULONG NodeId() {
    const PCFILTER_DESCRIPTOR* d = Adapter()->GetFilterDescriptor();
    for (ULONG i = 0; i < d->NodeCount; ++i)
      if (Adapter()->NodeUnit(i) != nullptr) return i;
    ADD_FAILURE() << "no feature-unit node";
    return 0;
  }
  // Reads the index-th four-byte word of value_, so Word(2) is bytes 8 to 11.
  ULONG Word(ULONG index) const {
    ULONG v = 0;
    std::memcpy(&v, value_ + index * 4, 4);
    return v;
  }
  // Large enough for the largest answer of 36 bytes. It is shared by Jack and Word, so a test
  // reads what the last Jack call wrote.
  UCHAR value_[64] = {};
};

struct SizeCase {
  const char* name;
  ULONG id;
  ULONG valueSize;
  NTSTATUS status;
  ULONG sizeAfter;
};

class JackSizeTest : public PropertiesTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(JackSizeTest, OnBridgePin) {
  const SizeCase& c = GetParam();
  StartModel();
  ULONG size = c.valueSize;
  EXPECT_EQ(Jack(c.id == 1 ? kJack1 : kJack2, KSPROPERTY_TYPE_GET, PinOf(KSPIN_COMMUNICATION_BRIDGE), &size),
            c.status);
  EXPECT_EQ(size, c.sizeAfter);
}

// Only the exact size succeeds. A size of 0 is a query that gets BUFFER_OVERFLOW with the needed
// size, 36 or 16. A buffer of 40 fails with size 0, and 20 for id 1 is too small.
INSTANTIATE_TEST_SUITE_P(Table, JackSizeTest,
                         ::testing::Values(SizeCase{"Id1SizeQuery", 1, 0, STATUS_BUFFER_OVERFLOW, 36},
                                           SizeCase{"Id2SizeQuery", 2, 0, STATUS_BUFFER_OVERFLOW, 16},
                                           SizeCase{"Id1TooLarge", 1, 40, STATUS_UNSUCCESSFUL, 0},
                                           SizeCase{"Id2TooLarge", 2, 40, STATUS_UNSUCCESSFUL, 0},
                                           SizeCase{"Id1Exact", 1, 36, STATUS_SUCCESS, 36},
                                           SizeCase{"Id2Exact", 2, 16, STATUS_SUCCESS, 16},
                                           SizeCase{"Id1Short", 1, 20, STATUS_BUFFER_TOO_SMALL, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The filled size of 36 tells the caller how many bytes follow. Connected is reported as 1 because
// the terminal has no connector control to say otherwise.
TEST_F(PropertiesTest, BridgePinWithoutConnectorControl) {
  StartModel();
  const ULONG bridge = PinOf(KSPIN_COMMUNICATION_BRIDGE);
  ULONG size = 36;
  ASSERT_EQ(Jack(kJack1, KSPROPERTY_TYPE_GET, bridge, &size), STATUS_SUCCESS);
  EXPECT_EQ(Word(0), 36u);  // KSMULTIPLE_ITEM
  EXPECT_EQ(Word(1), 1u);
  EXPECT_EQ(Word(2), 3u);   // front left and right
  EXPECT_EQ(Word(5), 2u);   // front
  EXPECT_EQ(Word(8), 1u);   // connected: the terminal cannot tell
  size = 16;
  ASSERT_EQ(Jack(kJack2, KSPROPERTY_TYPE_GET, bridge, &size), STATUS_SUCCESS);
  EXPECT_EQ(Word(0), 16u);
  EXPECT_EQ(Word(1), 1u);
  EXPECT_EQ(Word(3), 0u);  // no presence detection
}

struct RefusedCase {
  const char* name;
  ULONG id;
  ULONG verb;
  bool streamingPin;
  ULONG pin;  // used when not a streaming pin
  NTSTATUS status;
};

class JackRefusedTest : public PropertiesTest, public ::testing::WithParamInterface<RefusedCase> {};

// value_ is filled with 0xEE first, so any byte the handler wrote despite refusing would show in
// value_[0].
TEST_P(JackRefusedTest, RefusedWithNoValue) {
  const RefusedCase& c = GetParam();
  StartModel();
  const ULONG pin = c.streamingPin ? PinOf(KSPIN_COMMUNICATION_SINK) : c.pin;
  const PCPROPERTY_ITEM item = {nullptr, c.id, 0, nullptr};
  ULONG size = 36;
  std::memset(value_, 0xEE, sizeof(value_));
  EXPECT_EQ(Jack(item, c.verb, pin, &size), c.status);
  if (c.status == STATUS_NOT_SUPPORTED) {
    EXPECT_EQ(size, 0u);
  }
  EXPECT_EQ(value_[0], 0xEE);
}

// Covers pin 7 when there are only four pins, an unknown id 3, a set verb, and a get on the
// streaming sink pin. Only the last two refuse as not supported, and only those must also zero the
// size.
INSTANTIATE_TEST_SUITE_P(
    Table, JackRefusedTest,
    ::testing::Values(RefusedCase{"PinSevenOfFour", 1, KSPROPERTY_TYPE_GET, false, 7, STATUS_INVALID_DEVICE_REQUEST},
                      RefusedCase{"OtherId", 3, KSPROPERTY_TYPE_GET, false, 1, STATUS_INVALID_DEVICE_REQUEST},
                      RefusedCase{"Set", 1, KSPROPERTY_TYPE_SET, false, 1, STATUS_NOT_SUPPORTED},
                      RefusedCase{"GetOnStreamingPin", 1, KSPROPERTY_TYPE_GET, true, 0, STATUS_NOT_SUPPORTED}),
    [](const auto& info) { return std::string(info.param.name); });

// Basic support asks for four bytes on pin 1 and gets all four, with no size query first.
TEST_F(PropertiesTest, JackBasicSupport) {
  StartModel();
  ULONG size = 4;
  EXPECT_EQ(Jack(kJack1, KSPROPERTY_TYPE_BASICSUPPORT, 1, &size), STATUS_SUCCESS);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(Word(0), 0x201u);
}

class NodeWireTest : public PropertiesTest, public ::testing::WithParamInterface<UacVersion> {};

TEST_P(NodeWireTest, VolumeAndMuteOnTheWire) {
  StartModel(GetParam());
  const bool uac2 = GetParam() == UacVersion::k20;
  ClearWire();
  // The KS level is in 1/65536 dB, and the wire takes 1/256 dB, so -655360 here should reach the
  // device as -2560.
  LONG level = -10 * 65536;  // -10 dB
  ASSERT_EQ(Node(kVolume, KSPROPERTY_TYPE_SET, 0, &level), STATUS_SUCCESS);
  LONG muted = 1;
  // Mute is set on channel -1 and read back on channel 1, so a mute set that way has to cover
  // channel 1 as well.
  ASSERT_EQ(Node(kMute, KSPROPERTY_TYPE_SET, -1, &muted), STATUS_SUCCESS);
  LONG readBack = 0;
  ASSERT_EQ(Node(kVolume, KSPROPERTY_TYPE_GET, 0, &readBack), STATUS_SUCCESS);
  EXPECT_EQ(readBack, -10 * 65536);
  LONG mutedBack = 0;
  ASSERT_EQ(Node(kMute, KSPROPERTY_TYPE_GET, 1, &mutedBack), STATUS_SUCCESS);
  EXPECT_EQ(mutedBack, 1);

  const UCHAR setCur = 0x01;
  // Class 1.0 reads with its own GET_CUR request code. Class 2.0 uses the same CUR code for both
  // directions, and only the request type tells them apart.
  const UCHAR getCur = uac2 ? 0x01 : 0x81;
  // The unit id goes in the high byte of the index, so kFeatureUnit 2 gives 0x0200.
  const USHORT unit = static_cast<USHORT>(kFeatureUnit << 8);
  const SetupPacket volumeSet{0x21, setCur, 0x0201, unit, 2};
  const SetupPacket muteSet{0x21, setCur, 0x0100, unit, 1};
  const SetupPacket muteGet{0xA1, getCur, 0x0100, unit, 1};
  bool sawVolume = false, sawMute = false, sawMuteGet = false;
  for (const auto& record : bus_->WireOf(device_).Records()) {
    if (record.setup == volumeSet) {
      sawVolume = true;
      ASSERT_EQ(record.data.size(), 2u);
      EXPECT_EQ(static_cast<SHORT>(record.data[0] | record.data[1] << 8), -10 * 256);
    }
    if (record.setup == muteSet) {
      sawMute = true;
      EXPECT_EQ(record.data, std::vector<UCHAR>{1});
    }
    if (record.setup == muteGet) sawMuteGet = true;
  }
  EXPECT_TRUE(sawVolume);
  EXPECT_TRUE(sawMute);
  EXPECT_TRUE(sawMuteGet);
  LONG any = 0;
  // With two channels only 0 and 1 are valid, so channel 2 is refused as an invalid parameter.
  EXPECT_EQ(Node(kMute, KSPROPERTY_TYPE_GET, 2, &any), STATUS_INVALID_PARAMETER);  // two channels
}

INSTANTIATE_TEST_SUITE_P(Versions, NodeWireTest, ::testing::Values(UacVersion::k10, UacVersion::k20),
                         [](const auto& info) { return info.param == UacVersion::k10 ? "Class1" : "Class2"; });

TEST_F(PropertiesTest, SignalProcessingModes) {
  StartModel();
  ULONG count = 0;
  GUID mode{};
  EXPECT_EQ(Adapter()->GetSignalProcessingModes(PinOf(KSPIN_COMMUNICATION_BRIDGE), &mode, &count),
            STATUS_NOT_SUPPORTED);
  EXPECT_EQ(count, 0u);
  const ULONG sink = PinOf(KSPIN_COMMUNICATION_SINK);
  // A first call with count 0 fails as too small and reports one mode. The retry with that count
  // then returns RAW.
  EXPECT_EQ(Adapter()->GetSignalProcessingModes(sink, &mode, &count), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(Adapter()->GetSignalProcessingModes(sink, &mode, &count), STATUS_SUCCESS);
  EXPECT_TRUE(IsEqualGUID(mode, AUDIO_SIGNALPROCESSINGMODE_RAW));
  // Even with a count of 5 and no buffer, an unknown pin resets the count to 0 before refusing.
  count = 5;
  EXPECT_EQ(Adapter()->GetSignalProcessingModes(7, nullptr, &count), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(count, 0u);
}

}  // namespace
}  // namespace iso_adapter_test
