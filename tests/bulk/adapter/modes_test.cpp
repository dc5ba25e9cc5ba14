// The device's modes: DSD (interface) mode on every streaming interface with the render setting idled
// around it, the clock-source ("device") mode with its persistent device property, the transfer mode.
#include "platform/km/device_property.h"
#include "platform/km/dispatcher.h"
#include "tests/bulk/adapter/adapter_fixture.h"

namespace adapter_test {
namespace {

namespace tt = sim::uac::tt;

// Only the interface selections and the maker's interface-mode requests, in order.
std::vector<SetupPacket> ModeTraffic(const std::vector<SetupPacket>& wire) {
  // Keeps SET_INTERFACE requests (type 0x01, request 0x0B) and the vendor interface requests that
  // InterfaceModeRequest builds (type 0x41, request 0x00); every other request is dropped.
  std::vector<SetupPacket> out;
  for (const SetupPacket& s : wire)
    if ((s.bmRequestType == 0x01 && s.bRequest == 0x0B) || (s.bmRequestType == 0x41 && s.bRequest == 0x00))
      out.push_back(s);
  return out;
}

class ModesTest : public AdapterTest {
 protected:
  // Uses EXPECT rather than ASSERT because the helper returns a value; callers ASSERT_NE on the
  // result.
  CUSBAudioAdapter* StartStereo() {
    EXPECT_EQ(Start(models::MakeUac2StereoDevice()), STATUS_SUCCESS);
    CUSBAudioAdapter* adapter = Adapter();
    EXPECT_NE(adapter, nullptr);
    return adapter;
  }
  // Render selected on the device as a running direction leaves it: 24 bits in 3-byte subslots is
  // alternate setting 2.
  void SelectRender(CUSBAudioAdapter* adapter) {
    // Two channels of 24 bits in 3-byte subslots make a six-byte frame.
    adapter->renderRequested = {1, 2, 24, 44100, 6};
    ASSERT_EQ(adapter->ApplyStreamFormat(kDirectionRender), STATUS_SUCCESS);
    ASSERT_EQ(Function().CurrentAlternate(models::kRenderInterface), 2);
    // Clearing the wire here leaves only the traffic of the step under test.
    ClearWire();
  }
};

// The expected order is: idle render (interface 1) to alternate 0, send mode 1 to interfaces 1 and
// 2, then restore alternate 2.
TEST_F(ModesTest, DsdModeGoesToEveryStreamingInterfaceWithRenderIdledAroundIt) {
  CUSBAudioAdapter* adapter = StartStereo();
  ASSERT_NE(adapter, nullptr);
  SelectRender(adapter);
  EXPECT_EQ(adapter->SetDsdMode(1), STATUS_SUCCESS);
  const std::vector<SetupPacket> expected = {SetInterfaceRequest(1, 0), InterfaceModeRequest(1, 1),
                                             InterfaceModeRequest(1, 2), SetInterfaceRequest(1, 2)};
  EXPECT_EQ(ModeTraffic(Wire()), expected);
  EXPECT_EQ(Function().InterfaceMode(1), 1);
  EXPECT_EQ(Function().InterfaceMode(2), 1);
  USHORT mode = 0;
  EXPECT_EQ(adapter->GetDsdMode(&mode), STATUS_SUCCESS);
  EXPECT_EQ(mode, 1);

  // Back to PCM with render idle: only the mode requests.
  ASSERT_EQ(
      adapter->usbDevice->SelectStreamingFormat(kDirectionRender, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr),
      STATUS_SUCCESS);
  // Clearing after the zero selection drops the request that idled render, so only the mode
  // requests remain.
  ClearWire();
  EXPECT_EQ(adapter->SetDsdMode(0), STATUS_SUCCESS);
  EXPECT_EQ(ModeTraffic(Wire()),
            (std::vector<SetupPacket>{InterfaceModeRequest(0, 1), InterfaceModeRequest(0, 2)}));
  EXPECT_EQ(adapter->GetDsdMode(&mode), STATUS_SUCCESS);
  EXPECT_EQ(mode, 0);
}

// Every case sends no mode traffic and leaves interface 1 in mode 0. Mode 0, the device's current
// mode, succeeds without a request, while mode 2 is rejected as a parameter.
TEST_F(ModesTest, DsdModeRefusals) {
  struct Case {
    const char* what;
    void (*before)(CUSBAudioAdapter*);
    USHORT mode;
    NTSTATUS status;
  };
  const Case cases[] = {
      {"render Windows stream runs", [](CUSBAudioAdapter* a) { a->renderWdmRunning = 1; }, 1,
       STATUS_DEVICE_BUSY},
      {"capture Windows stream runs", [](CUSBAudioAdapter* a) { a->captureWdmRunning = 1; }, 1,
       STATUS_DEVICE_BUSY},
      {"ASIO streams", [](CUSBAudioAdapter* a) { a->asioStreaming = 1; }, 1, STATUS_DEVICE_BUSY},
      {"mode 2", [](CUSBAudioAdapter*) {}, 2, STATUS_INVALID_PARAMETER},
      {"the mode the device is in", [](CUSBAudioAdapter*) {}, 0, STATUS_SUCCESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CUSBAudioAdapter* adapter = StartStereo();
    ASSERT_NE(adapter, nullptr);
    ClearWire();
    c.before(adapter);
    EXPECT_EQ(adapter->SetDsdMode(c.mode), c.status);
    EXPECT_TRUE(ModeTraffic(Wire()).empty());
    EXPECT_EQ(Function().InterfaceMode(1), 0);
    // The forced busy flags are cleared before the device is pulled.
    adapter->renderWdmRunning = 0;
    adapter->captureWdmRunning = 0;
    adapter->asioStreaming = 0;
    Stop();
  }
}

// The device lists only interface mode 0. When asked for mode 1, the adapter stops after the first
// interface refuses, without idling render. GetDsdMode then reports 0 and overwrites the preset 9.
TEST_F(ModesTest, ADeviceThatRefusesDsdKeepsItsMode) {
  UacFunctionBuilder f(UacVersion::k20, UsbSpeed::High);
  f.ClockSource(0x10, sim::uac::Rates({44100}))
      .InputTerminal(0x01, tt::kUsbStreaming, 2, 0x10)
      .OutputTerminal(0x03, tt::kSpeaker, 0x01, 0x10)
      .InputTerminal(0x04, tt::kLineConnector, 2, 0x10)
      .OutputTerminal(0x06, tt::kUsbStreaming, 0x04, 0x10)
      .Streaming(1, 0x01, 0x01)
      .Alt(sim::uac::Pcm(2, 24, 4))
      .Streaming(2, 0x06, 0x81)
      .Alt(sim::uac::Pcm(2, 24, 4));
  f.InterfaceModes({0}).TransferModes({0});
  ASSERT_EQ(Start(Assemble(f, UsbSpeed::High)), STATUS_SUCCESS);
  CUSBAudioAdapter* adapter = Adapter();
  ASSERT_NE(adapter, nullptr);
  ASSERT_EQ(adapter->GetDsdFlag(), 1u);
  ClearWire();
  EXPECT_FALSE(NT_SUCCESS(adapter->SetDsdMode(1)));
  EXPECT_EQ(ModeTraffic(Wire()), std::vector<SetupPacket>{InterfaceModeRequest(1, 1)});
  USHORT mode = 9;
  EXPECT_EQ(adapter->GetDsdMode(&mode), STATUS_SUCCESS);
  EXPECT_EQ(mode, 0);
}

// Each nonzero stream count drops by one and a zero count stays zero: {2, 1} becomes {1, 0}.
TEST_F(ModesTest, DsdModeGivesBackOnlyStartReferencesThatAreHeld) {
  struct Case {
    LONG capture, render;
    LONG captureAfter, renderAfter;
  };
  const Case cases[] = {{0, 0, 0, 0}, {1, 0, 0, 0}, {2, 1, 1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.capture) + "/" + std::to_string(c.render));
    CUSBAudioAdapter* adapter = StartStereo();
    ASSERT_NE(adapter, nullptr);
    adapter->captureStreams = c.capture;
    adapter->renderStreams = c.render;
    EXPECT_EQ(adapter->SetDsdMode(1), STATUS_SUCCESS);
    EXPECT_EQ(adapter->captureStreams, c.captureAfter);
    EXPECT_EQ(adapter->renderStreams, c.renderAfter);
    // Counts are zeroed before Stop so that the next case starts with none held.
    adapter->captureStreams = adapter->renderStreams = 0;
    Stop();
  }
}

// Two clock sources with the ids of device modes 37 and 38 behind a selector.
std::shared_ptr<UacDevice> DeviceModeDevice() {
  // Selector 0x30 chooses between clock 37 on pin 1 and clock 38 on pin 2, and all four terminals
  // take their clock from the selector.
  UacFunctionBuilder f(UacVersion::k20, UsbSpeed::High);
  f.ClockSource(37, sim::uac::Rates({44100, 48000}))
      .ClockSource(38, sim::uac::Rates({44100, 48000}))
      .ClockSelector(0x30, {37, 38})
      .InputTerminal(0x01, tt::kUsbStreaming, 2, 0x30)
      .OutputTerminal(0x03, tt::kSpeaker, 0x01, 0x30)
      .InputTerminal(0x04, tt::kLineConnector, 2, 0x30)
      .OutputTerminal(0x06, tt::kUsbStreaming, 0x04, 0x30)
      .Streaming(1, 0x01, 0x01)
      .Alt(sim::uac::Pcm(2, 24, 4))
      .Streaming(2, 0x06, 0x81)
      .Alt(sim::uac::Pcm(2, 24, 4));
  f.TransferModes({0});
  return Assemble(f, UsbSpeed::High);
}

// Gives nullopt when the property cannot be read. A stored value must be a four-byte UINT32.
std::optional<ULONG> StoredDeviceMode(PDEVICE_OBJECT pdo) {
  ULONG mode = 0;
  ULONG size = 0;
  DEVPROPTYPE type = DEVPROP_TYPE_EMPTY;
  if (!NT_SUCCESS(
          IoGetDevicePropertyData(pdo, &kDeviceModePropertyKey, 0, 0, sizeof(mode), &mode, &size, &type)))
    return std::nullopt;
  EXPECT_EQ(type, DEVPROP_TYPE_UINT32);
  EXPECT_EQ(size, sizeof(mode));
  return mode;
}

// Mode 38 moves the selector to pin 2 and is stored. Modes 36 and 41 are refused as parameters.
// Mode 39 passes that check but has no clock, so it fails later. A running engine also fails. When
// the property write fails, the selector has already moved to pin 2 but nothing is stored.
TEST_F(ModesTest, DeviceModeSelectsTheClockSourceAndIsKeptPersistently) {
  struct Case {
    const char* what;
    ULONG mode;
    bool engineRunning;
    NTSTATUS propertyFailure;  // STATUS_SUCCESS: the write works
    NTSTATUS status;
    UCHAR pin;  // selected afterwards
    std::optional<ULONG> stored;
  };
  const Case cases[] = {
      {"mode 38", 38, false, STATUS_SUCCESS, STATUS_SUCCESS, 2, 38},
      {"mode 36", 36, false, STATUS_SUCCESS, STATUS_INVALID_PARAMETER, 1, std::nullopt},
      {"mode 41", 41, false, STATUS_SUCCESS, STATUS_INVALID_PARAMETER, 1, std::nullopt},
      {"mode 39, no such clock", 39, false, STATUS_SUCCESS, STATUS_UNSUCCESSFUL, 1, std::nullopt},
      {"engine running", 38, true, STATUS_SUCCESS, STATUS_UNSUCCESSFUL, 1, std::nullopt},
      {"property not written", 38, false, STATUS_INSUFFICIENT_RESOURCES, STATUS_INSUFFICIENT_RESOURCES, 2,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Start(DeviceModeDevice()), STATUS_SUCCESS);
    CUSBAudioAdapter* adapter = Adapter();
    ASSERT_NE(adapter, nullptr);
    // What an earlier case stored outlives the device; start each case without it.
    ASSERT_EQ(IoSetDevicePropertyData(Pdo(), &kDeviceModePropertyKey, 0, PLUGPLAY_PROPERTY_PERSISTENT,
                                      DEVPROP_TYPE_EMPTY, 0, nullptr),
              STATUS_SUCCESS);
    IUSBAudioAsio* asio = nullptr;
    // SetDeviceMode is reached through the IUSBAudioAsio interface, which is released once the
    // call returns.
    ASSERT_EQ(adapter->QueryInterface(IID_IUSBAudioAsio, reinterpret_cast<void**>(&asio)), STATUS_SUCCESS);
    // A non-null renderThread makes the render engine look running; it is reset before the checks.
    if (c.engineRunning) adapter->renderThread = KeGetCurrentThread();
    if (!NT_SUCCESS(c.propertyFailure)) platform::km::io::FailDevicePropertyWrites(c.propertyFailure);
    EXPECT_EQ(asio->SetDeviceMode(c.mode, 0), c.status);
    asio->Release();
    adapter->renderThread = nullptr;
    EXPECT_EQ(Function().SelectedPin(0x30), c.pin);
    EXPECT_EQ(StoredDeviceMode(Pdo()), c.stored);
    // Turns the injected failure off again, so later property writes in Stop and the next Start
    // succeed.
    platform::km::io::FailDevicePropertyWrites(STATUS_SUCCESS, 0);
    Stop();
    // The property is the device's: it is there again when the device comes back.
    ASSERT_EQ(Start(DeviceModeDevice()), STATUS_SUCCESS);
    EXPECT_EQ(StoredDeviceMode(Pdo()), c.stored);
    Stop();
  }
}

// Modes reach the device unchanged in the request's value field. 0x10002 does not fit that 16-bit
// field, so it is refused outright rather than cut down to mode 2.
TEST_F(ModesTest, TransferModeGoesToTheDeviceAsItIs) {
  struct Case {
    ULONG mode;
    NTSTATUS status;
    std::vector<SetupPacket> wire;
  };
  const Case cases[] = {
      {2, STATUS_SUCCESS, {TransferModeRequest(2)}},
      {4, STATUS_SUCCESS, {TransferModeRequest(4)}},
      // A mode the request field cannot carry never reaches the device as another one.
      {0x10002, STATUS_INVALID_PARAMETER, {}},
  };
  CUSBAudioAdapter* adapter = StartStereo();
  ASSERT_NE(adapter, nullptr);
  IUSBAudioTransferMode* transfer = nullptr;
  ASSERT_EQ(adapter->QueryInterface(IID_IUSBAudioTransferMode, reinterpret_cast<void**>(&transfer)),
            STATUS_SUCCESS);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ClearWire();
    EXPECT_EQ(transfer->SetTransferMode(c.mode), c.status);
    EXPECT_EQ(Wire(), c.wire);
  }
  ClearWire();
  EXPECT_FALSE(NT_SUCCESS(transfer->SetTransferMode(5)));  // the device knows modes 0 to 4
  EXPECT_EQ(Wire(), std::vector<SetupPacket>{TransferModeRequest(5)});
  // The device keeps the last mode it accepted, 4, after refusing 5.
  EXPECT_EQ(Function().TransferMode(), std::optional<std::uint16_t>(4));
  transfer->Release();
}

}  // namespace
}  // namespace adapter_test
