// Volume and mute of the filter's feature-unit nodes, from the property request to the wire, for class
// 1.0 and 2.0 devices; the basic-support answers; the two size routines every property handler uses.
#include <cstring>

#include "drivers/bulk/topology.h"
#include "platform/trace/trace_sink.h"
#include "tests/bulk/adapter/adapter_fixture.h"

using namespace drivers::bulk;

namespace adapter_test {
namespace {

namespace tt = sim::uac::tt;
// ID of the feature unit; SET requests are matched by it in the high byte of wIndex.
constexpr UCHAR kUnit = 0x02;
// Limits in the device's 1/256 dB units; multiplied by 256 they are the KS bounds in 1/65536 dB.
constexpr LONG kMinimumUsb = -96 * 256;  // -96 dB
constexpr LONG kMaximumUsb = 6 * 256;    // +6 dB

// Render path USB IT -> FU (mute on the master, volume on each channel) -> speaker, -96 to +6 dB at a
// resolution of 1/256 dB, which is a step of 256 on the KS side.
std::shared_ptr<UacDevice> VolumeDevice(UacVersion version, std::int16_t resolution = 1,
                                        std::int16_t initial = 0) {
  // Resolution and initial level are device-side values: a resolution of 0 gives a range with no
  // step, and initial is what a GET reads back.
  sim::uac::VolumeBehaviour volume;
  volume.min = static_cast<std::int16_t>(kMinimumUsb);
  volume.max = static_cast<std::int16_t>(kMaximumUsb);
  volume.res = resolution;
  volume.initial = initial;
  const bool uac2 = version == UacVersion::k20;
  UacFunctionBuilder f(version, uac2 ? UsbSpeed::High : UsbSpeed::Full);
  // Only class 2.0 gets a clock source; class 1.0 terminals pass 0 as their clock.
  if (uac2) f.ClockSource(0x10, sim::uac::Rates({48000}));
  f.InputTerminal(0x01, tt::kUsbStreaming, 2, uac2 ? 0x10 : 0)
      .FeatureUnit(kUnit, 0x01, 2, sim::uac::FuControls::MuteVolume(), volume)
      .OutputTerminal(0x03, tt::kSpeaker, kUnit, uac2 ? 0x10 : 0)
      .Streaming(1, 0x01, 0x01)
      .Alt(uac2 ? sim::uac::Pcm(2, 16, 2) : sim::uac::Pcm10(2, 16, 2, {48000}));
  f.TransferModes({0});
  return Assemble(f, uac2 ? UsbSpeed::High : UsbSpeed::Full);
}

// Both items carry a null handler, so the tests call HandleVolumeMuteProperty directly.
const PCPROPERTY_ITEM kVolumeItem = {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kNodePropertyAccess,
                                     nullptr};
const PCPROPERTY_ITEM kMuteItem = {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, kNodePropertyAccess, nullptr};

// A property request as port class passes it: the instance is the channel, the value the level.
struct Request {
  // Value holds 128 bytes, room for the full 88-byte basic-support answer.
  PCPROPERTY_REQUEST request{};
  LONG channel = 0;
  UCHAR value[128] = {};

  // ValueSize defaults to one LONG; passing 0 makes a size query.
  Request(const PCPROPERTY_ITEM& item, ULONG node, ULONG verb, LONG ch, ULONG valueSize = sizeof(LONG)) {
    channel = ch;
    request.Node = node;
    request.PropertyItem = &item;
    request.Verb = verb;
    request.InstanceSize = sizeof(LONG);
    request.Instance = &channel;
    request.ValueSize = valueSize;
    request.Value = value;
  }
  // Copied bytewise since value is a byte array with no LONG alignment.
  void SetLong(LONG v) { std::memcpy(value, &v, sizeof(v)); }
  LONG GetLong() const {
    LONG v;
    std::memcpy(&v, value, sizeof(v));
    return v;
  }
};

class VolumeTest : public AdapterTest {
 protected:
  // The node of `type` that stands for the feature unit.
  ULONG NodeOf(const GUID& type) {
    // Walks node indices until GetNodeRecord returns null, so kNoNode means no node of that type
    // is linked to unit kUnit.
    for (ULONG node = 0;; ++node) {
      const FilterNodeRecord* record = Adapter()->GetNodeRecord(node);
      if (record == nullptr) return kNoNode;
      if (*record->node.Type == type && record->link.entity != nullptr &&
          record->link.entity->GetId() == kUnit)
        return node;
    }
  }
  NTSTATUS Handle(Request& r) { return Adapter()->HandleVolumeMuteProperty(&r.request); }
  // The last class request that set a control of the unit, and its data.
  std::optional<WireRecord> LastSet() {
    // Keeps the last matching record, so earlier SETs are ignored; bmRequestType 0x21 is a
    // host-to-device class request to an interface.
    std::optional<WireRecord> last;
    for (const WireRecord& r : Records())
      if (r.setup.bmRequestType == 0x21 && (r.setup.wIndex >> 8) == kUnit) last = r;
    return last;
  }
};

// A SET divides the KS level by 256, rounds half away from zero, then clamps to the unit's range:
// 100/256 is 0.39 and gives 0, 128/256 is 0.5 and gives 1, -128 gives -1, and 10 dB is 2560 and
// clamps to 1536. 0x80000000 means silence and becomes the minimum -24576.
TEST_F(VolumeTest, VolumeSetReachesTheWireRoundedAndClamped) {
  struct Case {
    const char* what;
    LONG level;  // 1/65536 dB
    SHORT usb;   // 1/256 dB
  };
  const Case cases[] = {
      {"100 rounds down to 0", 100, 0},
      {"128 rounds up to 256", 128, 1},
      {"-128 rounds away from zero to -256", -128, -1},
      {"-10 dB", -10 * 65536, -2560},
      {"silence becomes the minimum", static_cast<LONG>(0x80000000u), static_cast<SHORT>(kMinimumUsb)},
      {"above the maximum", 10 * 65536, static_cast<SHORT>(kMaximumUsb)},
      {"largest level", 0x7FFFFFFF, static_cast<SHORT>(kMaximumUsb)},
      {"smallest level but silence", -0x7FFFFFFF, static_cast<SHORT>(kMinimumUsb)},
  };
  // Both class versions must put the same data on the wire for the same levels.
  for (UacVersion version : {UacVersion::k10, UacVersion::k20}) {
    SCOPED_TRACE(version == UacVersion::k20 ? "class 2.0" : "class 1.0");
    ASSERT_EQ(Start(VolumeDevice(version)), STATUS_SUCCESS);
    ASSERT_NE(Adapter(), nullptr);
    const ULONG node = NodeOf(KSNODETYPE_VOLUME);
    ASSERT_NE(node, kNoNode);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      ClearWire();
      Request r(kVolumeItem, node, KSPROPERTY_TYPE_SET, 1);
      r.SetLong(c.level);
      EXPECT_EQ(Handle(r), STATUS_SUCCESS);
      // KS channel 1 is the unit's logical channel 2.
      const auto set = LastSet();
      ASSERT_TRUE(set.has_value());
      // wValue 0x0202 holds the volume control selector in its high byte and channel 2 in its low
      // byte; wIndex carries the unit in its high byte; two data bytes follow.
      EXPECT_EQ(set->setup, (SetupPacket{0x21, 0x01, 0x0202, kUnit << 8, 2}));
      ASSERT_EQ(set->data.size(), 2u);
      // The two data bytes are read little-endian as a signed 16-bit level.
      EXPECT_EQ(static_cast<SHORT>(set->data[0] | set->data[1] << 8), c.usb);
      // The simulated unit must hold the level too, not just receive the request.
      EXPECT_EQ(Function().Volume(kUnit, 2), c.usb);
    }
    Stop();
  }
}

// With resolution 0 the adapter cannot step, so a SET of -3 dB on KS channel 0 lands on the
// minimum -24576 of logical channel 1.
TEST_F(VolumeTest, AStepOfZeroMakesEverySetTheMinimum) {
  ASSERT_EQ(Start(VolumeDevice(UacVersion::k20, 0)), STATUS_SUCCESS);
  ASSERT_NE(Adapter(), nullptr);
  Request r(kVolumeItem, NodeOf(KSNODETYPE_VOLUME), KSPROPERTY_TYPE_SET, 0);
  r.SetLong(-3 * 65536);
  EXPECT_EQ(Handle(r), STATUS_SUCCESS);
  EXPECT_EQ(Function().Volume(kUnit, 1), kMinimumUsb);
}

// What the device answered oddly shows in the driver's trace: a range without a step, a level off its range.
TEST_F(VolumeTest, OddDeviceAnswersAreTraced) {
  struct Case {
    const char* what;
    std::int16_t resolution;
    std::int16_t usb;
    ULONG verb;
    const char* traced;  // null: nothing about the level
  };
  // Resolution 0 with a SET traces the missing step; a GET of 0x8000, the silence value outside
  // -24576 to 1536, traces the level as off the range; a level inside it traces neither message.
  const Case cases[] = {
      {"no step", 0, 0, KSPROPERTY_TYPE_SET, "has no step; level set to its minimum"},
      {"silence read", 1, static_cast<std::int16_t>(0x8000), KSPROPERTY_TYPE_GET, "off the range"},
      {"level in range", 1, -2560, KSPROPERTY_TYPE_GET, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Start(VolumeDevice(UacVersion::k20, c.resolution, c.usb)), STATUS_SUCCESS);
    ASSERT_NE(Adapter(), nullptr);
    // Cleared after Start so only what the single request traces is checked.
    platform::trace::Clear();
    Request r(kVolumeItem, NodeOf(KSNODETYPE_VOLUME), c.verb, 0);
    r.SetLong(-3 * 65536);
    EXPECT_EQ(Handle(r), STATUS_SUCCESS);
    if (c.traced != nullptr) {
      EXPECT_TRUE(platform::trace::Contains(c.traced));
    } else {
      EXPECT_FALSE(platform::trace::Contains("off the range"));
      EXPECT_FALSE(platform::trace::Contains("has no step"));
    }
    Stop();
  }
}

// A GET multiplies the device level by 256: -2560 gives -655360, which is -10 dB, and 128 gives
// 32768; 0x8000 maps to 0x80000000 instead of being scaled, and ValueSize is set to one LONG.
TEST_F(VolumeTest, VolumeGetScalesTheDeviceLevel) {
  struct Case {
    const char* what;
    std::int16_t usb;
    LONG level;
  };
  const Case cases[] = {
      {"-10 dB", -2560, -10 * 65536},
      {"silence", static_cast<std::int16_t>(0x8000), static_cast<LONG>(0x80000000u)},
      {"+0.5 dB", 128, 128 * 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Start(VolumeDevice(UacVersion::k20, 1, c.usb)), STATUS_SUCCESS);
    ASSERT_NE(Adapter(), nullptr);
    Request r(kVolumeItem, NodeOf(KSNODETYPE_VOLUME), KSPROPERTY_TYPE_GET, 0);
    EXPECT_EQ(Handle(r), STATUS_SUCCESS);
    EXPECT_EQ(r.request.ValueSize, sizeof(LONG));
    EXPECT_EQ(r.GetLong(), c.level);
    Stop();
  }
}

// Volume takes KS channels 0 and 1 as the unit's channels 1 and 2 and refuses others. Mute goes to
// the master, channel 0 on the wire, and accepts KS channels 1 and -1 but refuses 2, 3 and -2. A
// refused request sends no SET.
TEST_F(VolumeTest, ChannelsAreCheckedAndMuteGoesToTheMaster) {
  ASSERT_EQ(Start(VolumeDevice(UacVersion::k20)), STATUS_SUCCESS);
  ASSERT_NE(Adapter(), nullptr);
  const ULONG volume = NodeOf(KSNODETYPE_VOLUME);
  const ULONG mute = NodeOf(KSNODETYPE_MUTE);
  ASSERT_NE(volume, kNoNode);
  ASSERT_NE(mute, kNoNode);
  struct Case {
    const char* what;
    bool isMute;
    ULONG verb;
    LONG channel;
    NTSTATUS status;
    std::optional<USHORT> wValue;  // control selector and channel of the SET on the wire
  };
  const Case cases[] = {
      {"volume channel 0", false, KSPROPERTY_TYPE_SET, 0, STATUS_SUCCESS, 0x0201},
      {"volume channel 1", false, KSPROPERTY_TYPE_SET, 1, STATUS_SUCCESS, 0x0202},
      {"volume channel 2 of 2", false, KSPROPERTY_TYPE_SET, 2, STATUS_INVALID_PARAMETER, std::nullopt},
      {"volume channel -1", false, KSPROPERTY_TYPE_SET, -1, STATUS_INVALID_PARAMETER, std::nullopt},
      {"volume GET channel 2", false, KSPROPERTY_TYPE_GET, 2, STATUS_INVALID_PARAMETER, std::nullopt},
      {"mute channel 1", true, KSPROPERTY_TYPE_SET, 1, STATUS_SUCCESS, 0x0100},
      {"mute channel -1", true, KSPROPERTY_TYPE_SET, -1, STATUS_SUCCESS, 0x0100},
      {"mute channel 2 of 2", true, KSPROPERTY_TYPE_SET, 2, STATUS_INVALID_PARAMETER, std::nullopt},
      {"mute channel 3", true, KSPROPERTY_TYPE_SET, 3, STATUS_INVALID_PARAMETER, std::nullopt},
      {"mute channel -2", true, KSPROPERTY_TYPE_GET, -2, STATUS_INVALID_PARAMETER, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClearWire();
    Request r(c.isMute ? kMuteItem : kVolumeItem, c.isMute ? mute : volume, c.verb, c.channel);
    // Mute sets 1 and volume -1 dB, which is -65536.
    r.SetLong(c.isMute ? 1 : -65536);
    EXPECT_EQ(Handle(r), c.status);
    const auto set = LastSet();
    EXPECT_EQ(set.has_value(), c.wValue.has_value());
    if (set && c.wValue) {
      EXPECT_EQ(set->setup.wValue, *c.wValue);
    }
  }
  // The master mute is on after the accepted mute SETs.
  EXPECT_TRUE(Function().Mute(kUnit, 0));

  // GET reads the master too and answers 1 or 0.
  Request get(kMuteItem, mute, KSPROPERTY_TYPE_GET, 1);
  // Seeded with 77 so the answer 1 is seen to come from the device.
  get.SetLong(77);
  EXPECT_EQ(Handle(get), STATUS_SUCCESS);
  EXPECT_EQ(get.GetLong(), 1);
  EXPECT_EQ(get.request.ValueSize, sizeof(LONG));
  // The GET goes out with bmRequestType 0xA1, selector 1 for mute, channel 0, the unit in wIndex
  // and one byte of data.
  const auto last = Records().back();
  EXPECT_EQ(last.setup, (SetupPacket{0xA1, 0x01, 0x0100, kUnit << 8, 1}));
}

// Property id 5 of the audio set is neither volume nor mute and gets STATUS_UNSUCCESSFUL, as does
// a missing node. Node 0 has no feature unit, so GET and SET give STATUS_INVALID_PARAMETER but
// basic support gives STATUS_UNSUCCESSFUL; a node past the last gives STATUS_INVALID_PARAMETER.
TEST_F(VolumeTest, RequestsThatAreNotForAVolumeOrMuteNode) {
  ASSERT_EQ(Start(VolumeDevice(UacVersion::k20)), STATUS_SUCCESS);
  ASSERT_NE(Adapter(), nullptr);
  const PCPROPERTY_ITEM other = {&KSPROPSETID_Audio, 5, kNodePropertyAccess, nullptr};
  // Node 0 is the DAC: it stands for no unit.
  struct Case {
    const char* what;
    const PCPROPERTY_ITEM* item;
    ULONG node;
    ULONG verb;
    NTSTATUS status;
  };
  const Case cases[] = {
      {"no node", &kVolumeItem, kNoNode, KSPROPERTY_TYPE_GET, STATUS_UNSUCCESSFUL},
      {"another audio property", &other, NodeOf(KSNODETYPE_VOLUME), KSPROPERTY_TYPE_GET, STATUS_UNSUCCESSFUL},
      {"volume of a converter node", &kVolumeItem, 0, KSPROPERTY_TYPE_GET, STATUS_INVALID_PARAMETER},
      {"mute of a converter node", &kMuteItem, 0, KSPROPERTY_TYPE_SET, STATUS_INVALID_PARAMETER},
      {"basic support of a converter node", &kVolumeItem, 0, KSPROPERTY_TYPE_BASICSUPPORT,
       STATUS_UNSUCCESSFUL},
      {"a node past the last", &kMuteItem, 99, KSPROPERTY_TYPE_GET, STATUS_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Request r(*c.item, c.node, c.verb, 0);
    EXPECT_EQ(Handle(r), c.status);
  }
  // A size query learns the size.
  Request query(kVolumeItem, NodeOf(KSNODETYPE_VOLUME), KSPROPERTY_TYPE_GET, 0, 0);
  // A zero ValueSize gets STATUS_BUFFER_OVERFLOW with ValueSize set to one LONG.
  EXPECT_EQ(Handle(query), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(query.request.ValueSize, sizeof(LONG));
}

// Basic support answers the largest part that fits: under 4 bytes nothing, 4 to 39 only the access
// flags, 40 to 87 the KSPROPERTY_DESCRIPTION, and 88 or more the description, the members header
// and one stepping per channel, 40 + 16 + 2 × 16 = 88. Volume and mute answer alike in size.
TEST_F(VolumeTest, BasicSupportAnswersBySize) {
  ASSERT_EQ(Start(VolumeDevice(UacVersion::k20)), STATUS_SUCCESS);
  ASSERT_NE(Adapter(), nullptr);
  struct Case {
    ULONG valueSize;
    NTSTATUS status;
    ULONG answered;
  };
  // Two channels: 40 bytes of description, 16 of members header, 16 per channel.
  const Case cases[] = {
      {0, STATUS_BUFFER_TOO_SMALL, 0}, {3, STATUS_BUFFER_TOO_SMALL, 0}, {4, STATUS_SUCCESS, 4},
      {39, STATUS_SUCCESS, 4},         {40, STATUS_SUCCESS, 40},        {87, STATUS_SUCCESS, 40},
      {88, STATUS_SUCCESS, 88},        {128, STATUS_SUCCESS, 88},
  };
  for (bool isMute : {false, true}) {
    const ULONG node = NodeOf(isMute ? KSNODETYPE_MUTE : KSNODETYPE_VOLUME);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(isMute ? "mute " : "volume ") + std::to_string(c.valueSize));
      Request r(isMute ? kMuteItem : kVolumeItem, node, KSPROPERTY_TYPE_BASICSUPPORT, 0, c.valueSize);
      EXPECT_EQ(Handle(r), c.status);
      EXPECT_EQ(r.request.ValueSize, c.answered);
      if (c.answered == 4) {
        EXPECT_EQ(r.GetLong(), 0x203);
      }
      // DescriptionSize is 88 whatever was returned, so a caller learns the full size from 40
      // bytes.
      if (c.answered < sizeof(KSPROPERTY_DESCRIPTION)) continue;
      KSPROPERTY_DESCRIPTION description;
      std::memcpy(&description, r.value, sizeof(description));
      EXPECT_EQ(description.AccessFlags, 0x203u);
      EXPECT_EQ(description.DescriptionSize, 88u);
      EXPECT_TRUE(description.PropTypeSet.Set == KSPROPTYPESETID_General);
      EXPECT_EQ(description.PropTypeSet.Id, isMute ? VT_BOOL : VT_I4);
      EXPECT_EQ(description.MembersListCount, 1u);
      if (c.answered < 88) continue;
      KSPROPERTY_MEMBERSHEADER header;
      // The members header starts right after the 40-byte description, and the steppings start at
      // 56 = 40 + 16, 16 bytes each.
      std::memcpy(&header, r.value + 40, sizeof(header));
      EXPECT_EQ(header.MembersFlags, KSPROPERTY_MEMBER_STEPPEDRANGES);
      EXPECT_EQ(header.MembersSize, 16u);
      EXPECT_EQ(header.MembersCount, 2u);
      EXPECT_EQ(header.Flags, KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL);
      for (ULONG channel = 0; channel < 2; ++channel) {
        KSPROPERTY_STEPPING_LONG stepping;
        std::memcpy(&stepping, r.value + 56 + 16 * channel, sizeof(stepping));
        // Volume steps by 256 (resolution 1 in 1/256 dB), bounded by -96 and +6 dB times 65536;
        // mute is a 0 to 1 range in steps of 1.
        EXPECT_EQ(stepping.SteppingDelta, isMute ? 1u : 256u);
        EXPECT_EQ(stepping.Bounds.SignedMinimum, isMute ? 0 : kMinimumUsb * 256);
        EXPECT_EQ(stepping.Bounds.SignedMaximum, isMute ? 1 : kMaximumUsb * 256);
      }
    }
  }
}

// --- the routines of every property handler ---

TEST(PropertySizes, ValidatePropertySizes) {
  struct Case {
    const char* what;
    ULONG requestValueSize;
    bool buffer;
    ULONG requestInstanceSize;
    ULONG valueSize;
    ULONG instanceSize;
    NTSTATUS status;
    ULONG valueSizeAfter;
  };
  // A zero ValueSize is a size query answered with STATUS_BUFFER_OVERFLOW and the expected size. A
  // smaller value or instance fails with STATUS_BUFFER_TOO_SMALL, and a larger value or a null
  // buffer with STATUS_UNSUCCESSFUL, each clearing ValueSize to 0. Expecting 0 bytes of value is
  // STATUS_INVALID_PARAMETER, while an expected instance size of 0 skips the instance check.
  const Case cases[] = {
      {"exact", 4, true, 4, 4, 4, STATUS_SUCCESS, 4},
      {"size query", 0, true, 4, 4, 4, STATUS_BUFFER_OVERFLOW, 4},
      {"value too small", 2, true, 4, 4, 4, STATUS_BUFFER_TOO_SMALL, 0},
      {"instance too small", 4, true, 2, 4, 4, STATUS_BUFFER_TOO_SMALL, 0},
      {"value larger", 8, true, 4, 4, 4, STATUS_UNSUCCESSFUL, 0},
      {"no value buffer", 4, false, 4, 4, 4, STATUS_UNSUCCESSFUL, 0},
      {"nothing expected", 4, true, 4, 0, 0, STATUS_INVALID_PARAMETER, 0},
      {"no instance wanted", 72, true, 0, 72, 0, STATUS_SUCCESS, 72},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UCHAR value[128] = {};
    LONG instance = 0;
    PCPROPERTY_REQUEST request{};
    request.ValueSize = c.requestValueSize;
    request.Value = c.buffer ? value : nullptr;
    request.InstanceSize = c.requestInstanceSize;
    request.Instance = &instance;
    EXPECT_EQ(ValidatePropertySizes(&request, c.valueSize, c.instanceSize), c.status);
    EXPECT_EQ(request.ValueSize, c.valueSizeAfter);
  }
  // A null request is refused before any size is read.
  EXPECT_EQ(ValidatePropertySizes(nullptr, 4, 4), STATUS_INVALID_PARAMETER);
}

TEST(PropertySizes, PropertyBasicSupport) {
  struct Case {
    const char* what;
    ULONG valueSize;
    ULONG typeId;
    NTSTATUS status;
    ULONG answered;
    bool general;
  };
  // With kNoPropertyType the type set is GUID_NULL with id 0; with a type it is
  // KSPROPTYPESETID_General and that id. Room past 40 bytes is ignored, so 64 still answers 40.
  const Case cases[] = {
      {"too small", 3, kNoPropertyType, STATUS_BUFFER_TOO_SMALL, 0, false},
      {"access flags", 4, kNoPropertyType, STATUS_SUCCESS, 4, false},
      {"description without a type", 40, kNoPropertyType, STATUS_SUCCESS, 40, false},
      {"description of a type", 64, VT_I4, STATUS_SUCCESS, 40, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UCHAR value[64] = {};
    PCPROPERTY_REQUEST request{};
    request.ValueSize = c.valueSize;
    request.Value = value;
    EXPECT_EQ(PropertyBasicSupport(&request, 0x201, c.typeId), c.status);
    EXPECT_EQ(request.ValueSize, c.answered);
    ULONG flags = 0;
    std::memcpy(&flags, value, sizeof(flags));
    // The access flags open every answer, so the first four bytes hold them whenever something was
    // returned.
    if (c.answered != 0) {
      EXPECT_EQ(flags, 0x201u);
    }
    if (c.answered < 40) continue;
    KSPROPERTY_DESCRIPTION description;
    std::memcpy(&description, value, sizeof(description));
    EXPECT_EQ(description.DescriptionSize, 40u);
    EXPECT_EQ(description.MembersListCount, 0u);
    EXPECT_TRUE(description.PropTypeSet.Set == (c.general ? KSPROPTYPESETID_General : GUID_NULL));
    EXPECT_EQ(description.PropTypeSet.Id, c.general ? c.typeId : 0u);
  }
}

}  // namespace
}  // namespace adapter_test
