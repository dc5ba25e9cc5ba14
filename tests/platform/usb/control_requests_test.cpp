// Descriptor, vendor and class requests through real IRPs to the PDO: status, bytes, and the setup
// packet the bus put on the wire.
#include <cstring>

#include "usb_test_support.h"

namespace usbtest {
namespace {

using sim::devices::ControlFault;
using sim::devices::RequestMatch;

struct Mode {
  UsbSpeed speed;
  CompletionMode completion;
};

std::string ModeName(const ::testing::TestParamInfo<Mode>& info) {
  return std::string(platform::usb::SpeedName(info.param.speed)) +
         (info.param.completion == CompletionMode::Dpc ? "Dpc" : "Inline");
}

const auto kModes = ::testing::Values(
    Mode{UsbSpeed::Full, CompletionMode::Dpc}, Mode{UsbSpeed::High, CompletionMode::Dpc},
    Mode{UsbSpeed::Super, CompletionMode::Dpc}, Mode{UsbSpeed::Full, CompletionMode::Inline},
    Mode{UsbSpeed::High, CompletionMode::Inline}, Mode{UsbSpeed::Super, CompletionMode::Inline});

class DescriptorReads : public PluggedDevice, public ::testing::WithParamInterface<Mode> {
 protected:
  void SetUp() override { Plug(GetParam().speed, GetParam().completion); }

  struct Read {
    NTSTATUS status;
    USBD_STATUS usbd;
    Bytes data;
  };
  // Get fills the buffer with 0xEE first, so bytes the bus never wrote still read 0xEE. After the
  // synchronous submit it cuts the buffer to the TransferBufferLength the bus reported, so a
  // stalled read gives empty data and a short read gives only the bytes received.
  Read Get(UCHAR type, UCHAR index, USHORT language, ULONG length) {
    Bytes buffer(length, 0xEE);
    URB urb = DescriptorUrb(type, index, language, buffer.data(), length);
    const NTSTATUS status = SubmitSync(pdo, &urb);
    buffer.resize(urb.UrbControlDescriptorRequest.TransferBufferLength);
    return {status, urb.UrbHeader.Status, buffer};
  }
};

TEST_P(DescriptorReads, AnswerWithTheDeviceBytesAndRecordTheSetupPacket) {
  const Bytes device18 = device->DeviceDescriptor();
  const Bytes strings0 = device->StringDescriptor(0, 0);
  const Bytes serial = device->StringDescriptor(3, 0x0409);
  struct Case {
    UCHAR type, index;
    USHORT language;
    ULONG length;
    Bytes expected;
  };
  // The rows are the device descriptor (type 1), the first 9 bytes of the configuration and then
  // all of it (type 2), a 4-byte read of string 0, and string 3 in language 0x0409 with room for
  // 255 bytes.
  const Case cases[] = {
      {1, 0, 0, 18, device18},
      {2, 0, 0, 9, Bytes(configuration.begin(), configuration.begin() + 9)},
      {2, 0, 0, static_cast<ULONG>(configuration.size()), configuration},
      {3, 0, 0, 4, strings0},
      {3, 3, 0x0409, 255, serial},
  };
  for (const Case& c : cases) {
    // Clearing the wire log for each row lets each row expect exactly one record.
    hc->WireOf(device).Clear();
    const Read r = Get(c.type, c.index, c.language, c.length);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.usbd, USBD_STATUS_SUCCESS);
    EXPECT_EQ(r.data, c.expected);
    const auto records = hc->WireOf(device).Records();
    ASSERT_EQ(records.size(), 1u);
    // bmRequestType 0x80 is IN, standard, to the device, and bRequest 6 is GET_DESCRIPTOR. wValue
    // carries the type in its high byte and the index in its low byte, wIndex carries the language
    // and wLength the requested length. For example, type 3 with index 3 gives wValue 0x0303.
    EXPECT_EQ(records[0].setup, (SetupPacket{0x80, 0x06, static_cast<USHORT>(c.type << 8 | c.index),
                                             c.language, static_cast<USHORT>(c.length)}));
    EXPECT_EQ(records[0].data, c.expected);
  }
  // The wire form of the last packet: little-endian fields.
  EXPECT_EQ(hc->WireOf(device).Setups()[0].Bytes(),
            (std::array<UCHAR, 8>{0x80, 0x06, 3, 3, 0x09, 0x04, 255, 0}));
}

// Each row sets one fault on configuration reads (type 2, index 0) and checks what a 9-byte read
// then returns.
TEST_P(DescriptorReads, ErrorAnswersReachTheClient) {
  const RequestMatch config = RequestMatch::GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0);
  Bytes other = configuration;
  other[2] = static_cast<UCHAR>(other[2] + 1);  // a second read that reports another wTotalLength
  struct Case {
    const char* name;
    ControlFault fault;
    NTSTATUS status;
    USBD_STATUS usbd;
    size_t bytes;
    UCHAR totalLow;  // byte 2 of what arrived, when anything did
  };
  const Case cases[] = {
      {"stall", ControlFault::Stall(config), STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, 0, 0},
      {"short", ControlFault::Short(config, 5), STATUS_SUCCESS, USBD_STATUS_SUCCESS, 5, configuration[2]},
      {"second read differs", ControlFault::Replace(config, other).After(1), STATUS_SUCCESS,
       USBD_STATUS_SUCCESS, 9, other[2]},
      {"refused", ControlFault::Refuse(config, USBD_STATUS_DEV_NOT_RESPONDING), STATUS_UNSUCCESSFUL,
       USBD_STATUS_DEV_NOT_RESPONDING, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the faults keeps one row's fault out of the next row.
    device->ClearFaults();
    device->AddFault(c.fault);
    // The first c.fault.skip reads must still return the true first 9 bytes before the fault
    // applies. The replace row is built with After(1), so it expects one normal read first.
    for (unsigned i = 0; i < c.fault.skip; ++i) {
      EXPECT_EQ(Get(2, 0, 0, 9).data, Bytes(configuration.begin(), configuration.begin() + 9));
    }
    const Read r = Get(2, 0, 0, 9);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.usbd, c.usbd);
    // Asserting the size here keeps r.data[2] from being read out of a shorter buffer. The 5-byte
    // short read still includes byte 2.
    ASSERT_EQ(r.data.size(), c.bytes);
    if (c.bytes) {
      EXPECT_EQ(r.data[2], c.totalLow);
    }
  }
}

// String index 9 is not defined on the device, so the read stalls and no bytes come back.
TEST_P(DescriptorReads, MissingStringStalls) {
  const Read r = Get(3, 9, 0x0409, 255);
  EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(r.usbd, USBD_STATUS_STALL_PID);
  EXPECT_TRUE(r.data.empty());
}

// Each DescriptorReads test runs once for each of the six entries in kModes.
INSTANTIATE_TEST_SUITE_P(Modes, DescriptorReads, kModes, ModeName);

class ControlRequests : public PluggedDevice {
 protected:
  // The non-parameterised requests all use one high-speed device with DPC completion.
  void SetUp() override { Plug(UsbSpeed::High, CompletionMode::Dpc); }
};

TEST_F(ControlRequests, VendorAndClassFunctionsBuildTheRequestType) {
  SetupPacket seen;
  // One handler serves both class and vendor requests. It keeps the last setup packet, fills IN
  // data with 0xA5 and reports the whole buffer as transferred.
  auto handler = [&](const SetupPacket& s, std::span<UCHAR> data) {
    seen = s;
    if (s.IsIn()) std::memset(data.data(), 0xA5, data.size());
    return platform::usb::ControlResult::Ok(static_cast<ULONG>(data.size()));
  };
  device->SetClassHandler(handler);
  device->SetVendorHandler(handler);
  struct Case {
    USHORT function;
    ULONG flags;
    UCHAR bmRequestType;
  };
  // Bit 7 is the direction taken from flags (1 means IN), bits 5 and 6 the type (0x40 vendor, 0x20
  // class), and bits 0 and 1 the recipient (device 0, interface 1, endpoint 2, other 3). For
  // example, class interface IN gives 0x80|0x20|0x01 = 0xA1.
  const Case cases[] = {
      {URB_FUNCTION_VENDOR_DEVICE, 0, 0x40},    {URB_FUNCTION_VENDOR_DEVICE, 1, 0xC0},
      {URB_FUNCTION_VENDOR_INTERFACE, 0, 0x41}, {URB_FUNCTION_VENDOR_ENDPOINT, 1, 0xC2},
      {URB_FUNCTION_VENDOR_OTHER, 0, 0x43},     {URB_FUNCTION_CLASS_DEVICE, 1, 0xA0},
      {URB_FUNCTION_CLASS_INTERFACE, 0, 0x21},  {URB_FUNCTION_CLASS_INTERFACE, 1, 0xA1},
      {URB_FUNCTION_CLASS_ENDPOINT, 0, 0x22},   {URB_FUNCTION_CLASS_OTHER, 1, 0xA3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "function 0x" << std::hex << c.function << " flags " << c.flags);
    // The buffer starts as 1..4, so an OUT request leaves it as it was while an IN request
    // overwrites it with 0xA5.
    UCHAR data[4] = {1, 2, 3, 4};
    // Request 0x81, value 0x0201, index 0x0A00 and 4 bytes must all reappear unchanged in the
    // packet the handler saw.
    URB urb = VendorClassUrb(c.function, c.flags, 0x81, 0x0201, 0x0A00, data, sizeof data);
    EXPECT_EQ(SubmitSync(pdo, &urb), STATUS_SUCCESS);
    EXPECT_EQ(seen, (SetupPacket{c.bmRequestType, 0x81, 0x0201, 0x0A00, 4}));
    EXPECT_EQ(urb.UrbControlVendorClassRequest.TransferBufferLength, 4u);
    const auto last = hc->WireOf(device).Records().back();
    EXPECT_EQ(last.setup, seen);
    // IN: the device's bytes reached the client; OUT: the client's bytes went on the wire.
    EXPECT_EQ(Bytes(data, data + 4), c.flags ? Bytes(4, 0xA5) : (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(last.data, c.flags ? Bytes(4, 0xA5) : (Bytes{1, 2, 3, 4}));
  }
}

TEST_F(ControlRequests, ReservedBitsJoinTheRequestType) {
  device->SetVendorHandler(
      [](const SetupPacket&, std::span<UCHAR>) { return platform::usb::ControlResult::Ok(); });
  URB urb = VendorClassUrb(URB_FUNCTION_VENDOR_DEVICE, 0, 0x01, 0, 0, nullptr, 0);
  // The reserved bits are ORed into bmRequestType: vendor device OUT is 0x40, and adding 0x08
  // gives 0x48.
  urb.UrbControlVendorClassRequest.RequestTypeReservedBits = 0x08;
  EXPECT_EQ(SubmitSync(pdo, &urb), STATUS_SUCCESS);
  EXPECT_EQ(hc->WireOf(device).Setups().back().bmRequestType, 0x48);
}

TEST_F(ControlRequests, ShortClassAnswerReportsTheBytesTransferred) {
  // The handler writes one byte and reports 1, so TransferBufferLength shrinks from 4 to 1 while
  // the rest of data stays zero.
  device->SetClassHandler([](const SetupPacket&, std::span<UCHAR> data) {
    data[0] = 7;
    return platform::usb::ControlResult::Ok(1);
  });
  UCHAR data[4] = {};
  URB urb =
      VendorClassUrb(URB_FUNCTION_CLASS_INTERFACE, USBD_TRANSFER_DIRECTION_IN, 0x81, 0x0100, 0x1000, data, 4);
  EXPECT_EQ(SubmitSync(pdo, &urb), STATUS_SUCCESS);
  EXPECT_EQ(urb.UrbControlVendorClassRequest.TransferBufferLength, 1u);
  EXPECT_EQ(data[0], 7);
}

// A stalled class request gives the same outcome as a stalled descriptor read:
// STATUS_UNSUCCESSFUL, the stall USBD status and a length of zero.
TEST_F(ControlRequests, StalledClassRequest) {
  UCHAR data[4] = {};
  URB urb =
      VendorClassUrb(URB_FUNCTION_CLASS_INTERFACE, USBD_TRANSFER_DIRECTION_IN, 0x81, 0x0100, 0x1000, data, 4);
  EXPECT_EQ(SubmitSync(pdo, &urb), STATUS_UNSUCCESSFUL);  // the fixture stalls class requests
  EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_STALL_PID);
  EXPECT_EQ(urb.UrbControlVendorClassRequest.TransferBufferLength, 0u);
}

// Each valid URB is sent once with its header Length one byte short and once eight bytes long.
// Every submission must fail with the invalid-parameter status pair, and the final check shows
// none of them reached the wire.
TEST_F(ControlRequests, WrongUrbLengthIsRefusedBeforeTheWire) {
  UCHAR data[18];
  const URB good[] = {
      DescriptorUrb(1, 0, 0, data, 18),
      VendorClassUrb(URB_FUNCTION_VENDOR_DEVICE, 0, 1, 0, 0, nullptr, 0),
      VendorClassUrb(URB_FUNCTION_CLASS_ENDPOINT, 1, 1, 0, 0, data, 2),
      BulkUrb(nullptr, data, 4, 0),
      PipeUrb(URB_FUNCTION_ABORT_PIPE, nullptr),
      PipeUrb(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, nullptr),
  };
  for (const URB& g : good) {
    for (int delta : {-1, +8}) {
      URB urb = g;
      urb.UrbHeader.Length = static_cast<USHORT>(urb.UrbHeader.Length + delta);
      SCOPED_TRACE(::testing::Message()
                   << "function " << urb.UrbHeader.Function << " length " << urb.UrbHeader.Length);
      EXPECT_EQ(SubmitSync(pdo, &urb), STATUS_INVALID_PARAMETER);
      EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_INVALID_PARAMETER);
    }
  }
  EXPECT_EQ(hc->WireOf(device).Size(), 0u);
}

TEST_F(ControlRequests, UnknownFunctionAndMissingBuffer) {
  URB unknown{};
  // A bare header with a function number the bus does not handle is refused with
  // USBD_STATUS_INVALID_URB_FUNCTION.
  unknown.UrbHeader.Length = sizeof(_URB_HEADER);
  unknown.UrbHeader.Function = 0x0016;
  EXPECT_EQ(SubmitSync(pdo, &unknown), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(unknown.UrbHeader.Status, USBD_STATUS_INVALID_URB_FUNCTION);

  // A descriptor read with a null buffer but a length of 18 is refused too, and neither of these
  // URBs puts anything on the wire.
  URB noBuffer = DescriptorUrb(1, 0, 0, nullptr, 18);
  EXPECT_EQ(SubmitSync(pdo, &noBuffer), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(hc->WireOf(device).Size(), 0u);
}

}  // namespace
}  // namespace usbtest
