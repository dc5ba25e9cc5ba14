// MIDI streaming discovery at Init: which configurations carry a usable MIDI function, with their cable
// counts and endpoints, and which are not MIDI (and so are looked at as audio devices of the vendor class).
#include "sim/devices/sysfs_descriptors.h"
#include "sim/devices/uac/midi_streaming.h"
#include "tests/bulk/uac/uac_fixture.h"

namespace uac_test {
namespace {

using sim::uac::MidiSpec;

// A class-1 AudioControl interface and the MIDI interface; with `audioAfter`, a capture AudioStreaming
// interface (endpoint 0x83) follows the MIDI interface.
Bytes MidiConfiguration(const MidiSpec& spec, UsbSpeed speed, bool audioAfter = false) {
  UacFunctionBuilder f(UacVersion::k10, speed);
  f.InterfaceClass(sim::uac::kClassAudio);
  if (audioAfter) {
    f.InputTerminal(0x04, sim::uac::tt::kLineConnector, 2)
        .OutputTerminal(0x06, sim::uac::tt::kUsbStreaming, 0x04)
        .Streaming(2, 0x06, 0x83)
        .Alt(sim::uac::Pcm10(2, 16, 2, {48000}));
  }
  f.MidiStreaming(spec, audioAfter);
  return f.Configuration();
}

class MidiDiscoveryTest : public UacTest {};

TEST_F(MidiDiscoveryTest, FindsTheCablesAndEndpointsOrRefusesTheFunction) {
  struct Case {
    const char* what;
    MidiSpec spec;
    UsbSpeed speed;
    bool audioAfter;
    bool midi;
    ULONG render = 0, capture = 0;
    UCHAR in = 0, out = 0;
  };
  auto spec = [](auto change) {
    MidiSpec s;
    change(s);
    return s;
  };
  const Case cases[] = {
      {"one cable each way", {}, UsbSpeed::Full, false, true, 1, 1, 0x81, 0x02},
      {"two render, three capture cables", spec([](MidiSpec& s) { s.renderCables = 2, s.captureCables = 3; }),
       UsbSpeed::High, false, true, 2, 3, 0x81, 0x02},
      {"sixteen each way behind SuperSpeed companions",
       spec([](MidiSpec& s) { s.renderCables = s.captureCables = 16, s.superSpeedCompanion = true; }),
       UsbSpeed::Super, false, true, 16, 16, 0x81, 0x02},
      {"embedded jacks only", spec([](MidiSpec& s) { s.externalJacks = false; }), UsbSpeed::Full, false, true,
       1, 1, 0x81, 0x02},
      // Keep: the endpoint walk runs on past the MIDI interface; the audio endpoint with its EP_GENERAL
      // descriptor replaces the MIDI IN endpoint.
      {"an audio interface after MIDI", {}, UsbSpeed::High, true, true, 1, 1, 0x83, 0x02},
      {"17 embedded IN jacks", spec([](MidiSpec& s) { s.renderCables = 17; }), UsbSpeed::High, false, false},
      {"17 embedded OUT jacks", spec([](MidiSpec& s) { s.captureCables = 17; }), UsbSpeed::High, false, false},
      {"no MS header", spec([](MidiSpec& s) { s.header = false; }), UsbSpeed::Full, false, false},
      {"an element descriptor", spec([](MidiSpec& s) { s.element = true; }), UsbSpeed::Full, false, false},
      {"an endpoint without its MS descriptor", spec([](MidiSpec& s) { s.outEndpointDescriptor = false; }),
       UsbSpeed::Full, false, false},
      // Keep: alternate setting 0 has no endpoints, so the search ends before setting 1.
      {"MIDI in alternate setting 1", spec([](MidiSpec& s) { s.alternateSetting = 1; }), UsbSpeed::Full, false,
       false},
      {"wTotalLength past the configuration", spec([](MidiSpec& s) { s.totalLength = 0xFFFF; }),
       UsbSpeed::Full, false, false},
      // Keep: endpoints are looked for only after the block, so none is found.
      {"wTotalLength counting the endpoints", spec([](MidiSpec& s) { s.totalCountsEndpoints = true; }),
       UsbSpeed::Full, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Plug(RawDevice(MidiConfiguration(c.spec, c.speed, c.audioAfter), c.speed));
    ULONG midi = 7;
    const NTSTATUS status = Init(&midi);
    EXPECT_EQ(midi, c.midi ? 1u : 0u);
    if (!c.midi) {
      // A class-1 AudioControl interface without MIDI is not this driver's device.
      EXPECT_EQ(status, STATUS_NOT_SUPPORTED);
      EXPECT_EQ(Audio().GetMidiInterface(), nullptr);
      continue;
    }
    ASSERT_EQ(status, STATUS_SUCCESS);
    ASSERT_NE(Audio().GetMidiInterface(), nullptr);
    EXPECT_EQ(Audio().GetMidiInterface()->bInterfaceSubClass, 3);
    EXPECT_EQ(Audio().GetRenderCableCount(), c.render);
    EXPECT_EQ(Audio().GetCaptureCableCount(), c.capture);
    ASSERT_NE(Audio().GetMidiInEndpoint(), nullptr);
    ASSERT_NE(Audio().GetMidiOutEndpoint(), nullptr);
    EXPECT_EQ(Audio().GetMidiInEndpoint()->bEndpointAddress, c.in);
    EXPECT_EQ(Audio().GetMidiOutEndpoint()->bEndpointAddress, c.out);
    // Start selects the MIDI interface with the AudioControl interface.
    ASSERT_EQ(Audio().Start(), STATUS_SUCCESS);
    EXPECT_NE(Audio().FindPipe(c.out), nullptr);
  }
}

TEST_F(MidiDiscoveryTest, DescriptorsTooShortForTheirFieldsAreNotMidi) {
  struct Case {
    const char* what;
    UCHAR subtype;  // the class-specific descriptor to cut
    UCHAR length;
  };
  const Case cases[] = {
      {"MS header without wTotalLength", 0x01, 5},
      {"jack without bJackType", 0x02, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes config = MidiConfiguration({}, UsbSpeed::Full);
    // Cut the MS header or the first jack after it to `length`, keeping wTotalLength in step.
    size_t at = config[0];
    while (!(config[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && config[at + 6] == 3)) at += config[at];
    at += config[at];                          // the MS header
    if (c.subtype != 0x01) at += config[at];  // the first jack
    ASSERT_EQ(config[at + 2], c.subtype);
    const UCHAR old = config[at];
    config.erase(config.begin() + static_cast<std::ptrdiff_t>(at + c.length),
                 config.begin() + static_cast<std::ptrdiff_t>(at + old));
    config[at] = c.length;
    const auto total = static_cast<USHORT>(config.size());
    config[2] = static_cast<UCHAR>(total);
    config[3] = static_cast<UCHAR>(total >> 8);
    Plug(RawDevice(config, UsbSpeed::Full));
    ULONG midi = 7;
    Init(&midi);
    EXPECT_EQ(midi, 0u);
    EXPECT_EQ(Audio().GetMidiInterface(), nullptr);
  }
}

TEST_F(MidiDiscoveryTest, RealDevicesWhoseHeaderCountsTheirEndpointsAreNotMidi) {
  for (const char* name : {"midi-fs-only-1.bin", "uac2-hs-clock-selector-midi-1.bin"}) {
    SCOPED_TRACE(name);
    const auto loaded = sim::devices::LoadSysfsDescriptorFile(std::string(REAL_DEVICES_DIR) + "/" + name);
    ASSERT_TRUE(loaded.descriptors.has_value()) << loaded.error;
    Plug(std::make_shared<SimUsbDevice>(*loaded.descriptors, UsbSpeed::Full));
    ULONG midi = 7;
    Init(&midi);
    EXPECT_EQ(midi, 0u);
    EXPECT_EQ(Audio().GetMidiInterface(), nullptr);
  }
}

}  // namespace
}  // namespace uac_test
