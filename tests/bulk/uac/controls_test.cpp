// Clock, mute, volume and the maker's vendor requests as they reach the device: clock selection across
// the selector's inputs, the validity poll, mute and volume in both class versions, interface and
// transfer modes with a device that refuses the second interface.
#include "tests/bulk/uac/uac_fixture.h"

namespace uac_test {
namespace {

class ControlsTest : public UacTest {};

constexpr UCHAR kRange = 2;
constexpr UCHAR kCur = 1;

TEST_F(ControlsTest, ClockSelectionAcrossSelectorPins) {
  Plug(models::MakeUac2StereoDevice());
  Ready();
  const auto rangeOf = [](UCHAR clock) {
    return std::vector<SetupPacket>{ClassGet(kRange, 1, 0, clock, 16),
                                    ClassGet(kRange, 1, 0, clock, 2 + 12 * 5)};
  };
  const SetupPacket setRate44 = ClassSet(kCur, 1, 0, models::kClock44k, 4);
  const SetupPacket setRate48 = ClassSet(kCur, 1, 0, models::kClock48k, 4);
  const SetupPacket setPin = ClassSet(kCur, 1, 0, models::kClockSelector, 1);
  auto concat = [](std::initializer_list<std::vector<SetupPacket>> parts) {
    std::vector<SetupPacket> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  struct Step {
    const char* name;
    ULONG rate;
    bool force;
    std::vector<SetupPacket> wire;
    UCHAR pin;
  };
  const Step steps[] = {
      // Pin 1's source cannot run 96000; pin 2's can and takes it, then the selector moves to pin 2.
      {"96000", 96000, false,
       concat({rangeOf(models::kClock44k), rangeOf(models::kClock48k), {setRate48, setPin}}), 2},
      // Already there: the ranges are asked again, nothing is set.
      {"96000 again", 96000, false, concat({rangeOf(models::kClock44k), rangeOf(models::kClock48k)}), 2},
      {"96000 forced", 96000, true,
       concat({rangeOf(models::kClock44k), rangeOf(models::kClock48k), {setRate48, setPin}}), 2},
      {"176400", 176400, false, concat({rangeOf(models::kClock44k), {setRate44, setPin}}), 1},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    ClearWire();
    Audio().currentRate = s.rate;
    ASSERT_EQ(Audio().ApplySampleRate(s.force), STATUS_SUCCESS);
    EXPECT_EQ(Wire(), s.wire);
    EXPECT_EQ(Function()->SelectedPin(models::kClockSelector), s.pin);
    EXPECT_EQ(Function()->ClockFrequency(s.pin == 1 ? models::kClock44k : models::kClock48k), s.rate);
  }
  // The device mode's clock choice: by source id, skipped when already selected, refused for an id the
  // selector does not list.
  ClearWire();
  EXPECT_EQ(Audio().SelectClockSource(models::kClock48k, false), STATUS_SUCCESS);
  EXPECT_EQ(Wire(), std::vector<SetupPacket>{setPin});
  EXPECT_EQ(Records()[0].data, Bytes{2});
  ClearWire();
  EXPECT_EQ(Audio().SelectClockSource(models::kClock48k, false), STATUS_SUCCESS);
  EXPECT_EQ(Audio().SelectClockSource(0x33, false), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Wire(), std::vector<SetupPacket>{});
  EXPECT_EQ(Audio().SelectClockSource(models::kClock48k, true), STATUS_SUCCESS);
  EXPECT_EQ(Wire(), std::vector<SetupPacket>{setPin});

  // The device moving its selector by itself goes unnoticed: the remembered pin and rate stand, so an
  // unforced rate request sends no SET.
  Function()->SetSelectedPin(models::kClockSelector, 1);
  ClearWire();
  Audio().currentRate = 96000;
  ASSERT_EQ(Audio().ApplySampleRate(false), STATUS_SUCCESS);
  EXPECT_EQ(Wire(), concat({rangeOf(models::kClock44k), rangeOf(models::kClock48k)}));
  EXPECT_EQ(Function()->SelectedPin(models::kClockSelector), 1);

  // The selector reads the frequency through the selected source, which remembers what was set.
  auto* selector = static_cast<CUSBAudioClockSelector*>(Audio().FindEntity(models::kClockSelector));
  ClearWire();
  ULONG frequency = 0;
  ASSERT_EQ(selector->GetFrequency(&frequency), STATUS_SUCCESS);
  EXPECT_EQ(frequency, 96000u);
  EXPECT_EQ(Wire(), std::vector<SetupPacket>{});
}

TEST_F(ControlsTest, ValidityPoll) {
  UacFunctionBuilder f(UacVersion::k20, UsbSpeed::High);
  sim::uac::ClockBehaviour slow = sim::uac::Rates({44100, 48000});
  slow.invalidReadsAfterRateChange = 2;
  ClockOptions noValidity;
  noValidity.validity = false;
  f.ClockSource(0x10, slow)
      .ClockSource(0x11, sim::uac::Rates({44100, 48000}), noValidity)
      .InputTerminal(1, sim::uac::tt::kUsbStreaming, 2, 0x10)
      .OutputTerminal(2, sim::uac::tt::kSpeaker, 1, 0x10)
      .InputTerminal(3, sim::uac::tt::kLineConnector, 2, 0x11)
      .OutputTerminal(4, sim::uac::tt::kUsbStreaming, 3, 0x11);
  f.Streaming(1, 1, 0x01).Alt(sim::uac::Pcm(2, 16, 2));
  f.Streaming(2, 4, 0x81).Alt(sim::uac::Pcm(2, 16, 2));
  Plug(Assemble(f, UsbSpeed::High));
  Ready();
  // Render's clock has the validity control; after a rate change it reads false twice.
  auto* clock = AsClock(Audio().FindEntity(0x10));
  ASSERT_EQ(clock->SetFrequency(48000, false), STATUS_SUCCESS);
  ClearWire();
  const SetupPacket valid = ClassGet(kCur, 2, 0, 0x10, 1);
  EXPECT_FALSE(Audio().IsClockStable(0));
  EXPECT_FALSE(Audio().IsClockStable(0));
  EXPECT_TRUE(Audio().IsClockStable(0));
  EXPECT_EQ(Wire(), (std::vector<SetupPacket>{valid, valid, valid}));
  // Capture's clock cannot report validity: stable without a request.
  ClearWire();
  EXPECT_TRUE(Audio().IsClockStable(1));
  EXPECT_EQ(Wire(), std::vector<SetupPacket>{});
  // An empty answer is no validity.
  Device().AddFault(ControlFault::Short(RequestMatch::Request(0xA1, kCur), 0));
  EXPECT_FALSE(Audio().IsClockStable(0));
  // Class 1.0 devices are always stable.
  Plug(models::MakeUac1StereoDevice());
  Ready();
  EXPECT_TRUE(Audio().IsClockStable(0));
  EXPECT_TRUE(Audio().IsClockStable(1));
  EXPECT_EQ(Wire(), std::vector<SetupPacket>{});
}

TEST_F(ControlsTest, MuteAndVolumeOnClassTwo) {
  Plug(models::MakeUac2StereoDevice());
  Ready();
  CUSBAudioEntity* unit = Audio().FindEntity(models::kRenderFeatureUnit);
  const UCHAR id = models::kRenderFeatureUnit;

  ASSERT_EQ(Audio().SetMute(unit, 0, 1), STATUS_SUCCESS);
  EXPECT_TRUE(Function()->Mute(id, 0));
  UCHAR mute = 0;
  ASSERT_EQ(Audio().GetMute(unit, 0, &mute), STATUS_SUCCESS);
  EXPECT_EQ(mute, 1);
  ASSERT_EQ(Audio().SetVolume(unit, 2, -256), STATUS_SUCCESS);
  EXPECT_EQ(Function()->Volume(id, 2), -256);
  SHORT volume = 0;
  ASSERT_EQ(Audio().GetVolume(unit, 2, &volume), STATUS_SUCCESS);
  EXPECT_EQ(volume, -256);
  SHORT minimum = 0, maximum = 0;
  USHORT resolution = 0;
  ASSERT_EQ(Audio().GetVolumeRange(unit, 1, &minimum, &maximum, &resolution), STATUS_SUCCESS);
  EXPECT_EQ(minimum, -96 * 256);
  EXPECT_EQ(maximum, 0);
  EXPECT_EQ(resolution, 256);
  EXPECT_EQ(Wire(), (std::vector<SetupPacket>{ClassSet(kCur, 1, 0, id, 1), ClassGet(kCur, 1, 0, id, 1),
                                              ClassSet(kCur, 2, 2, id, 2), ClassGet(kCur, 2, 2, id, 2),
                                              ClassGet(kRange, 2, 1, id, 8)}));
  EXPECT_EQ(Records()[2].data, (Bytes{0x00, 0xFF}));

  // Refused before the bus: a channel without mute, a channel past the unit, a unit that is no feature unit.
  ClearWire();
  EXPECT_EQ(Audio().SetMute(unit, 1, 1), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(Audio().SetVolume(unit, 3, 0), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(Audio().SetVolume(Audio().FindEntity(models::kRenderInputTerminal), 0, 0),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Audio().SetVolume(nullptr, 0, 0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Wire(), std::vector<SetupPacket>{});

  // A short answer is no value.
  Device().AddFault(ControlFault::Short(RequestMatch::Request(0xA1, kCur), 1));
  volume = 123;
  EXPECT_EQ(Audio().GetVolume(unit, 2, &volume), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(volume, 123);
}

TEST_F(ControlsTest, MuteAndVolumeOnClassOne) {
  Plug(models::MakeUac1StereoDevice());
  Ready();
  const UCHAR id = models::kCaptureFeatureUnit;  // two-byte control fields
  CUSBAudioEntity* unit = Audio().FindEntity(id);
  SHORT minimum = 0, maximum = 0;
  USHORT resolution = 0;
  ASSERT_EQ(Audio().GetVolumeRange(unit, 1, &minimum, &maximum, &resolution), STATUS_SUCCESS);
  EXPECT_EQ(minimum, -96 * 256);
  EXPECT_EQ(maximum, 0);
  EXPECT_EQ(resolution, 256);
  ASSERT_EQ(Audio().SetVolume(unit, 1, -512), STATUS_SUCCESS);
  ASSERT_EQ(Audio().SetMute(unit, 0, 1), STATUS_SUCCESS);
  UCHAR mute = 0;
  ASSERT_EQ(Audio().GetMute(unit, 0, &mute), STATUS_SUCCESS);
  EXPECT_EQ(mute, 1);
  EXPECT_EQ(Function()->Volume(id, 1), -512);
  const std::vector<SetupPacket> wire = {ClassGet(0x82, 2, 1, id, 2), ClassGet(0x83, 2, 1, id, 2),
                                         ClassGet(0x84, 2, 1, id, 2), ClassSet(0x01, 2, 1, id, 2),
                                         ClassSet(0x01, 1, 0, id, 1), ClassGet(0x81, 1, 0, id, 1)};
  EXPECT_EQ(Wire(), wire);

  // The first failure ends the range: MAX refused, RES never asked.
  ClearWire();
  Device().AddFault(ControlFault::Stall(RequestMatch::Request(0xA1, 0x83)));
  EXPECT_FALSE(NT_SUCCESS(Audio().GetVolumeRange(unit, 1, &minimum, &maximum, &resolution)));
  EXPECT_EQ(Wire(), (std::vector<SetupPacket>{ClassGet(0x82, 2, 1, id, 2), ClassGet(0x83, 2, 1, id, 2)}));
}

TEST_F(ControlsTest, VendorRequestsWithARefusalOnTheSecondInterface) {
  Plug(models::MakeUac2StereoDevice());
  Ready();
  const SetupPacket dsdRender = {0x41, 0, 1, models::kRenderInterface, 0};
  const SetupPacket dsdCapture = {0x41, 0, 1, models::kCaptureInterface, 0};
  ASSERT_EQ(Audio().SetInterfaceMode(1), STATUS_SUCCESS);
  EXPECT_EQ(Wire(), (std::vector<SetupPacket>{dsdRender, dsdCapture}));
  EXPECT_EQ(Audio().GetInterfaceMode(), 1);
  EXPECT_EQ(Function()->InterfaceMode(models::kCaptureInterface), 1);

  ClearWire();
  RequestMatch second;
  second.bmRequestType = 0x41;
  second.wIndex = models::kCaptureInterface;
  Device().AddFault(ControlFault::Stall(second));
  EXPECT_FALSE(NT_SUCCESS(Audio().SetInterfaceMode(0)));
  EXPECT_EQ(Wire(), (std::vector<SetupPacket>{{0x41, 0, 0, models::kRenderInterface, 0},
                                              {0x41, 0, 0, models::kCaptureInterface, 0}}));
  // The first interface took the mode; the second kept its own.
  EXPECT_EQ(Audio().GetInterface(0)->mode, 0);
  EXPECT_EQ(Audio().GetInterface(1)->mode, 1);
  EXPECT_EQ(Audio().GetInterfaceMode(), 0);

  ClearWire();
  ASSERT_EQ(Audio().SendTransferMode(3), STATUS_SUCCESS);
  EXPECT_EQ(Wire(), (std::vector<SetupPacket>{{0x40, 1, 3, 0, 0}}));
  EXPECT_EQ(Function()->TransferMode(), std::optional<std::uint16_t>(3));
  EXPECT_FALSE(NT_SUCCESS(Audio().SendTransferMode(9)));  // a mode the device does not know
}

}  // namespace
}  // namespace uac_test
