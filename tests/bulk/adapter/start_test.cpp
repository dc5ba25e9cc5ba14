// Start runs to the end: the adapter is made and Init'ed from the device key and the transfer-mode
// setting, registered for power management, and the wave subdevice is installed under the name of the
// adapter's rate.
#include "drivers/bulk/model_adapter.h"
#include "platform/km/pnp.h"
#include "platform/portcls/portcls.h"
#include "platform/trace/trace_sink.h"
#include "tests/bulk/adapter/adapter_fixture.h"

using namespace drivers::bulk;

namespace adapter_test {
namespace {

// Each case with a stored rate writes InitialSampleRate before Start, since the adapter reads it
// while starting; with none stored the adapter settles on 44100 and leaves no rate pending.
TEST_F(AdapterTest, StartsAtTheStoredRateUnderItsReferenceString) {
  struct Case {
    const char* what;
    std::optional<ULONG> stored;
    ULONG rate;
  };
  const Case cases[] = {
      {"no stored rate", std::nullopt, 44100},
      {"stored 96000", 96000, 96000},
      {"stored 768000", 768000, 768000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.stored) SetDeviceDword(u"InitialSampleRate", *c.stored);
    ASSERT_EQ(Start(models::MakeUac2StereoDevice()), STATUS_SUCCESS);
    CUSBAudioAdapter* adapter = Adapter();
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(adapter->currentRate, c.rate);
    EXPECT_EQ(adapter->pendingRate, 0u);
    EXPECT_EQ(adapter->usbDevice->currentRate, c.rate);
    EXPECT_EQ(Subdevices(), std::vector<std::u16string>{WaveName(c.rate)});
    // The device clock was set at start: the selector's 44.1 or 48 kHz family source runs at the rate.
    const UCHAR clock = c.rate % 44100 == 0 ? models::kClock44k : models::kClock48k;
    // The family follows from divisibility: 44100 % 44100 is 0, so the 44.1 kHz source; 96000 %
    // 44100 is 7800 and 768000 % 44100 is 18300, so the 48 kHz source.
    EXPECT_EQ(Function().ClockFrequency(clock), c.rate);
    // The driver's miniport is bound to the adapter and built its filter through it.
    EXPECT_NE(adapter->waveMiniport, nullptr);
    EXPECT_NE(WaveFilter(), nullptr);
    Stop();
  }
}

// With no clock shared by both directions the adapter keeps currentRate 0, holds the default 44100
// as pendingRate, and registers the wave subdevice under WaveName(0).
TEST_F(AdapterTest, WithoutACommonClockTheRateWaitsAndTheFilterHasTheBareName) {
  struct Case {
    const char* what;
    std::shared_ptr<UacDevice> (*make)();
  };
  // Render and capture terminals on two different clock sources.
  auto twoClocks = [] {
    // Both clock sources offer the same rates, so only the split of render terminals onto 0x10 and
    // capture terminals onto 0x11 keeps the clock from being common.
    UacFunctionBuilder f(UacVersion::k20, UsbSpeed::High);
    f.ClockSource(0x10, sim::uac::Rates({44100, 48000}))
        .ClockSource(0x11, sim::uac::Rates({44100, 48000}))
        .InputTerminal(0x01, sim::uac::tt::kUsbStreaming, 2, 0x10)
        .OutputTerminal(0x03, sim::uac::tt::kSpeaker, 0x01, 0x10)
        .InputTerminal(0x04, sim::uac::tt::kLineConnector, 2, 0x11)
        .OutputTerminal(0x06, sim::uac::tt::kUsbStreaming, 0x04, 0x11)
        .Streaming(1, 0x01, 0x01)
        .Alt(sim::uac::Pcm(2, 24, 4))
        .Streaming(2, 0x06, 0x81)
        .Alt(sim::uac::Pcm(2, 24, 4));
    f.TransferModes({0});
    return Assemble(f, UsbSpeed::High);
  };
  // The make field is a plain function pointer, so the captureless lambdas are converted with
  // unary plus.
  const Case cases[] = {
      {"one direction only", [] { return models::MakeUac2RenderOnlyDevice(); }},
      {"two clock sources", +twoClocks},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Start(c.make()), STATUS_SUCCESS);
    CUSBAudioAdapter* adapter = Adapter();
    ASSERT_NE(adapter, nullptr);
    EXPECT_FALSE(adapter->HasCommonClock());
    EXPECT_EQ(adapter->currentRate, 0u);
    EXPECT_EQ(adapter->pendingRate, 44100u);
    EXPECT_EQ(Subdevices(), std::vector<std::u16string>{WaveName(0)});
    // Seeded with 1 so the check shows GetSubdeviceRate wrote the 0.
    ULONG rate = 1;
    EXPECT_EQ(adapter->GetSubdeviceRate(&rate), STATUS_SUCCESS);
    EXPECT_EQ(rate, 0u);
    Stop();
  }
}

// The stored mode goes out as a vendor request with the mode in wValue, and a refusal is followed
// by mode 0. A missing key, a value that is not REG_DWORD, or one too large for the 16-bit wValue
// such as 0x10003 is never sent, and 0 goes out at once. When 0 is refused too, Init fails, which
// is traced but does not stop Start.
TEST_F(AdapterTest, TransferModeFromTheSettingIsSentAndARefusalFallsBackToZero) {
  struct Case {
    const char* what;
    std::optional<ULONG> stored;
    ULONG type;
    std::vector<USHORT> accepted;
    std::vector<USHORT> wire;
    NTSTATUS init;  // what the adapter's Init returned, as traced
  };
  const Case cases[] = {
      {"mode 3", 3, REG_DWORD, {0, 1, 2, 3, 4}, {3}, STATUS_SUCCESS},
      {"mode 3 refused", 3, REG_DWORD, {0, 1, 2, 4}, {3, 0}, STATUS_SUCCESS},
      {"missing key", std::nullopt, REG_DWORD, {0, 1, 2, 3, 4}, {0}, STATUS_SUCCESS},
      {"not a REG_DWORD", 3, REG_BINARY, {0, 1, 2, 3, 4}, {0}, STATUS_SUCCESS},
      {"a mode the request cannot carry", 0x10003, REG_DWORD, {0, 1, 2, 3, 4}, {0}, STATUS_SUCCESS},
      {"every mode refused", 2, REG_DWORD, {}, {2, 0}, STATUS_UNSUCCESSFUL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::trace::Clear();
    SetStoredTransferMode(c.stored, c.type);
    UacFunctionBuilder f(UacVersion::k20, UsbSpeed::High);
    f.ClockSource(0x10, sim::uac::Rates({44100, 48000}))
        .InputTerminal(0x01, sim::uac::tt::kUsbStreaming, 2, 0x10)
        .OutputTerminal(0x03, sim::uac::tt::kSpeaker, 0x01, 0x10)
        .Streaming(1, 0x01, 0x01)
        .Alt(sim::uac::Pcm(2, 24, 4));
    f.TransferModes(c.accepted);
    // A failed Init is only traced: the device still starts.
    ASSERT_EQ(Start(Assemble(f, UsbSpeed::High)), STATUS_SUCCESS);
    std::vector<USHORT> sent;
    // Only requests with bmRequestType 0x40 and bRequest 0x01 are collected, in wire order, so a
    // fallback shows as a second entry.
    for (const SetupPacket& s : Wire())
      if (s.bmRequestType == 0x40 && s.bRequest == 0x01) sent.push_back(s.wValue);
    EXPECT_EQ(sent, c.wire);
    EXPECT_EQ(platform::trace::Contains("adapter init failed"), !NT_SUCCESS(c.init));
    // With no accepted mode the simulated device holds none to compare against.
    if (!c.accepted.empty()) {
      EXPECT_EQ(Function().TransferMode(), std::optional<std::uint16_t>(c.wire.back()));
    }
    Stop();
  }
  // Clearing the setting after the loop keeps the last case's mode out of later tests.
  SetStoredTransferMode(std::nullopt);
}

// Without a DSDNativeModeSupported value the adapter probes the streaming interfaces with mode 0
// in turn; the class 2.0 model accepts on both and DSD is offered, while the class 1.0 model
// refuses on interface 1 and the probe stops there. A stored value skips the probe and decides
// alone, whatever the device would answer.
TEST_F(AdapterTest, DsdProbeGoesToEveryStreamingInterfaceUnlessTheDeviceKeyDecides) {
  struct Case {
    const char* what;
    std::shared_ptr<UacDevice> (*make)();
    std::optional<ULONG> stored;
    std::vector<SetupPacket> probe;
    bool offered;
  };
  auto uac2 = [] { return models::MakeUac2StereoDevice(); };
  auto uac1 = [] { return models::MakeUac1StereoDevice(); };
  const Case cases[] = {
      {"device accepts mode 0 on both interfaces",
       +uac2,
       std::nullopt,
       {InterfaceModeRequest(0, 1), InterfaceModeRequest(0, 2)},
       true},
      // The first refusal ends the probe.
      {"device without the request", +uac1, std::nullopt, {InterfaceModeRequest(0, 1)}, false},
      {"device key says no", +uac2, 0, {}, false},
      {"device key says yes", +uac1, 1, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.stored) SetDeviceDword(u"DSDNativeModeSupported", *c.stored);
    ASSERT_EQ(Start(c.make()), STATUS_SUCCESS);
    std::vector<SetupPacket> probe;
    // Interface-directed vendor requests with bRequest 0 are the probe.
    for (const SetupPacket& s : Wire())
      if (s.bmRequestType == 0x41 && s.bRequest == 0x00) probe.push_back(s);
    EXPECT_EQ(probe, c.probe);
    CUSBAudioAdapter* adapter = Adapter();
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(adapter->GetDsdFlag(), c.offered ? 1u : 0u);
    IUSBAudioDsdMode* dsd = nullptr;
    // When DSD is not offered, the query answers STATUS_INVALID_PARAMETER and leaves dsd null.
    const NTSTATUS query = adapter->QueryInterface(IID_IUSBAudioDsdMode, reinterpret_cast<void**>(&dsd));
    EXPECT_EQ(query, c.offered ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
    EXPECT_EQ(dsd != nullptr, c.offered);
    // A successful query hands out a reference that is released before Stop.
    if (dsd != nullptr) dsd->Release();
    Stop();
  }
}

// Without values the three WDM margins default to 4, gDumpCapture to 0 and gRenderStopCopyMilliSec
// to 8; the last two are driver-wide globals, not adapter members.
TEST_F(AdapterTest, DeviceKeyValuesReachTheAdapterAndTheDriverWideValues) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::u16string, ULONG>> values;
    ULONG fs, hs, ss, dumpCapture, stopCopy;
  };
  const Case cases[] = {
      {"defaults", {}, 4, 4, 4, 0, 8},
      {"all set",
       {{u"WdmAudioMargin.FS", 10},
        {u"WdmAudioMargin.HS", 6},
        {u"WdmAudioMargin.SS", 3},
        {u"gDumpCapture", 2},
        {u"RenderStopCopyMilliSec", 12}},
       10,
       6,
       3,
       2,
       12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& [name, value] : c.values) SetDeviceDword(name, value);
    ASSERT_EQ(Start(models::MakeUac2StereoDevice()), STATUS_SUCCESS);
    CUSBAudioAdapter* adapter = Adapter();
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(adapter->wdmMarginFs, c.fs);
    EXPECT_EQ(adapter->wdmMarginHs, c.hs);
    EXPECT_EQ(adapter->wdmMarginSs, c.ss);
    EXPECT_EQ(gDumpCapture, c.dumpCapture);
    EXPECT_EQ(gRenderStopCopyMilliSec, c.stopCopy);
    Stop();
  }
}

// The value's length counts, not its type: any four bytes are read as a little-endian ULONG, so 80
// BB 00 00 gives 0xBB80, which is 48000, even as REG_BINARY. Fewer than four bytes, or data longer
// than the adapter's read buffer, count as no value and leave the default 44100.
TEST_F(AdapterTest, ShortOrTruncatedDeviceKeyValuesCountAsAbsent) {
  struct Case {
    const char* what;
    ULONG type;
    std::vector<UCHAR> data;
    ULONG rate;
  };
  const Case cases[] = {
      {"REG_DWORD", REG_DWORD, {0x80, 0xBB, 0x00, 0x00}, 48000},
      {"four bytes of another type", REG_BINARY, {0x80, 0xBB, 0x00, 0x00}, 48000},
      {"three bytes", REG_BINARY, {0x80, 0xBB, 0x00}, 44100},
      {"no bytes", REG_BINARY, {}, 44100},
      {"longer than the read buffer", REG_SZ, std::vector<UCHAR>(64, '4'), 44100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetDeviceValue(u"InitialSampleRate", c.type, c.data);
    ASSERT_EQ(Start(models::MakeUac2StereoDevice()), STATUS_SUCCESS);
    ASSERT_NE(Adapter(), nullptr);
    EXPECT_EQ(Adapter()->currentRate, c.rate);
    Stop();
  }
}

// The multichannel model gets its own adapter, whose render frame is 128 bytes at super speed from
// the start; the generic adapter reports 0 until a format is selected.
TEST_F(AdapterTest, TheModelDeviceGetsTheModelAdapter) {
  struct Case {
    const char* what;
    std::shared_ptr<UacDevice> device;
    ULONG frameBytes;
  };
  const Case cases[] = {
      {"per-model device at super speed", models::MakeUac2MultichannelDevice(UsbSpeed::Super), 128},
      // The generic adapter's frame follows the selected format, none yet.
      {"generic device", models::MakeUac2StereoDevice(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Start(c.device), STATUS_SUCCESS);
    ASSERT_NE(Adapter(), nullptr);
    EXPECT_EQ(Adapter()->GetFrameBytes(kDirectionRender), c.frameBytes);
    Stop();
  }
}

// A failure injected after the adapter exists must undo the start: Start returns the injected
// status, and neither Adapter() nor WaveFilter() finds anything.
TEST_F(AdapterTest, StartFailuresAfterTheAdapterLeaveNothingBehind) {
  struct Case {
    const char* what;
    platform::portcls::Routine routine;
    NTSTATUS failure;
    NTSTATUS start;
  };
  const Case cases[] = {
      {"power registration refused", platform::portcls::Routine::RegisterAdapterPowerManagement,
       STATUS_INSUFFICIENT_RESOURCES, STATUS_INSUFFICIENT_RESOURCES},
      {"wave port refuses its Init", platform::portcls::Routine::PortInit, STATUS_UNSUCCESSFUL,
       STATUS_UNSUCCESSFUL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::portcls::FailNext(c.routine, c.failure);
    EXPECT_EQ(Start(models::MakeUac2StereoDevice()), c.start);
    // Not started: the private channel and the PnP hook see no adapter.
    EXPECT_EQ(Adapter(), nullptr);
    EXPECT_EQ(WaveFilter(), nullptr);
    Stop();
    // Drops an injection that was not consumed, so it cannot hit the next case.
    platform::portcls::ClearFailures();
  }
}

// 22050 has no reference string, so no wave subdevice name exists and Start fails with
// STATUS_UNSUCCESSFUL.
TEST_F(AdapterTest, ARateWithoutAReferenceStringInstallsNoWaveFilter) {
  SetDeviceDword(u"InitialSampleRate", 22050);
  EXPECT_EQ(Start(models::MakeUac2StereoDevice()), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(platform::trace::Contains("rate 22050 has no wave subdevice name"));
}

}  // namespace
}  // namespace adapter_test
