// The models behind the simulated host controller: class and vendor requests go out as URBs in IRPs,
// the bus puts the setup packets on the recorded wire, and the answers and the state the host set come
// back as a client driver sees them.
#include <gtest/gtest.h>

#include <memory>

#include "sim/devices/uac/models.h"
#include "tests/platform/usb/usb_test_support.h"

namespace sim::uac {
namespace {

using platform::usb::CompletionMode;
using platform::usb::HostController;
using platform::usb::WireRecord;
namespace m = models;

struct UrbResult {
  NTSTATUS status;
  USBD_STATUS usbd;
  Bytes data;
};

// A fixture that runs once for each CompletionMode. Every test must call Plug first, because hc,
// device and pdo stay empty until it does.
class Plugged : public ::testing::TestWithParam<CompletionMode> {
 protected:
  void Plug(std::shared_ptr<UacDevice> d) {
    device = std::move(d);
    hc = std::make_unique<HostController>();
    platform::usb::PlugOptions options;
    options.completion = GetParam();
    options.reportToPnp = false;
    // An ASSERT inside a void helper returns only from Plug, so a failed plug still lets the
    // calling test run on with pdo null.
    pdo = hc->Plug(device, options);
    ASSERT_NE(pdo, nullptr);
  }
  // Destroys the controller while the fixture still holds device. By member order alone, hc would
  // be destroyed after device.
  void TearDown() override { hc.reset(); }

  // A vendor or class request the way a client builds it: function by type and recipient, the
  // direction in the transfer flags, no short-transfer flag.
  UrbResult Request(USHORT function, bool in, UCHAR request, USHORT value, USHORT index, Bytes data) {
    // The type and recipient come only from function, and the direction only from the transfer
    // flags. An empty data passes a null buffer with length 0.
    URB urb = usbtest::VendorClassUrb(function, in ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT,
                                      request, value, index, data.empty() ? nullptr : data.data(),
                                      static_cast<ULONG>(data.size()));
    const NTSTATUS status = usbtest::SubmitSync(pdo, &urb);
    // The buffer is cut to the length the bus wrote back into the URB, so an IN request answered
    // short shrinks data. An OUT request keeps its size.
    data.resize(urb.UrbControlVendorClassRequest.TransferBufferLength);
    return {status, urb.UrbHeader.Status, data};
  }

  NTSTATUS Configure() {
    // This stores configurationHandle, which SelectAlternate needs, so Configure must come before
    // any SelectAlternate.
    return usbtest::SelectConfiguration(pdo, device->ConfigurationDescriptor(0), &configurationHandle);
  }

  NTSTATUS SelectAlternate(UCHAR interfaceNumber, UCHAR alternate, UCHAR endpoints) {
    // The buffer is sized for the given endpoint count and starts zeroed, as a vector does.
    std::vector<UCHAR> storage(GET_SELECT_INTERFACE_REQUEST_SIZE(endpoints));
    auto* urb = reinterpret_cast<PURB>(storage.data());
    UsbBuildSelectInterfaceRequest(urb, static_cast<USHORT>(storage.size()), configurationHandle,
                                   interfaceNumber, alternate);
    return usbtest::SubmitSync(pdo, urb);
  }

  // Returns a copy of the records on this device's wire since the last Clear.
  std::vector<WireRecord> Wire() { return hc->WireOf(device).Records(); }

  std::unique_ptr<HostController> hc;
  std::shared_ptr<UacDevice> device;
  PDEVICE_OBJECT pdo = nullptr;
  USBD_CONFIGURATION_HANDLE configurationHandle = nullptr;
};

TEST_P(Plugged, ClockRangeProbeThenWholeAnswer) {
  Plug(m::MakeUac2StereoDevice());
  // Clearing leaves only this test's requests on the wire, not the traffic from plugging.
  hc->WireOf(device).Clear();
  const UrbResult probe =
      Request(URB_FUNCTION_CLASS_INTERFACE, true, 0x02, 0x0100, m::kClock48k << 8, Bytes(16));
  ASSERT_EQ(probe.status, STATUS_SUCCESS);
  ASSERT_EQ(probe.data.size(), 16u);
  // The count is little-endian in the first two bytes.
  const USHORT count = static_cast<USHORT>(probe.data[0] | probe.data[1] << 8);
  EXPECT_EQ(count, 5);
  const UrbResult whole =
      Request(URB_FUNCTION_CLASS_INTERFACE, true, 0x02, 0x0100, m::kClock48k << 8, Bytes(2 + 12 * count));
  ASSERT_EQ(whole.status, STATUS_SUCCESS);
  EXPECT_EQ(Le32(&whole.data[2 + 12 * 4]), 768000u) << "last subrange's minimum";

  const auto wire = Wire();
  ASSERT_EQ(wire.size(), 2u);
  // 0xA1 is a device-to-host class request to an interface.
  EXPECT_EQ(wire[0].setup, (SetupPacket{0xA1, 0x02, 0x0100, m::kClock48k << 8, 16}));
  EXPECT_EQ(wire[1].setup, (SetupPacket{0xA1, 0x02, 0x0100, m::kClock48k << 8, 62}));
  EXPECT_EQ(wire[1].data, whole.data);
}

TEST_P(Plugged, SetsReachTheModelAndStallsReachTheClient) {
  Plug(m::MakeUac2StereoDevice());
  hc->WireOf(device).Clear();
  // 96000 is not a rate of the 44.1 kHz family clock.
  const UrbResult stalled =
      Request(URB_FUNCTION_CLASS_INTERFACE, false, 0x01, 0x0100, m::kClock44k << 8, {0x00, 0x77, 0x01, 0x00});
  EXPECT_EQ(stalled.status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(stalled.usbd, USBD_STATUS_STALL_PID);
  // A stalled set leaves the model's rate unchanged.
  EXPECT_EQ(device->Function()->ClockFrequency(m::kClock44k), 44100u);
  const UrbResult set =
      Request(URB_FUNCTION_CLASS_INTERFACE, false, 0x01, 0x0100, m::kClock44k << 8, {0x88, 0x58, 0x01, 0x00});
  EXPECT_EQ(set.status, STATUS_SUCCESS);
  EXPECT_EQ(device->Function()->ClockFrequency(m::kClock44k), 88200u);

  const auto wire = Wire();
  ASSERT_EQ(wire.size(), 2u);
  // 0x21 is the same class request sent host-to-device. The stall is recorded on the wire as well
  // as returned to the client.
  EXPECT_EQ(wire[0].setup, (SetupPacket{0x21, 0x01, 0x0100, m::kClock44k << 8, 4}));
  EXPECT_EQ(wire[0].status, USBD_STATUS_STALL_PID);
  EXPECT_EQ(wire[1].status, USBD_STATUS_SUCCESS);
  EXPECT_EQ(wire[1].data, (Bytes{0x88, 0x58, 0x01, 0x00}));
}

TEST_P(Plugged, VendorRequestsAndTheirRefusal) {
  Plug(m::MakeUac2StereoDevice());
  // Only the capture interface refuses the interface-mode control, so the render request must
  // still succeed.
  device->Refuse(ControlKind::kInterfaceMode, USBD_STATUS_DEV_NOT_RESPONDING, m::kCaptureInterface);
  hc->WireOf(device).Clear();
  EXPECT_EQ(Request(URB_FUNCTION_VENDOR_INTERFACE, false, 0, 1, m::kRenderInterface, {}).status,
            STATUS_SUCCESS);
  const UrbResult refused = Request(URB_FUNCTION_VENDOR_INTERFACE, false, 0, 1, m::kCaptureInterface, {});
  EXPECT_FALSE(NT_SUCCESS(refused.status));
  EXPECT_EQ(refused.usbd, USBD_STATUS_DEV_NOT_RESPONDING);
  EXPECT_EQ(Request(URB_FUNCTION_VENDOR_DEVICE, false, 1, 4, 0, {}).status, STATUS_SUCCESS);

  const auto wire = Wire();
  ASSERT_EQ(wire.size(), 3u);
  // 0x41 is a vendor request to an interface and 0x40 a vendor request to the device, both
  // host-to-device.
  EXPECT_EQ(wire[0].setup, (SetupPacket{0x41, 0x00, 1, m::kRenderInterface, 0}));
  EXPECT_EQ(wire[1].setup, (SetupPacket{0x41, 0x00, 1, m::kCaptureInterface, 0}));
  EXPECT_EQ(wire[2].setup, (SetupPacket{0x40, 0x01, 4, 0, 0}));
  EXPECT_EQ(device->Function()->InterfaceMode(m::kRenderInterface), 1);
  // The refused request did not change the capture interface's mode.
  EXPECT_EQ(device->Function()->InterfaceMode(m::kCaptureInterface), 0);
  EXPECT_EQ(device->Function()->TransferMode(), 4);
}

// The class 1.0 endpoint request answers only once the host selected a setting carrying the endpoint.
TEST_P(Plugged, EndpointFrequencyAfterSelectInterface) {
  Plug(m::MakeUac1StereoDevice());
  ASSERT_EQ(Configure(), STATUS_SUCCESS);
  const UrbResult before =
      Request(URB_FUNCTION_CLASS_ENDPOINT, true, 0x81, 0x0100, m::kCaptureEndpoint, Bytes(3));
  // Before any alternate setting is selected, the endpoint request stalls.
  EXPECT_EQ(before.usbd, USBD_STATUS_STALL_PID);
  // Alternate setting 2 carries one endpoint, so the request is sized for one.
  ASSERT_EQ(SelectAlternate(m::kCaptureInterface, 2, 1), STATUS_SUCCESS);
  EXPECT_EQ(device->Function()->CurrentAlternate(m::kCaptureInterface), 2);
  EXPECT_EQ(Request(URB_FUNCTION_CLASS_ENDPOINT, false, 0x01, 0x0100, m::kCaptureEndpoint, {0x80, 0xBB, 0x00})
                .status,
            STATUS_SUCCESS);
  const UrbResult after =
      Request(URB_FUNCTION_CLASS_ENDPOINT, true, 0x81, 0x0100, m::kCaptureEndpoint, Bytes(3));
  EXPECT_EQ(after.status, STATUS_SUCCESS);
  // Little-endian 0x00BB80 is 48000. It reads back the value set just above.
  EXPECT_EQ(after.data, (Bytes{0x80, 0xBB, 0x00}));  // 48000
  const auto wire = Wire();
  ASSERT_FALSE(wire.empty());
  // 0xA2 is a device-to-host class request to an endpoint.
  EXPECT_EQ(wire.back().setup, (SetupPacket{0xA2, 0x81, 0x0100, m::kCaptureEndpoint, 3}));
}

INSTANTIATE_TEST_SUITE_P(Modes, Plugged, ::testing::Values(CompletionMode::Dpc, CompletionMode::Inline),
                         [](const auto& info) {
                           // Gives each instantiation a readable name in place of its index.
                           return info.param == CompletionMode::Dpc ? "Dpc" : "Inline";
                         });

}  // namespace
}  // namespace sim::uac
