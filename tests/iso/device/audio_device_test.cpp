// CUSBAudioCL of the isochronous driver on standard-class models at both speeds: what Init and Start
// send and bind, the implicit mode, the feedback pipe and its period, clock rates on the wire.
#include "tests/iso/device/iso_fixture.h"

namespace iso_test {
namespace {

using AudioDevice = IsoDeviceTest;

// Standard SET_INTERFACE request (host to device, interface recipient): wValue carries the
// alternate setting and wIndex the interface number, with no data stage.
SetupPacket SetInterface(UCHAR number, UCHAR alternate) { return {0x01, 0x0B, alternate, number, 0}; }
// Standard SET_CONFIGURATION request selecting configuration value 1.
SetupPacket SetConfiguration() { return {0x00, 0x09, 1, 0, 0}; }

// Covers all four combinations of speed and class version, and each one plugs a new model into a
// new bus.
TEST_F(AudioDevice, StartConfiguresEveryStreamingInterfaceAtZeroBandwidthOnBothSpeeds) {
  for (UsbSpeed speed : {UsbSpeed::Full, UsbSpeed::High}) {
    for (UacVersion version : {UacVersion::k10, UacVersion::k20}) {
      ModelOptions o;
      o.version = version;
      o.speed = speed;
      Plug(MakeModel(o));
      ASSERT_EQ(Init(), STATUS_SUCCESS);
      // Drops whatever Init put on the wire, so the comparison below sees only the requests Start
      // sends.
      ClearWire();
      ASSERT_EQ(Audio().Start(), STATUS_SUCCESS);
      // The vector comparison also checks order: configuration first, then interfaces 1 and 2 in
      // ascending order.
      EXPECT_EQ(Wire(),
                (std::vector<SetupPacket>{SetConfiguration(), SetInterface(1, 0), SetInterface(2, 0)}));
      EXPECT_EQ(Audio().IsHighSpeed(), speed == UsbSpeed::High);
      EXPECT_EQ(Audio().IsUac2(), version == UacVersion::k20);
      // Index 0 is the render interface (number 1 in the model) and index 1 is the capture
      // interface (number 2).
      StreamingInterface* render = Audio().GetInterface(0);
      StreamingInterface* capture = Audio().GetInterface(1);
      ASSERT_NE(render, nullptr);
      ASSERT_NE(capture, nullptr);
      // Alternate setting 0 has no endpoints: nothing bound yet.
      EXPECT_EQ(LoadPipe(render->pipe), nullptr);
      EXPECT_EQ(LoadPipe(render->feedbackPipe), nullptr);
      // The render packet interval is 1 at both speeds and for both class versions.
      EXPECT_EQ(Audio().renderPacketInterval, 1u);
    }
  }
}

TEST_F(AudioDevice, SelectionBindsDataAndFeedbackPipesWithTheFeedbackPeriod) {
  struct Case {
    UacVersion version;
    UsbSpeed speed;
    ULONG period;  // class 1.0: 2^bRefresh (5 in the model); class 2.0: the pipe's interval, at least 4
  } cases[] = {
      {UacVersion::k10, UsbSpeed::Full, 32},
      {UacVersion::k20, UsbSpeed::Full, 4},
      {UacVersion::k20, UsbSpeed::High, 4},
  };
  for (const Case& c : cases) {
    ModelOptions o;
    o.version = c.version;
    o.speed = c.speed;
    Plug(MakeModel(o));
    // Ready clears the wire after Start, so the next check sees only the selection's own request.
    Ready();
    StreamingInterface* render = Audio().GetInterface(0);
    ASSERT_EQ(Audio().SelectInterfaceAlternate(render, 1), STATUS_SUCCESS);
    EXPECT_EQ(Wire(), std::vector<SetupPacket>{SetInterface(1, 1)});
    PUSBD_PIPE_INFORMATION data = LoadPipe(render->pipe);
    PUSBD_PIPE_INFORMATION feedback = LoadPipe(render->feedbackPipe);
    ASSERT_NE(data, nullptr);
    ASSERT_NE(feedback, nullptr);
    EXPECT_EQ(data->EndpointAddress, kRenderEndpoint);
    EXPECT_EQ(feedback->EndpointAddress, kFeedbackEndpoint);
    // For example, class 1.0 with bRefresh 5 gives 1 << 5 = 32, while class 2.0 gives 4 at both
    // speeds.
    EXPECT_EQ(render->feedbackPeriod, c.period);
    // Back to zero bandwidth: both pipes go.
    ASSERT_EQ(Audio().SelectInterfaceAlternate(render, 0), STATUS_SUCCESS);
    EXPECT_EQ(LoadPipe(render->pipe), nullptr);
    EXPECT_EQ(LoadPipe(render->feedbackPipe), nullptr);
  }
}

// Offset of bRefresh in the class 1.0 feedback endpoint (bLength 9) of the model's configuration.
size_t FeedbackEndpointAt(const Bytes& c) {
  // Walks the descriptors by bLength. The bLength >= 2 test stops the walk at a 0 or 1 that would
  // otherwise loop in place, and at + 9 keeps the whole 9-byte endpoint inside the buffer.
  for (size_t at = 0; at + 9 <= c.size() && c[at] >= 2; at += c[at])
    if (c[at + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE && c[at + 2] == kFeedbackEndpoint) return at;
  // Offset 0 is the configuration descriptor itself, so 0 can safely mean "not found".
  return 0;
}

TEST_F(AudioDevice, ClassOneFeedbackPeriodFollowsBRefreshClampedToFourAnd1024) {
  struct Case {
    UCHAR refresh;
    ULONG period;
  } cases[] = {{0, 4}, {1, 4}, {2, 4}, {5, 32}, {10, 1024}, {11, 1024}, {40, 1024}, {255, 1024}};
  for (const Case& c : cases) {
    ModelOptions o;
    o.version = UacVersion::k10;
    o.speed = UsbSpeed::Full;
    Bytes configuration = ModelFunction(o).Configuration();
    const size_t at = FeedbackEndpointAt(configuration);
    ASSERT_NE(at, 0u);
    // Offset 7 of a 9-byte class 1.0 endpoint descriptor is bRefresh.
    configuration[at + 7] = c.refresh;
    // Full speed matches the options the configuration was built from.
    Plug(RawDevice(configuration, UsbSpeed::Full));
    Ready();
    StreamingInterface* render = Audio().GetInterface(0);
    ASSERT_EQ(Audio().SelectInterfaceAlternate(render, 1), STATUS_SUCCESS) << int(c.refresh);
    EXPECT_EQ(render->feedbackPeriod, c.period) << "bRefresh " << int(c.refresh);
  }
}

TEST_F(AudioDevice, FeedbackEndpointWithoutAPipeFailsTheSelection) {
  ModelOptions o;
  // Default options mean class 2.0, high speed, duplex, with a feedback endpoint on render
  // alternate setting 1.
  Bytes configuration = ModelFunction(o).Configuration();
  // The render setting announces one endpoint: the bus opens the data pipe only.
  for (size_t at = 0; at + 9 <= configuration.size(); at += configuration[at])
    if (configuration[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && configuration[at + 2] == 1 &&
        configuration[at + 3] == 1)
      configuration[at + 4] = 1;
  // Offsets 2, 3 and 4 of an interface descriptor are bInterfaceNumber, bAlternateSetting and
  // bNumEndpoints.
  Plug(RawDevice(configuration, UsbSpeed::High));
  Ready();
  StreamingInterface* render = Audio().GetInterface(0);
  EXPECT_EQ(Audio().SelectInterfaceAlternate(render, 1), STATUS_NOT_SUPPORTED);
  // The data pipe stays bound even though the selection as a whole fails.
  EXPECT_NE(LoadPipe(render->pipe), nullptr);
  EXPECT_EQ(LoadPipe(render->feedbackPipe), nullptr);
}

TEST_F(AudioDevice, ImplicitModeFollowsClassAndClocks) {
  struct Case {
    UacVersion version;
    bool capture;
    bool separateClock;
    bool implicit;
  } cases[] = {
      {UacVersion::k10, true, false, true},    // every class 1.0 duplex device
      {UacVersion::k20, true, false, true},    // one clock for both terminals
      {UacVersion::k20, true, true, false},    // capture on another clock
      {UacVersion::k20, false, false, false},  // render only
      {UacVersion::k10, false, false, false},
  };
  for (const Case& c : cases) {
    ModelOptions o;
    o.version = c.version;
    o.capture = c.capture;
    o.separateCaptureClock = c.separateClock;
    Plug(MakeModel(o));
    // Init alone decides the implicit mode; Start is not needed.
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    EXPECT_EQ(Audio().implicitMode, c.implicit);
  }
}

TEST_F(AudioDevice, InterfacesZeroAndTwoGiveAOneEntryInterfaceList) {
  ModelOptions o;
  o.capture = false;
  UacFunctionBuilder f = ModelFunction(o);
  Bytes configuration = f.Configuration();
  // Renumber the streaming interface 1 to 2: bNumInterfaces stays 2, numbers are 0 and 2.
  for (size_t at = 0; at + 9 <= configuration.size(); at += configuration[at])
    if (configuration[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && configuration[at + 2] == 1)
      configuration[at + 2] = 2;
  // Offset 4 of the configuration descriptor is bNumInterfaces.
  configuration[4] = 2;
  Plug(RawDevice(configuration, UsbSpeed::High));
  ASSERT_EQ(Init(), STATUS_SUCCESS);
  // Starts from a value the call must overwrite, so a count left unset cannot pass.
  ULONG entries = 99;
  PUSBD_INTERFACE_LIST_ENTRY list = Audio().CreateInterfaceList(&entries);
  ASSERT_NE(list, nullptr);
  // Only interface 0 gets an entry; the renumbered interface 2 does not.
  EXPECT_EQ(entries, 1u);
  EXPECT_EQ(list[0].InterfaceDescriptor->bInterfaceNumber, 0);
  // The entry after the last one has a null InterfaceDescriptor and ends the list.
  EXPECT_EQ(list[1].InterfaceDescriptor, nullptr);
  // The caller owns the returned list and must free it.
  ExFreePoolWithTag(list, 0);
}

TEST_F(AudioDevice, SetClockRateSendsSetCurEveryTimeAndRecordsTheRate) {
  ModelOptions o;
  Plug(MakeModel(o));
  Ready();
  ASSERT_EQ(Audio().SetClockRate(48000), STATUS_SUCCESS);
  ASSERT_EQ(Audio().SetClockRate(48000), STATUS_SUCCESS);
  // Render and capture share one clock: each call programs it once per direction.
  const SetupPacket set = ClassSet(1, 1, kClockA, 4);
  EXPECT_EQ(Wire(), (std::vector<SetupPacket>{set, set, set, set}));
  EXPECT_EQ(Audio().currentRate, 48000u);
}

TEST_F(AudioDevice, SetClockRateOnClassOneRecordsTheRateButReportsFailure) {
  ModelOptions o;
  o.version = UacVersion::k10;
  o.speed = UsbSpeed::Full;
  Plug(MakeModel(o));
  Ready();
  // Class 1.0 has no clock entity, so nothing goes on the wire, yet the requested rate is still
  // recorded.
  EXPECT_EQ(Audio().SetClockRate(44100), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Audio().currentRate, 44100u);
  EXPECT_TRUE(Wire().empty());
  // With no clock to ask, direction 0 reports a stable clock.
  EXPECT_TRUE(Audio().IsClockStable(0));
}

TEST_F(AudioDevice, CapturePacketOutsideTheStreamLimitsFailsTheTransfer) {
  ModelOptions o;
  Plug(MakeModel(o));
  Ready();
  StreamingInterface* capture = Audio().GetInterface(1);
  // These limits are 47 and 49 frames of 6 bytes around the nominal 288-byte (48-frame) packet.
  capture->minPacketBytes = 282;
  capture->maxPacketBytes = 294;
  // The buffer is sized like a pool entry and aligned for the URB layout so that the cast below is
  // valid.
  alignas(8) UCHAR storage[kIsoUrbPoolEntryBytes] = {};
  auto* urb = reinterpret_cast<PURB>(storage);
  urb->UrbHeader.Function = URB_FUNCTION_ISOCH_TRANSFER;
  urb->UrbIsochronousTransfer.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP;
  urb->UrbIsochronousTransfer.NumberOfPackets = 3;
  struct Case {
    ULONG lengths[3];
    NTSTATUS status;
  } cases[] = {
      {{288, 282, 294}, STATUS_SUCCESS},
      {{288, 300, 288}, STATUS_UNEXPECTED_IO_ERROR},  // one 6-byte frame above the largest
      {{276, 288, 288}, STATUS_UNEXPECTED_IO_ERROR},  // one frame below the smallest
      {{0, 288, 288}, STATUS_UNEXPECTED_IO_ERROR},    // a zero-length capture packet fails its transfer
  };
  for (const Case& c : cases) {
    for (ULONG i = 0; i < 3; ++i) urb->UrbIsochronousTransfer.IsoPacket[i].Length = c.lengths[i];
    // Each case checks every one of the three packets, and a single out-of-range length turns a
    // successful IRP status into a failure.
    EXPECT_EQ(Audio().OnTransferComplete(STATUS_SUCCESS, urb, nullptr), c.status);
  }
  // Outbound transfers and failures pass through unchanged.
  urb->UrbIsochronousTransfer.TransferFlags = 0;
  EXPECT_EQ(Audio().OnTransferComplete(STATUS_SUCCESS, urb, nullptr), STATUS_SUCCESS);
  // A failed IRP status comes back as is.
  EXPECT_EQ(Audio().OnTransferComplete(STATUS_CANCELLED, urb, nullptr), STATUS_CANCELLED);
}

TEST_F(AudioDevice, RestoreInterfaceModeResendsEachStoredModeWithoutChangingIt) {
  ModelOptions o;
  Plug(MakeModel(o));
  Ready();
  Audio().GetInterface(0)->mode = 3;
  Audio().GetInterface(1)->mode = 3;
  // The model knows no vendor request: the first one stalls and ends it.
  EXPECT_NE(Audio().RestoreInterfaceMode(), STATUS_SUCCESS);
  // Vendor request (0x41: host to device, interface recipient) with the stored mode 3 in wValue
  // and interface 1 in wIndex. Capture's request never appears.
  EXPECT_EQ(Wire(), (std::vector<SetupPacket>{{0x41, 0, 3, 1, 0}}));
  // The stored mode is unchanged after the failed resend.
  EXPECT_EQ(Audio().GetInterfaceMode(), 3);
}

TEST_F(AudioDevice, VolumeRangeAsksRangeOnClassTwoAndMinMaxResOnClassOne) {
  struct Case {
    UacVersion version;
    std::vector<SetupPacket> wire;
  } cases[] = {
      {UacVersion::k20, {{0xA1, 0x02, 0x0201, 0x0200, 8}}},
      {UacVersion::k10,
       {{0xA1, 0x82, 0x0201, 0x0200, 2}, {0xA1, 0x83, 0x0201, 0x0200, 2}, {0xA1, 0x84, 0x0201, 0x0200, 2}}},
  };
  for (const Case& c : cases) {
    ModelOptions o;
    o.version = c.version;
    o.capture = false;
    UacFunctionBuilder f = ModelFunction(o);
    f.FeatureUnit(2, kRenderIt, 2, sim::uac::FuControls::MuteVolume());
    Plug(MakeModel(f, UsbSpeed::High));
    Ready();
    // Starts at 1, so the zero maximum below must have come from the device.
    SHORT minimum = 1, maximum = 1;
    USHORT resolution = 1;
    ASSERT_EQ(Audio().GetVolumeRange(Audio().FindEntity(2), 1, &minimum, &maximum, &resolution),
              STATUS_SUCCESS);
    // Volume is in 1/256 dB units, so the range is -96 dB to 0 dB in steps of 1 dB.
    EXPECT_EQ(minimum, -96 * 256);
    EXPECT_EQ(maximum, 0);
    EXPECT_EQ(resolution, 256);
    EXPECT_EQ(Wire(), c.wire);
  }
}

}  // namespace
}  // namespace iso_test
