// The filter as the adapter reads it through the wave miniport: pin directions, signal-processing modes,
// the format limits of the data-range intersection, the private channel's format list, the DRM pipe.
#include "drivers/bulk/topology.h"

#include "tests/bulk/adapter/adapter_fixture.h"

using namespace drivers::bulk;

namespace adapter_test {
namespace {

// Pin numbers follow terminal order; the USB streaming terminals are sinks and the others bridges,
// and each pin takes render or capture from the streaming terminal on its path. A pin past the
// last still answers kDirectionRender, while GetPinRecord returns null for it.
TEST_F(AdapterTest, PinsTakeTheirDirectionFromTheStreamingTerminalOfTheirPath) {
  ASSERT_EQ(Start(models::MakeUac2StereoDevice()), STATUS_SUCCESS);
  CUSBAudioAdapter* adapter = Adapter();
  ASSERT_NE(adapter, nullptr);
  const PCFILTER_DESCRIPTOR* filter = WaveFilter();
  ASSERT_NE(filter, nullptr);
  // One pin per terminal in entity order: USB IT, speaker OT, line IT, USB OT.
  struct Case {
    ULONG pin;
    ULONG communication;
    UCHAR direction;
  };
  const Case cases[] = {
      {0, KSPIN_COMMUNICATION_SINK, kDirectionRender},
      {1, KSPIN_COMMUNICATION_BRIDGE, kDirectionRender},
      {2, KSPIN_COMMUNICATION_BRIDGE, kDirectionCapture},
      {3, KSPIN_COMMUNICATION_SINK, kDirectionCapture},
      {4, 0, kDirectionRender},  // no such pin
  };
  ASSERT_EQ(filter->PinCount, 4u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pin);
    // PcFilterPin is read only for pins that exist; pin 4 checks just GetPinDirection.
    if (c.pin < filter->PinCount) {
      EXPECT_EQ(PcFilterPin(*filter, c.pin)->KsPinDescriptor.Communication, c.communication);
    }
    EXPECT_EQ(adapter->GetPinDirection(c.pin), c.direction);
  }
  EXPECT_EQ(adapter->GetPinRecord(4), nullptr);
  // NodeCount is one past the last valid node index.
  EXPECT_EQ(adapter->GetNodeRecord(filter->NodeCount), nullptr);
  EXPECT_NE(adapter->GetNodeRecord(filter->NodeCount - 1), nullptr);
}

// A null array asks for the count alone; an array with too little room fails but still reports the
// count of 1; pin 3 with room gets RAW in its first slot. Bridge pins and missing pins fail and
// set the count to 0.
TEST_F(AdapterTest, SignalProcessingModes) {
  ASSERT_EQ(Start(models::MakeUac2StereoDevice()), STATUS_SUCCESS);
  CUSBAudioAdapter* adapter = Adapter();
  ASSERT_NE(adapter, nullptr);
  struct Case {
    const char* what;
    ULONG pin;
    bool array;
    ULONG count;
    NTSTATUS status;
    ULONG countAfter;
    bool raw;
  };
  const Case cases[] = {
      {"count only", 0, false, 0, STATUS_SUCCESS, 1, false},
      {"array without room", 0, true, 0, STATUS_BUFFER_TOO_SMALL, 1, false},
      {"array", 3, true, 4, STATUS_SUCCESS, 1, true},
      {"bridge pin", 1, true, 4, STATUS_NOT_SUPPORTED, 0, false},
      {"no such pin", 9, true, 4, STATUS_INVALID_PARAMETER, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Zeroed so that modes[0] equals RAW only where the adapter wrote it.
    GUID modes[4] = {};
    ULONG count = c.count;
    EXPECT_EQ(adapter->GetSignalProcessingModes(c.pin, c.array ? modes : nullptr, &count), c.status);
    EXPECT_EQ(count, c.countAfter);
    EXPECT_EQ(modes[0] == AUDIO_SIGNALPROCESSINGMODE_RAW, c.raw);
  }
  // A null count pointer is refused even with no array.
  EXPECT_EQ(adapter->GetSignalProcessingModes(0, nullptr, nullptr), STATUS_INVALID_PARAMETER);
}

// A class 1.0 device: render takes 8 to 32 kHz continuously or 48 kHz; capture 44.1 or 48 kHz. A
// continuous range is listed whole while the current rate lies outside it.
std::shared_ptr<UacDevice> ContinuousDevice() {
  namespace tt = sim::uac::tt;
  UacFunctionBuilder f(UacVersion::k10, UsbSpeed::Full);
  f.InputTerminal(0x01, tt::kUsbStreaming, 2)
      .OutputTerminal(0x03, tt::kSpeaker, 0x01)
      .InputTerminal(0x04, tt::kLineConnector, 2)
      .OutputTerminal(0x06, tt::kUsbStreaming, 0x04);
  // Render has two alternates, one continuous from 8000 to 32000 and one at 48000 only; capture
  // lists 44100 and 48000 discretely.
  sim::uac::AltSpec low = sim::uac::Pcm10Continuous(2, 16, 2, 8000, 32000);
  sim::uac::AltSpec high = sim::uac::Pcm10(2, 16, 2, {48000});
  low.samplingFrequencyControl = high.samplingFrequencyControl = true;
  f.Streaming(1, 0x01, 0x01).Alt(low).Alt(high);
  f.Streaming(2, 0x06, 0x81).Alt(sim::uac::Pcm10(2, 16, 2, {44100, 48000}));
  f.TransferModes({0});
  return Assemble(f, UsbSpeed::Full);
}

// With the device at 48000, a request matches only if its rate range collapses onto 48000: pin 3
// fails on 44100 although its capture interface lists that rate, and render fails on 8000 to 32000
// although that alternate exists. A refusal returns STATUS_NO_MATCH and leaves both rates as
// given.
TEST_F(AdapterTest, AFormatRangeCollapsesToTheCurrentRate) {
  SetDeviceDword(u"InitialSampleRate", 48000);
  ASSERT_EQ(Start(ContinuousDevice()), STATUS_SUCCESS);
  CUSBAudioAdapter* adapter = Adapter();
  ASSERT_NE(adapter, nullptr);
  ASSERT_EQ(adapter->currentRate, 48000u);
  struct Case {
    const char* what;
    ULONG pin;
    ULONG minimumRate, maximumRate;
    NTSTATUS status;
    ULONG minimumAfter, maximumAfter;
  };
  const Case cases[] = {
      {"render at the rate", 0, 48000, 48000, STATUS_SUCCESS, 48000, 48000},
      {"capture 44100 to 44100 while the device runs at 48000", 3, 44100, 44100, STATUS_NO_MATCH, 44100,
       44100},
      {"a range the device lists, below the rate", 0, 8000, 32000, STATUS_NO_MATCH, 8000, 32000},
      {"a range no setting holds", 0, 8000, 96000, STATUS_NO_MATCH, 8000, 96000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Channels and bits match the 16-bit stereo alternates, so only the rate decides each case.
    ULONG channels = 2, minimumBits = 16, maximumBits = 16, minimumRate = c.minimumRate,
          maximumRate = c.maximumRate;
    EXPECT_EQ(
        adapter->GetFormatRange(c.pin, &channels, &minimumBits, &maximumBits, &minimumRate, &maximumRate),
        c.status);
    EXPECT_EQ(minimumRate, c.minimumAfter);
    EXPECT_EQ(maximumRate, c.maximumAfter);
  }
}

// GetPinFormatRange reports channels, bits and rate at the adapter's rate; the 32-channel model's
// pin 3 reports 2 channels, and without a common clock the pending rate is used, so 384000 with no
// format gives STATUS_UNSUCCESSFUL with channels and bits 0.
TEST_F(AdapterTest, PinFormatLimitsAtTheAdapterRate) {
  struct Case {
    const char* what;
    std::shared_ptr<UacDevice> device;
    std::optional<ULONG> stored;
    ULONG pin;
    NTSTATUS status;
    ULONG channels, bits, rate;
  };
  const Case cases[] = {
      {"stereo at 44100", models::MakeUac2StereoDevice(), std::nullopt, 0, STATUS_SUCCESS, 2, 32, 44100},
      // 32 channels at 24 and 32 bits: the pin reports stereo.
      {"32 channels", models::MakeUac2MultichannelDevice(), 96000, 3, STATUS_SUCCESS, 2, 32, 96000},
      // No common clock: the pending rate decides; no format runs at it.
      {"no format at the pending rate", models::MakeUac2RenderOnlyDevice(), 384000, 0, STATUS_UNSUCCESSFUL, 0,
       0, 384000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.stored) SetDeviceDword(u"InitialSampleRate", *c.stored);
    ASSERT_EQ(Start(c.device), STATUS_SUCCESS);
    CUSBAudioAdapter* adapter = Adapter();
    ASSERT_NE(adapter, nullptr);
    // Seeded with 99 so every output is seen to be written, on failure too.
    ULONG channels = 99, bits = 99, rate = 99;
    EXPECT_EQ(adapter->GetPinFormatRange(c.pin, &channels, &bits, &rate), c.status);
    EXPECT_EQ(channels, c.channels);
    EXPECT_EQ(bits, c.bits);
    EXPECT_EQ(rate, c.rate);
    // A null channels pointer is refused.
    EXPECT_EQ(adapter->GetPinFormatRange(c.pin, nullptr, &bits, &rate), STATUS_INVALID_PARAMETER);
    Stop();
  }
}

// A null array returns the count, then an array one larger gets the records and the copied count
// is cut back to what exists. A direction the device lacks reports 0 records with success.
TEST_F(AdapterTest, StreamFormatsOfEachDirection) {
  ASSERT_EQ(Start(models::MakeUac2RenderOnlyDevice()), STATUS_SUCCESS);
  CUSBAudioAdapter* adapter = Adapter();
  ASSERT_NE(adapter, nullptr);
  ULONG count = 0;
  EXPECT_EQ(adapter->GetStreamFormats(kDirectionRender, nullptr, &count), STATUS_SUCCESS);
  ASSERT_GT(count, 0u);
  std::vector<StreamFormatRecord> records(count + 1);
  ULONG copied = count + 1;
  EXPECT_EQ(adapter->GetStreamFormats(kDirectionRender, records.data(), &copied), STATUS_SUCCESS);
  EXPECT_EQ(copied, count);
  EXPECT_EQ(records[0].MinimumSampleFrequency, 44100u);
  ULONG none = 7;
  EXPECT_EQ(adapter->GetStreamFormats(kDirectionCapture, nullptr, &none), STATUS_SUCCESS);
  EXPECT_EQ(none, 0u);
  EXPECT_EQ(adapter->GetStreamFormats(kDirectionRender, nullptr, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(AdapterTest, DrmForwardNamesTheBoundPipeAndChangesNothing) {
  ASSERT_EQ(Start(models::MakeUac2StereoDevice()), STATUS_SUCCESS);
  CUSBAudioAdapter* adapter = Adapter();
  ASSERT_NE(adapter, nullptr);
  ClearWire();
  // GetDrmForward only reports a pipe already bound: for an idle interface it sends nothing,
  // stores no rate and returns STATUS_DEVICE_NOT_READY.
  DRMFORWARD forward{};
  // Idle interfaces have no pipe: nothing is selected for the asking, and nothing stored.
  EXPECT_EQ(adapter->GetDrmForward(kDirectionRender, &forward), STATUS_DEVICE_NOT_READY);
  EXPECT_TRUE(Wire().empty());
  EXPECT_EQ(DeviceDword(u"InitialSampleRate"), std::nullopt);
  EXPECT_EQ(adapter->GetDrmForward(kDirectionRender, nullptr), STATUS_INVALID_PARAMETER);

  // Applying a render format binds a pipe for that direction only; capture stays unbound and still
  // answers STATUS_DEVICE_NOT_READY.
  adapter->renderRequested = {1, 2, 24, 44100, 8};
  ASSERT_EQ(adapter->ApplyStreamFormat(kDirectionRender), STATUS_SUCCESS);
  // Cleared after ApplyStreamFormat so the check below sees only what GetDrmForward sends.
  ClearWire();
  EXPECT_EQ(adapter->GetDrmForward(kDirectionRender, &forward), STATUS_SUCCESS);
  EXPECT_EQ(forward.Flags, 0u);
  // The forward names the device's PDO and a non-null context, with no file object and no flags.
  EXPECT_EQ(forward.DeviceObject, Pdo());
  EXPECT_EQ(forward.FileObject, nullptr);
  EXPECT_NE(forward.Context, nullptr);
  EXPECT_TRUE(Wire().empty());
  EXPECT_EQ(adapter->GetDrmForward(kDirectionCapture, &forward), STATUS_DEVICE_NOT_READY);
}

}  // namespace
}  // namespace adapter_test
