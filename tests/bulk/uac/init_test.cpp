// CUSBAudioCL Init and Start on the simulated bus: what goes on the wire, the entity graph, the streaming
// interfaces and the pipes they bind; the descriptor variants that stop or shorten the walk; malformed
// descriptors that must be refused without reading past them.
#include "tests/bulk/uac/uac_fixture.h"

namespace uac_test {
namespace {

class InitTest : public UacTest {};

TEST_F(InitTest, StartOnClassTwoModelPutsDescriptorReadsThenSelectionsOnTheWire) {
  Plug(models::MakeUac2StereoDevice());
  ULONG midi = 7;
  ASSERT_EQ(Init(&midi), STATUS_SUCCESS);
  EXPECT_EQ(midi, 0u);
  const USHORT total = Audio().ConfigurationDescriptor()->wTotalLength;
  // Init reads the descriptors and nothing else: no class request is needed to build the model.
  EXPECT_EQ(Wire(), (std::vector<SetupPacket>{
                        GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 18),
                        GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 9),
                        GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, total),
                        GetDescriptor(USB_STRING_DESCRIPTOR_TYPE, 0, 4),
                        GetDescriptor(USB_STRING_DESCRIPTOR_TYPE, 0, 4),
                    }));
  EXPECT_TRUE(Audio().IsUac2());
  EXPECT_EQ(Audio().GetAcInterfaceDescriptor()[2], models::kControlInterface);

  EXPECT_EQ(EntityNames(Audio()),
            (std::vector<std::string>{"ClockSource(16)", "ClockSource(17)", "ClockSelector(18)", "IT(1)",
                                      "Feature(2)", "OT(3)", "IT(4)", "Feature(5)", "OT(6)"}));
  auto* render = AsTerminal(Audio().FindEntity(models::kRenderInputTerminal));
  auto* speaker =
      static_cast<CUSBAudioOutputTerminal*>(AsTerminal(Audio().FindEntity(models::kRenderOutputTerminal)));
  auto* feature = AsFeatureUnit(Audio().FindEntity(models::kRenderFeatureUnit));
  ASSERT_NE(render, nullptr);
  ASSERT_NE(speaker, nullptr);
  ASSERT_NE(feature, nullptr);
  EXPECT_EQ(render->clock, Audio().FindEntity(models::kClockSelector));
  EXPECT_EQ(speaker->source, feature);
  EXPECT_EQ(feature->source, render);
  EXPECT_EQ(feature->GetChannelCount(), 3u);  // master and two channels

  struct Expected {
    UCHAR direction;
    UCHAR number;
    UCHAR endpoint;
    UCHAR terminal;
  };
  for (const Expected& e :
       {Expected{0, models::kRenderInterface, models::kRenderEndpoint, models::kRenderInputTerminal},
        Expected{1, models::kCaptureInterface, models::kCaptureEndpoint, models::kCaptureOutputTerminal}}) {
    SCOPED_TRACE(e.direction ? "capture" : "render");
    StreamingInterface* si = Audio().GetInterface(e.direction);
    ASSERT_NE(si, nullptr);
    EXPECT_EQ(si->interfaceNumber, e.number);
    EXPECT_EQ(si->isInput, e.direction);
    EXPECT_EQ(si->altCount, 5u);  // zero bandwidth and four formats
    EXPECT_EQ(si->terminal, Audio().FindEntity(e.terminal));
    EXPECT_EQ(si->alts[0].dataEndpoint, nullptr);
    EXPECT_EQ(si->alts[0].asGeneral, nullptr);
    for (ULONG alt = 1; alt < si->altCount; ++alt) {
      ASSERT_NE(si->alts[alt].dataEndpoint, nullptr);
      EXPECT_EQ(si->alts[alt].dataEndpoint->bEndpointAddress, e.endpoint);
      EXPECT_NE(si->alts[alt].asGeneral, nullptr);
      EXPECT_NE(si->alts[alt].formatType, nullptr);
      EXPECT_EQ(si->alts[alt].feedbackEndpoint, nullptr);
    }
  }

  ClearWire();
  ASSERT_EQ(Audio().Start(), STATUS_SUCCESS);
  EXPECT_EQ(Wire(), (std::vector<SetupPacket>{SetConfiguration(1), SetInterface(models::kRenderInterface, 0),
                                              SetInterface(models::kCaptureInterface, 0)}));
  for (UCHAR direction : {0, 1}) {
    EXPECT_EQ(Audio().GetCurrentAltSetting(direction), 0u);
    EXPECT_EQ(LoadPipe(Audio().GetInterface(direction)), nullptr);  // zero bandwidth: no data endpoint
  }

  // A format binds the pipe of its setting's endpoint.
  ASSERT_EQ(Audio().BuildFormatList(Audio().GetInterface(0)), STATUS_SUCCESS);
  ULONG frame = 0, container = 0, bytes = 0;
  ASSERT_EQ(Audio().SelectStreamingFormat(0, WAVE_FORMAT_PCM, 2, 24, 96000, 4, &frame, &container, &bytes),
            STATUS_SUCCESS);
  PUSBD_PIPE_INFORMATION pipe = LoadPipe(Audio().GetInterface(0));
  ASSERT_NE(pipe, nullptr);
  EXPECT_EQ(pipe->EndpointAddress, models::kRenderEndpoint);
  EXPECT_EQ(pipe->PipeType, UsbdPipeTypeBulk);
  EXPECT_EQ(pipe->MaximumPacketSize, 512);
  EXPECT_NE(pipe->PipeHandle, nullptr);
  EXPECT_EQ(Audio().GetBulkMaxPacketSize(), 512);
  EXPECT_EQ(bytes, 4u * 512);
}

TEST_F(InitTest, DescriptorVariantsStopInitAsSpecified) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<SimUsbDevice>()> make;
    NTSTATUS init;
    std::vector<std::string> entities;  // built before the walk ended (checked when Init fails late)
  };
  auto stereo = [] { return models::MakeUac2StereoDevice(); };
  auto withFault = [stereo](ControlFault fault) {
    return [stereo, fault] {
      auto device = stereo();
      device->AddFault(fault);
      return std::shared_ptr<SimUsbDevice>(device);
    };
  };
  auto withRaw = [](UacVersion version, Bytes raw, bool before) {
    return [=] {
      UacFunctionBuilder f(version, UsbSpeed::High);
      if (version == UacVersion::k20) f.ClockSource(0x10, sim::uac::Rates({48000}));
      const UCHAR clock = version == UacVersion::k20 ? 0x10 : 0;
      if (before) f.RawControl(raw);
      f.InputTerminal(1, sim::uac::tt::kUsbStreaming, 2, clock)
          .OutputTerminal(2, sim::uac::tt::kSpeaker, 1, clock);
      if (!before) f.RawControl(raw);
      f.Streaming(1, 1, 0x01)
          .Alt(version == UacVersion::k20 ? sim::uac::Pcm(2, 16, 2) : sim::uac::Pcm10(2, 16, 2, {48000}));
      return RawDevice(f.Configuration(), UsbSpeed::High);
    };
  };
  auto standardClass = [] {
    UacFunctionBuilder f(UacVersion::k20, UsbSpeed::High);
    f.InterfaceClass(sim::uac::kClassAudio)
        .ClockSource(0x10, sim::uac::Rates({48000}))
        .InputTerminal(1, sim::uac::tt::kUsbStreaming, 2, 0x10)
        .OutputTerminal(2, sim::uac::tt::kSpeaker, 1, 0x10);
    f.Streaming(1, 1, 0x01).Alt(sim::uac::Pcm(2, 16, 2));
    return std::shared_ptr<SimUsbDevice>(Assemble(f, UsbSpeed::High));
  };
  const Bytes mixer = {13, 0x24, 0x04, 0x30, 1, 0x01, 2, 0, 0, 0, 0, 0, 0};
  const Bytes converter = {8, 0x24, 0x0D, 0x31, 0x01, 0x10, 0x10, 0};
  const Bytes pastTable = {5, 0x24, 0x0E, 0x32, 0};
  const Case cases[] = {
      {"string 0 stalled",
       withFault(ControlFault::Stall(RequestMatch::GetDescriptor(USB_STRING_DESCRIPTOR_TYPE, 0))),
       STATUS_UNSUCCESSFUL,
       {}},
      {"short configuration",
       withFault(
           ControlFault::Short(RequestMatch::GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE), 100).After(1)),
       STATUS_NOT_SUPPORTED,
       {}},
      // The AudioControl interface is looked for under the standard class only with a MIDI function.
      {"standard audio class without MIDI", standardClass, STATUS_NOT_SUPPORTED, {}},
      {"mixer unit (2.0)", withRaw(UacVersion::k20, mixer, false), STATUS_NOT_IMPLEMENTED, {}},
      {"mixer unit (1.0)", withRaw(UacVersion::k10, mixer, false), STATUS_NOT_IMPLEMENTED, {}},
      {"sample-rate converter (2.0)", withRaw(UacVersion::k20, converter, false), STATUS_NOT_IMPLEMENTED, {}},
      // In class 1.0 subtype 13 means nothing and ends the walk; here after every entity.
      {"subtype 13 (1.0) last",
       withRaw(UacVersion::k10, converter, false),
       STATUS_SUCCESS,
       {"IT(1)", "OT(2)"}},
      {"subtype past the table last",
       withRaw(UacVersion::k20, pastTable, false),
       STATUS_SUCCESS,
       {"ClockSource(16)", "IT(1)", "OT(2)"}},
      // Before the terminals it ends the walk early: the streaming interface's terminal is then missing.
      {"subtype past the table first",
       withRaw(UacVersion::k20, pastTable, true),
       STATUS_NOT_SUPPORTED,
       {"ClockSource(16)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plug(c.make());
    EXPECT_EQ(Init(), c.init);
    if (!c.entities.empty()) {
      EXPECT_EQ(EntityNames(Audio()), c.entities);
    }
    audio_.reset();  // a failed Init leaves an object that destroys cleanly
  }
}

TEST_F(InitTest, MalformedDescriptorsAreRefusedNotRead) {
  UacFunctionBuilder f(UacVersion::k20, UsbSpeed::High);
  f.ClockSource(0x10, sim::uac::Rates({48000}))
      .InputTerminal(1, sim::uac::tt::kUsbStreaming, 2, 0x10)
      .FeatureUnit(2, 1, 2, FuControls::MuteVolume())
      .OutputTerminal(3, sim::uac::tt::kSpeaker, 2, 0x10);
  f.Streaming(1, 1, 0x01).Alt(sim::uac::Pcm(2, 16, 2));
  const Bytes good = f.Configuration();

  struct Case {
    const char* name;
    UCHAR subtype;
    std::optional<UCHAR> id;
    Bytes replacement;
    NTSTATUS init;
  };
  const Case cases[] = {
      // A class 2.0 input terminal ends before its bmControls (offset 14).
      {"input terminal of 12 bytes",
       0x02,
       1,
       {12, 0x24, 0x02, 1, 0x01, 0x01, 0, 0x10, 2, 0, 0, 0},
       STATUS_NOT_SUPPORTED},
      // An output terminal without its bmControls.
      {"output terminal of 9 bytes",
       0x03,
       3,
       {9, 0x24, 0x03, 3, 0x01, 0x03, 0, 2, 0x10},
       STATUS_NOT_SUPPORTED},
      // A clock source without bmControls.
      {"clock source of 5 bytes", 0x0A, 0x10, {5, 0x24, 0x0A, 0x10, 1}, STATUS_NOT_SUPPORTED},
      // A header that claims more than the interface holds.
      {"header total past the interface",
       0x01,
       std::nullopt,
       {9, 0x24, 0x01, 0x00, 0x02, 0x0A, 0xFF, 0x0F, 0},
       STATUS_NOT_SUPPORTED},
      // A header too short to hold its total.
      {"header of 7 bytes",
       0x01,
       std::nullopt,
       {7, 0x24, 0x01, 0x00, 0x02, 0x0A, 0x40},
       STATUS_NOT_SUPPORTED},
      // A descriptor whose bLength runs past the configuration ends the walk there: the terminals and
      // the streaming interface behind it are not seen, and nothing past the bytes is read.
      {"entity running past the end", 0x06, 2, {0xF0, 0x24, 0x06, 2, 1}, STATUS_NOT_SUPPORTED},
      // bLength 0 would loop a naive walk forever.
      {"entity of length 0", 0x06, 2, {0, 0x24, 0x06, 2, 1, 0, 0, 0, 0, 0}, STATUS_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes configuration = good;
    ASSERT_TRUE(ReplaceClassDescriptor(configuration, c.subtype, c.id, c.replacement));
    Plug(RawDevice(configuration, UsbSpeed::High));
    EXPECT_EQ(Init(), c.init);
    audio_.reset();
  }
}

TEST_F(InitTest, StreamingInterfacesMustFollowTheControlInterfaceWithoutGap) {
  UacFunctionBuilder f(UacVersion::k20, UsbSpeed::High);
  f.ClockSource(0x10, sim::uac::Rates({48000}))
      .InputTerminal(1, sim::uac::tt::kUsbStreaming, 2, 0x10)
      .OutputTerminal(2, sim::uac::tt::kSpeaker, 1, 0x10)
      .InputTerminal(3, sim::uac::tt::kLineConnector, 2, 0x10)
      .OutputTerminal(4, sim::uac::tt::kUsbStreaming, 3, 0x10);
  f.Streaming(1, 1, 0x01).Alt(sim::uac::Pcm(2, 16, 2));
  f.Streaming(3, 4, 0x81).Alt(sim::uac::Pcm(2, 16, 2));  // interface 2 is missing
  Plug(Assemble(f, UsbSpeed::High));
  ASSERT_EQ(Init(), STATUS_SUCCESS);
  EXPECT_NE(Audio().GetInterface(0), nullptr);
  EXPECT_EQ(Audio().GetInterface(1), nullptr);  // the gap ended the enumeration
}

TEST_F(InitTest, ClassOneFirstEndpointFeedbackGivesNoDataEndpoint) {
  // Alternate setting 1 starts with an isochronous feedback endpoint (usage bits 01), then the data one.
  UacFunctionBuilder f(UacVersion::k10, UsbSpeed::Full);
  f.InputTerminal(1, sim::uac::tt::kUsbStreaming, 2).OutputTerminal(2, sim::uac::tt::kSpeaker, 1);
  f.Streaming(1, 1, 0x01).Alt(sim::uac::Pcm10(2, 16, 2, {48000}));
  Bytes configuration = f.Configuration();
  // Find the data endpoint of alternate setting 1 and put a feedback endpoint in front of it.
  size_t at = configuration[0];
  size_t endpoint = 0;
  for (; at < configuration.size(); at += configuration[at])
    if (configuration[at + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE) endpoint = at;
  ASSERT_NE(endpoint, 0u);
  const Bytes feedback = {9, USB_ENDPOINT_DESCRIPTOR_TYPE, 0x82, 0x11, 3, 0, 1, 0, 0};
  configuration.insert(configuration.begin() + static_cast<long>(endpoint), feedback.begin(), feedback.end());
  configuration[2] = static_cast<UCHAR>(configuration.size());
  configuration[3] = static_cast<UCHAR>(configuration.size() >> 8);
  // Its interface descriptor counts one more endpoint.
  for (at = configuration[0]; at < endpoint; at += configuration[at])
    if (configuration[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && configuration[at + 3] == 1)
      ++configuration[at + 4];
  Plug(RawDevice(configuration, UsbSpeed::Full));
  ASSERT_EQ(Init(), STATUS_SUCCESS);
  const StreamingInterface* si = Audio().GetInterface(1);  // the first endpoint is IN: a capture interface
  ASSERT_NE(si, nullptr);
  EXPECT_EQ(si->alts[1].dataEndpoint, nullptr);
}

TEST_F(InitTest, ClassOneProcessingUnitLastFailsWithItsLink) {
  // The last entity's Link decides the graph's status; a processing unit links to nothing.
  UacFunctionBuilder f(UacVersion::k10, UsbSpeed::Full);
  f.InputTerminal(1, sim::uac::tt::kUsbStreaming, 2).OutputTerminal(2, sim::uac::tt::kSpeaker, 1);
  f.ProcessingUnit(3, 1, {1}, 2);
  f.Streaming(1, 1, 0x01).Alt(sim::uac::Pcm10(2, 16, 2, {48000}));
  Plug(Assemble(f, UsbSpeed::Full));
  EXPECT_EQ(Init(), STATUS_NOT_IMPLEMENTED);
}

}  // namespace
}  // namespace uac_test
