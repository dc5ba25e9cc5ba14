// Alternate-setting choice and selection: the choice for each request as a table, what goes on the wire
// when the setting changes (and nothing when it does not), failures that leave the selection as it was,
// the class 1.0 capture rate probe that must never switch a direction that is in use, and the class 1.0
// endpoint rate sent where the setting carries its own sampling-frequency control.
#include <algorithm>
#include <cstring>

#include "tests/bulk/uac/uac_fixture.h"

namespace uac_test {
namespace {

using sim::uac::Pcm;
using sim::uac::Pcm10;

std::shared_ptr<UacDevice> Uac2Device(std::vector<AltSpec> alts, UsbSpeed speed = UsbSpeed::High) {
  UacFunctionBuilder f(UacVersion::k20, speed);
  ClockOptions noValidity;
  noValidity.validity = false;
  f.ClockSource(0x10, sim::uac::Rates({44100, 48000, 96000}), noValidity)
      .InputTerminal(1, sim::uac::tt::kUsbStreaming, 8, 0x10)
      .OutputTerminal(2, sim::uac::tt::kSpeaker, 1, 0x10);
  f.Streaming(1, 1, 0x01);
  for (AltSpec& a : alts) f.Alt(a);
  return Assemble(f, speed);
}

AltSpec WithFormats(AltSpec spec, std::uint32_t formats) {
  spec.formats = formats;
  return spec;
}

class SelectTest : public UacTest {
 protected:
  void ReadyWithFormats(std::shared_ptr<SimUsbDevice> device, UsbAudioModel model = UsbAudioModel::Base) {
    Plug(std::move(device), model);
    Ready();
    for (UCHAR direction : {0, 1})
      if (Audio().GetInterface(direction) != nullptr)
        Audio().BuildFormatList(Audio().GetInterface(direction));
    ClearWire();
  }
};

TEST_F(SelectTest, AlternateSettingChoices) {
  struct Request {
    USHORT tag;
    ULONG channels, bits, rate;
  };
  struct Case {
    const char* name;
    std::function<std::shared_ptr<SimUsbDevice>()> device;
    UsbAudioModel model;
    Request request;
    NTSTATUS status;
    // The setting chosen, the channels the match reports, the frame's channel slots, the container and
    // the transfer bytes for a packet multiple of 4.
    ULONG alt, channels, frameChannels, containerBits, transferBytes;
  };
  auto stereo2 = [] { return models::MakeUac2StereoDevice(); };
  auto stereo1 = [] { return models::MakeUac1StereoDevice(); };
  auto multichannel = [] { return models::MakeUac2MultichannelDevice(); };
  auto eightOnly = [] { return Uac2Device({Pcm(2, 16, 2), Pcm(8, 24, 4)}); };
  auto twoThenThirtyTwo = [] { return Uac2Device({Pcm(2, 16, 2), Pcm(2, 32, 4)}); };
  auto eightThenTwo = [] { return Uac2Device({Pcm(8, 16, 2), Pcm(2, 32, 4)}); };
  auto floatAndPcm8 = [] {
    return Uac2Device({WithFormats(Pcm(2, 32, 4), sim::uac::fmt::kIeeeFloat),
                       WithFormats(Pcm(2, 8, 1), sim::uac::fmt::kPcm8), Pcm(2, 16, 2)});
  };
  auto pcmAt8 = [] { return Uac2Device({WithFormats(Pcm(2, 8, 1), sim::uac::fmt::kPcm), Pcm(2, 16, 2)}); };
  const UsbAudioModel base = UsbAudioModel::Base;
  // clang-format off
  const Case cases[] = {
      {"exact 16", stereo2, base, {1, 2, 16, 48000}, STATUS_SUCCESS, 1, 2, 2, 16, 2048},
      {"exact 24: the first 24-bit setting", stereo2, base, {1, 2, 24, 96000}, STATUS_SUCCESS, 2, 2, 2, 24, 2048},
      {"exact 32", stereo2, base, {1, 2, 32, 44100}, STATUS_SUCCESS, 4, 2, 2, 32, 2048},
      // One channel is not exact anywhere: the largest setting (later wins ties) is the fallback.
      {"one channel falls back", stereo2, base, {1, 1, 16, 48000}, STATUS_SUCCESS, 4, 2, 2, 32, 2048},
      {"20 bits fall back", stereo2, base, {1, 2, 20, 48000}, STATUS_SUCCESS, 4, 2, 2, 32, 2048},
      {"rate the clock lacks", stereo2, base, {1, 2, 16, 11025}, STATUS_UNSUCCESSFUL, 0, 0, 0, 0, 0},
      {"float is never matched", stereo2, base, {3, 2, 32, 48000}, STATUS_NOT_SUPPORTED, 0, 0, 0, 0, 0},
      {"all zero selects zero bandwidth", stereo2, base, {0, 0, 0, 0}, STATUS_SUCCESS, 0, 0, 0, 0, 0},
      {"zero channels selects zero bandwidth", stereo2, base, {1, 0, 16, 48000}, STATUS_SUCCESS, 0, 0, 0, 0, 0},
      // Two channels from a setting that carries more are exact; the frame keeps the setting's slots.
      {"2 of 8 channels", eightOnly, base, {1, 2, 24, 48000}, STATUS_SUCCESS, 2, 2, 8, 32, 2048},
      {"fallback: 16-bit then 32-bit", twoThenThirtyTwo, base, {1, 2, 24, 48000}, STATUS_SUCCESS, 2, 2, 2, 32, 2048},
      {"fallback: 8 channels then 2", eightThenTwo, base, {1, 2, 24, 48000}, STATUS_SUCCESS, 1, 8, 8, 16, 2048},
      {"float setting refuses float", floatAndPcm8, base, {3, 2, 32, 48000}, STATUS_NOT_SUPPORTED, 0, 0, 0, 0, 0},
      {"PCM at 8 bits needs the PCM8 flag", floatAndPcm8, base, {1, 2, 8, 48000}, STATUS_SUCCESS, 2, 2, 2, 8, 2048},
      {"8 bits without PCM8 never match", pcmAt8, base, {1, 2, 8, 48000}, STATUS_SUCCESS, 2, 2, 2, 16, 2048},
      // Per-model frame: row A at super speed carries 32 slots whatever the setting.
      {"model A, 2 of 32 channels", multichannel, UsbAudioModel::ModelA, {1, 2, 24, 48000}, STATUS_SUCCESS, 1, 2, 32, 32, 4096},
      {"class 1.0 exact", stereo1, base, {1, 2, 24, 44100}, STATUS_SUCCESS, 2, 2, 2, 24, 256},
      // Class 1.0 wants the channel count exactly: stereo at 8000 falls back to the mono range, whose
      // frame is still the terminal's two channels.
      {"class 1.0 continuous fallback", stereo1, base, {1, 2, 16, 8000}, STATUS_SUCCESS, 3, 1, 2, 16, 256},
      {"class 1.0 fewer channels", stereo1, base, {1, 1, 16, 22050}, STATUS_SUCCESS, 3, 1, 2, 16, 256},
      {"class 1.0 rate no setting offers", stereo1, base, {1, 2, 16, 96000}, STATUS_NOT_SUPPORTED, 0, 0, 0, 0, 0},
  };
  // clang-format on

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadyWithFormats(c.device(), c.model);
    ULONG frame = 99, container = 99, bytes = 99;
    const NTSTATUS status = Audio().SelectStreamingFormat(
        0, c.request.tag, c.request.channels, c.request.bits, c.request.rate, 4, &frame, &container, &bytes);
    ASSERT_EQ(status, c.status);
    EXPECT_EQ(Audio().GetCurrentAltSetting(0), c.alt);
    if (!NT_SUCCESS(status)) continue;
    EXPECT_EQ(frame, c.frameChannels);
    EXPECT_EQ(container, c.containerBits);
    EXPECT_EQ(bytes, c.transferBytes);
    EXPECT_EQ(Audio().GetInterface(0)->rate, c.request.rate);
    // The query forms agree with the selection.
    ULONG outChannels = 0, outContainer = 0;
    EXPECT_EQ(Audio().MatchFormat(0, c.request.tag, c.request.channels, c.request.bits, c.request.rate,
                                  &outChannels, &outContainer),
              STATUS_SUCCESS);
    EXPECT_EQ(outChannels, c.channels);
    EXPECT_EQ(outContainer, c.containerBits);
  }
}

TEST_F(SelectTest, TheWireCarriesClockAndInterfaceOnlyWhenTheSettingChanges) {
  ReadyWithFormats(models::MakeUac2RenderOnlyDevice());
  const SetupPacket setRate = ClassSet(1, 1, 0, models::kClock, 4);
  const struct {
    const char* name;
    ULONG channels, bits, rate;
    std::vector<SetupPacket> wire;
    ULONG alt;
    ULONG clock;
  } steps[] = {
      {"open 24-bit at 48000", 2, 24, 48000, {setRate, SetInterface(models::kRenderInterface, 1)}, 1, 48000},
      {"the same again", 2, 24, 48000, {}, 1, 48000},
      // The setting is current: nothing is sent, not even for another rate.
      {"same setting, other rate", 2, 24, 96000, {}, 1, 48000},
      {"32-bit at 96000", 2, 32, 96000, {setRate, SetInterface(models::kRenderInterface, 2)}, 2, 96000},
      {"close", 0, 0, 0, {SetInterface(models::kRenderInterface, 0)}, 0, 96000},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    ClearWire();
    ULONG frame = 0, container = 0, bytes = 0;
    ASSERT_EQ(Audio().SelectStreamingFormat(0, WAVE_FORMAT_PCM, s.channels, s.bits, s.rate, 1, &frame,
                                            &container, &bytes),
              STATUS_SUCCESS);
    EXPECT_EQ(Wire(), s.wire);
    if (!s.wire.empty() && s.wire[0] == setRate) {
      EXPECT_EQ(Records()[0].data, Le32(s.rate));
    }
    EXPECT_EQ(Audio().GetCurrentAltSetting(0), s.alt);
    EXPECT_EQ(Function()->ClockFrequency(models::kClock), s.clock);
    EXPECT_EQ(Function()->CurrentAlternate(models::kRenderInterface), s.alt);
    PUSBD_PIPE_INFORMATION pipe = LoadPipe(Audio().GetInterface(0));
    if (s.alt == 0) {
      EXPECT_EQ(pipe, nullptr);
      EXPECT_EQ(bytes, 0u);
    } else {
      ASSERT_NE(pipe, nullptr);
      EXPECT_EQ(pipe->EndpointAddress, models::kRenderEndpoint);
      EXPECT_EQ(bytes, 512u);
    }
  }
}

TEST_F(SelectTest, FailuresLeaveTheSelectionAsTheDeviceHasIt) {
  struct Case {
    const char* name;
    RequestMatch match;
  };
  RequestMatch clockSet;
  clockSet.bmRequestType = 0x21;
  clockSet.wValue = 0x0100;
  RequestMatch setInterface;
  setInterface.bmRequestType = 0x01;
  setInterface.bRequest = USB_REQUEST_SET_INTERFACE;
  for (const Case& c : {Case{"clock refused", clockSet}, Case{"interface refused", setInterface}}) {
    SCOPED_TRACE(c.name);
    ReadyWithFormats(models::MakeUac2RenderOnlyDevice());
    Device().AddFault(ControlFault::Stall(c.match));
    ULONG frame = 0, container = 0, bytes = 0;
    EXPECT_FALSE(NT_SUCCESS(
        Audio().SelectStreamingFormat(0, WAVE_FORMAT_PCM, 2, 24, 48000, 1, &frame, &container, &bytes)));
    EXPECT_EQ(Audio().GetCurrentAltSetting(0), 0u);
    EXPECT_EQ(Function()->CurrentAlternate(models::kRenderInterface), 0u);
    EXPECT_EQ(LoadPipe(Audio().GetInterface(0)), nullptr);
  }
}

TEST_F(SelectTest, TerminalWithoutClockCannotSelectAFormat) {
  // The capture terminal's source names nothing, so its Link fails before it reaches the clock: the
  // clock stays null although the descriptors (and so the format list) name a good one. Another entity
  // links last, so Init succeeds.
  UacFunctionBuilder f(UacVersion::k20, UsbSpeed::High);
  f.ClockSource(0x10, sim::uac::Rates({48000}))
      .OutputTerminal(6, sim::uac::tt::kUsbStreaming, 0x33, 0x10)
      .InputTerminal(4, sim::uac::tt::kLineConnector, 2, 0x10);
  f.Streaming(1, 6, 0x81).Alt(Pcm(2, 16, 2));
  Plug(Assemble(f, UsbSpeed::High));
  ASSERT_EQ(Init(), STATUS_SUCCESS);
  ASSERT_EQ(Audio().Start(), STATUS_SUCCESS);
  auto* terminal = static_cast<CUSBAudioOutputTerminal*>(Audio().GetInterface(1)->terminal);
  EXPECT_EQ(terminal->clock, nullptr);
  EXPECT_EQ(terminal->source, nullptr);
  ASSERT_EQ(Audio().BuildFormatList(Audio().GetInterface(1)), STATUS_SUCCESS);
  ULONG frame = 0, container = 0, bytes = 0;
  EXPECT_EQ(Audio().SelectStreamingFormat(1, WAVE_FORMAT_PCM, 2, 16, 48000, 1, &frame, &container, &bytes),
            STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Audio().GetCurrentAltSetting(1), 0u);
  EXPECT_FALSE(Audio().IsClockStable(1));
  EXPECT_EQ(Audio().ApplySampleRate(false), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Audio().SelectClockSource(0x10, false), STATUS_UNSUCCESSFUL);
}

TEST_F(SelectTest, ClassOneCaptureProbeNeverSwitchesADirectionInUse) {
  const SetupPacket probe = {0xA2, 0x81, 0x0100, models::kCaptureEndpoint, 3};
  // Idle: the probe selects the setting, asks the endpoint and selects zero bandwidth again.
  ReadyWithFormats(models::MakeUac1StereoDevice());
  Function()->SetEndpointFrequency(models::kCaptureEndpoint, 48000);
  EXPECT_EQ(Audio().IsFormatSupported(1, WAVE_FORMAT_PCM, 2, 16, 48000), STATUS_SUCCESS);
  EXPECT_EQ(Wire(), (std::vector<SetupPacket>{SetInterface(models::kCaptureInterface, 1), probe,
                                              SetInterface(models::kCaptureInterface, 0)}));
  EXPECT_EQ(Audio().GetCurrentAltSetting(1), 0u);
  EXPECT_EQ(LoadPipe(Audio().GetInterface(1)), nullptr);

  // The endpoint runs at another rate: neither setting passes.
  ClearWire();
  Function()->SetEndpointFrequency(models::kCaptureEndpoint, 44100);
  EXPECT_EQ(Audio().IsFormatSupported(1, WAVE_FORMAT_PCM, 2, 16, 48000), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(Wire().size(), 6u);  // two probes, each switching there and back

  // Open capture at 24 bits (the device confirms 44100), then ask about 16 bits while it streams.
  ULONG frame = 0, container = 0, bytes = 0;
  ASSERT_EQ(Audio().SelectStreamingFormat(1, WAVE_FORMAT_PCM, 2, 24, 44100, 1, &frame, &container, &bytes),
            STATUS_SUCCESS);
  ASSERT_EQ(Audio().GetCurrentAltSetting(1), 2u);
  PUSBD_PIPE_INFORMATION pipe = LoadPipe(Audio().GetInterface(1));
  ASSERT_NE(pipe, nullptr);
  const USBD_PIPE_INFORMATION before = *pipe;
  ClearWire();
  EXPECT_EQ(Audio().IsFormatSupported(1, WAVE_FORMAT_PCM, 2, 16, 44100), STATUS_SUCCESS);
  EXPECT_EQ(Wire(), std::vector<SetupPacket>{});  // taken on trust: no switch under the running stream
  EXPECT_EQ(Audio().GetCurrentAltSetting(1), 2u);
  EXPECT_EQ(Function()->CurrentAlternate(models::kCaptureInterface), 2u);
  EXPECT_EQ(LoadPipe(Audio().GetInterface(1)), pipe);
  EXPECT_EQ(std::memcmp(pipe, &before, sizeof(before)), 0);
  // The current setting itself may still be asked without switching.
  ClearWire();
  EXPECT_EQ(Audio().IsFormatSupported(1, WAVE_FORMAT_PCM, 2, 24, 44100), STATUS_SUCCESS);
  EXPECT_EQ(Wire(), std::vector<SetupPacket>{probe});
}

// Class 1.0 has no clock entity: a data endpoint with its own sampling-frequency control gets the rate when
// its setting is selected or the rate changes; one without the control (capture here) gets nothing.
TEST_F(SelectTest, ClassOneEndpointGetsTheRateWhenItHasTheControl) {
  ReadyWithFormats(models::MakeUac1StereoDevice());
  auto setEndpoint = [](UCHAR endpoint) { return SetupPacket{0x22, 0x01, 0x0100, endpoint, 3}; };
  const SetupPacket setRender = setEndpoint(models::kRenderEndpoint);
  const SetupPacket probe = {0xA2, 0x81, 0x0100, models::kCaptureEndpoint, 3};
  const auto render = models::kRenderInterface;
  const auto capture = models::kCaptureInterface;
  const struct {
    const char* name;
    UCHAR direction;
    ULONG channels, bits, rate;
    std::vector<SetupPacket> wire;
    ULONG alt;
    ULONG endpointRate;  // what the model's endpoint runs at afterwards
  } steps[] = {
      {"render 16-bit at 48000", 0, 2, 16, 48000, {SetInterface(render, 1), setRender}, 1, 48000},
      {"the same again", 0, 2, 16, 48000, {}, 1, 48000},
      {"same setting, other rate", 0, 2, 16, 44100, {setRender}, 1, 44100},
      {"24-bit at 32000", 0, 2, 24, 32000, {SetInterface(render, 2), setRender}, 2, 32000},
      {"continuous mono at 11025", 0, 1, 16, 11025, {SetInterface(render, 3), setRender}, 3, 11025},
      {"render closes", 0, 0, 0, 0, {SetInterface(render, 0)}, 0, 11025},
      // Capture has no control: its rate is only confirmed, never set.
      {"capture at 44100",
       1,
       2,
       16,
       44100,
       {SetInterface(capture, 1), probe, SetInterface(capture, 0), SetInterface(capture, 1)},
       1,
       44100},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    ClearWire();
    ULONG frame = 0, container = 0, bytes = 0;
    ASSERT_EQ(Audio().SelectStreamingFormat(s.direction, WAVE_FORMAT_PCM, s.channels, s.bits, s.rate, 1,
                                            &frame, &container, &bytes),
              STATUS_SUCCESS);
    EXPECT_EQ(Wire(), s.wire);
    for (const WireRecord& r : Records())
      if (r.setup.bmRequestType == 0x22) {
        EXPECT_EQ(r.data, (Bytes{static_cast<UCHAR>(s.rate), static_cast<UCHAR>(s.rate >> 8),
                                 static_cast<UCHAR>(s.rate >> 16)}));
      }
    EXPECT_EQ(Audio().GetCurrentAltSetting(s.direction), s.alt);
    EXPECT_EQ(Function()->EndpointFrequency(s.direction ? models::kCaptureEndpoint : models::kRenderEndpoint),
              s.endpointRate);
  }
}

TEST_F(SelectTest, EndpointRateGoesOnlyWhereTheSettingCarriesTheControl) {
  // Class 1.0 render: setting 1 has the control, setting 2 has not. Class 2.0 never uses the request.
  auto mixed = [] {
    UacFunctionBuilder f(UacVersion::k10, UsbSpeed::Full);
    f.InputTerminal(1, sim::uac::tt::kUsbStreaming, 2).OutputTerminal(3, sim::uac::tt::kSpeaker, 1);
    AltSpec with = Pcm10(2, 16, 2, {44100, 48000});
    with.samplingFrequencyControl = true;
    f.Streaming(1, 1, 0x01).Alt(with).Alt(Pcm10(2, 24, 3, {44100, 48000}));
    return Assemble(f, UsbSpeed::Full);
  };
  const struct {
    const char* name;
    std::function<std::shared_ptr<SimUsbDevice>()> device;
    ULONG bits;
    size_t endpointRequests;
  } cases[] = {
      {"class 1.0 with the control", mixed, 16, 1},
      {"class 1.0 without the control", mixed, 24, 0},
      {"class 2.0", [] { return models::MakeUac2StereoDevice(); }, 24, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadyWithFormats(c.device());
    ULONG frame = 0, container = 0, bytes = 0;
    ASSERT_EQ(
        Audio().SelectStreamingFormat(0, WAVE_FORMAT_PCM, 2, c.bits, 48000, 1, &frame, &container, &bytes),
        STATUS_SUCCESS);
    const std::vector<SetupPacket> wire = Wire();
    EXPECT_EQ(
        std::count_if(wire.begin(), wire.end(), [](const SetupPacket& p) { return p.bmRequestType == 0x22; }),
        static_cast<std::ptrdiff_t>(c.endpointRequests));
  }
}

TEST_F(SelectTest, ARefusedEndpointRateFailsTheSelection) {
  auto device = models::MakeUac1StereoDevice();
  device->Stall(sim::uac::ControlKind::kEndpointFrequency, models::kRenderEndpoint, sim::uac::Access::kSet,
                1);
  ReadyWithFormats(device);
  ULONG frame = 0, container = 0, bytes = 0;
  EXPECT_FALSE(NT_SUCCESS(
      Audio().SelectStreamingFormat(0, WAVE_FORMAT_PCM, 2, 16, 48000, 1, &frame, &container, &bytes)));
  // The setting the device took stays recorded and bound; the endpoint kept its power-up rate.
  EXPECT_EQ(Audio().GetCurrentAltSetting(0), 1u);
  EXPECT_EQ(Function()->CurrentAlternate(models::kRenderInterface), 1u);
  EXPECT_NE(LoadPipe(Audio().GetInterface(0)), nullptr);
  EXPECT_EQ(Function()->EndpointFrequency(models::kRenderEndpoint), 32000u);
  // Asking again sends the rate again, although the setting is already current.
  ClearWire();
  ASSERT_EQ(Audio().SelectStreamingFormat(0, WAVE_FORMAT_PCM, 2, 16, 48000, 1, &frame, &container, &bytes),
            STATUS_SUCCESS);
  EXPECT_EQ(Wire(), (std::vector<SetupPacket>{{0x22, 0x01, 0x0100, models::kRenderEndpoint, 3}}));
  EXPECT_EQ(Function()->EndpointFrequency(models::kRenderEndpoint), 48000u);
}

TEST_F(SelectTest, ModelFrameChannels) {
  struct Case {
    UsbAudioModel model;
    UsbSpeed speed;
    ULONG currentRate;
    ULONG frame;
  };
  const Case cases[] = {
      {UsbAudioModel::ModelA, UsbSpeed::Super, 192000, 32},
      {UsbAudioModel::ModelA, UsbSpeed::High, 99999, 32},
      {UsbAudioModel::ModelA, UsbSpeed::High, 100000, 16},
      {UsbAudioModel::ModelA, UsbSpeed::Full, 48000, 2},
      {UsbAudioModel::ModelB, UsbSpeed::High, 192000, 32},
      {UsbAudioModel::ModelB, UsbSpeed::Full, 48000, 2},
      {UsbAudioModel::ModelC, UsbSpeed::Super, 48000, 2},
      {UsbAudioModel::ModelC, UsbSpeed::High, 192000, 2},
      {UsbAudioModel::ModelD, UsbSpeed::Super, 48000, 8},
      {UsbAudioModel::ModelD, UsbSpeed::Full, 48000, 2},
      {UsbAudioModel::Base, UsbSpeed::Super, 48000, 16},  // the setting's own channel count
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(UsbAudioModelName(c.model)) + " " + platform::usb::SpeedName(c.speed) + " " +
                 std::to_string(c.currentRate));
    Plug(models::MakeUac2MultichannelDevice(c.speed), c.model);
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    Audio().currentRate = c.currentRate;
    EXPECT_EQ(Audio().GetFrameChannels(Audio().GetInterface(0), 3), c.frame);  // setting 3: 16 channels
  }
}

}  // namespace
}  // namespace uac_test
