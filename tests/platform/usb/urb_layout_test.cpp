// The URB and record layouts clients compute sizes and offsets from (64-bit Windows layouts).
#include <gtest/gtest.h>

#include <cstddef>

#include "platform/usb/usb.h"

namespace {

// One check: the name printed on failure, the size or offset the compiler gives, and the value
// clients rely on.
struct Layout {
  const char* name;
  size_t actual;
  size_t expected;
};

TEST(UrbLayout, SizesAndOffsetsMatchTheClientContract) {
  // These values assume 64-bit pointers: pointer fields sit at multiples of 8, and
  // select-interface requests grow by 24 bytes per pipe, so three pipes make 56 + 72 = 128 bytes.
  // Eight isochronous packets make 140 + 96 = 236 bytes.
  const Layout layouts[] = {
      {"USB_DEVICE_DESCRIPTOR", sizeof(USB_DEVICE_DESCRIPTOR), 18},
      {"USB_CONFIGURATION_DESCRIPTOR", sizeof(USB_CONFIGURATION_DESCRIPTOR), 9},
      {"USB_INTERFACE_DESCRIPTOR", sizeof(USB_INTERFACE_DESCRIPTOR), 9},
      {"USB_ENDPOINT_DESCRIPTOR", sizeof(USB_ENDPOINT_DESCRIPTOR), 7},
      {"USB_CONFIGURATION_DESCRIPTOR.wTotalLength", offsetof(USB_CONFIGURATION_DESCRIPTOR, wTotalLength), 2},
      {"USB_ENDPOINT_DESCRIPTOR.wMaxPacketSize", offsetof(USB_ENDPOINT_DESCRIPTOR, wMaxPacketSize), 4},
      {"USB_DEVICE_DESCRIPTOR.iSerialNumber", offsetof(USB_DEVICE_DESCRIPTOR, iSerialNumber), 16},
      {"USBD_PIPE_INFORMATION", sizeof(USBD_PIPE_INFORMATION), 24},
      {"USBD_PIPE_INFORMATION.PipeHandle", offsetof(USBD_PIPE_INFORMATION, PipeHandle), 8},
      {"USBD_INTERFACE_INFORMATION header", offsetof(USBD_INTERFACE_INFORMATION, Pipes), 24},
      {"USBD_INTERFACE_INFORMATION.InterfaceHandle", offsetof(USBD_INTERFACE_INFORMATION, InterfaceHandle),
       8},
      {"USBD_INTERFACE_INFORMATION.NumberOfPipes", offsetof(USBD_INTERFACE_INFORMATION, NumberOfPipes), 16},
      {"_URB_HEADER", sizeof(_URB_HEADER), 24},
      {"_URB_SELECT_CONFIGURATION.Interface", offsetof(_URB_SELECT_CONFIGURATION, Interface), 40},
      {"select interface, 0 pipes", GET_SELECT_INTERFACE_REQUEST_SIZE(0), 56},
      {"select interface, 3 pipes", GET_SELECT_INTERFACE_REQUEST_SIZE(3), 56 + 3 * 24},
      {"_URB_PIPE_REQUEST", sizeof(_URB_PIPE_REQUEST), 40},
      {"_URB_CONTROL_DESCRIPTOR_REQUEST", sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), 136},
      {"_URB_CONTROL_DESCRIPTOR_REQUEST.TransferBufferLength",
       offsetof(_URB_CONTROL_DESCRIPTOR_REQUEST, TransferBufferLength), 36},
      {"_URB_CONTROL_DESCRIPTOR_REQUEST.LanguageId", offsetof(_URB_CONTROL_DESCRIPTOR_REQUEST, LanguageId),
       132},
      {"_URB_CONTROL_VENDOR_OR_CLASS_REQUEST", sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 136},
      {"_URB_CONTROL_VENDOR_OR_CLASS_REQUEST.TransferFlags",
       offsetof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, TransferFlags), 32},
      {"_URB_CONTROL_VENDOR_OR_CLASS_REQUEST.RequestTypeReservedBits",
       offsetof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, RequestTypeReservedBits), 128},
      {"_URB_CONTROL_VENDOR_OR_CLASS_REQUEST.Index", offsetof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, Index),
       132},
      {"_URB_BULK_OR_INTERRUPT_TRANSFER", sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), 128},
      {"_URB_BULK_OR_INTERRUPT_TRANSFER.TransferBuffer",
       offsetof(_URB_BULK_OR_INTERRUPT_TRANSFER, TransferBuffer), 40},
      {"_URB_CONTROL_TRANSFER", sizeof(_URB_CONTROL_TRANSFER), 136},
      {"isochronous, 8 packets", GET_ISO_URB_SIZE(8), 140 + 8 * 12},
      {"USB_BUS_INTERFACE_USBDI_V1", sizeof(USB_BUS_INTERFACE_USBDI_V1), 72},
  };
  // Every row is checked even after a failure, and the failing row is named in the message.
  for (const Layout& l : layouts) EXPECT_EQ(l.actual, l.expected) << l.name;
}

// The expected size is 40 + 72 + 48 = 160 bytes.
TEST(UrbLayout, SelectConfigurationSizeCountsEveryInterfaceAndPipe) {
  // Three interfaces with 0, 1 and 1 pipes: the URB header part, three interface headers, two pipes.
  EXPECT_EQ(GET_SELECT_CONFIGURATION_REQUEST_SIZE(3, 2), 40u + 3 * 24 + 2 * 24);
}

TEST(UrbLayout, BuildersFillWhatTheBusReads) {
  URB urb{};
  UCHAR buffer[4];
  // Only the fields the bus reads are checked: function, header length, request, value, index and
  // buffer length.
  UsbBuildVendorRequest(&urb, URB_FUNCTION_CLASS_INTERFACE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                        USBD_TRANSFER_DIRECTION_IN, 0, 0x81, 0x0201, 0x0A00, buffer, nullptr, sizeof buffer,
                        nullptr);
  EXPECT_EQ(urb.UrbHeader.Function, URB_FUNCTION_CLASS_INTERFACE);
  EXPECT_EQ(urb.UrbHeader.Length, 136);
  EXPECT_EQ(urb.UrbControlVendorClassRequest.Request, 0x81);
  EXPECT_EQ(urb.UrbControlVendorClassRequest.Value, 0x0201);
  EXPECT_EQ(urb.UrbControlVendorClassRequest.Index, 0x0A00);
  EXPECT_EQ(urb.UrbControlVendorClassRequest.TransferBufferLength, 4u);

  // The request size given here, for two pipes, determines the interface record length: a 24-byte
  // header plus two 24-byte pipe records, or 72 bytes.
  UsbBuildSelectInterfaceRequest(&urb, static_cast<USHORT>(GET_SELECT_INTERFACE_REQUEST_SIZE(2)), nullptr, 3,
                                 1);
  EXPECT_EQ(urb.UrbSelectInterface.Interface.Length, 24 + 2 * 24);
  EXPECT_EQ(urb.UrbSelectInterface.Interface.InterfaceNumber, 3);
  EXPECT_EQ(urb.UrbSelectInterface.Interface.AlternateSetting, 1);
}

// Each row maps a URB status to the IRP status a completed transfer reports; several device errors
// map to the same generic failure.
TEST(UsbdStatus, MapsToTheIrpStatus) {
  struct Row {
    USBD_STATUS usbd;
    NTSTATUS nt;
  };
  const Row rows[] = {
      {USBD_STATUS_SUCCESS, STATUS_SUCCESS},
      {USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL},
      {USBD_STATUS_CANCELED, STATUS_CANCELLED},
      {USBD_STATUS_DEVICE_GONE, STATUS_NO_SUCH_DEVICE},
      {USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER},
      {USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
      {USBD_STATUS_ERROR_SHORT_TRANSFER, STATUS_UNSUCCESSFUL},
      {USBD_STATUS_XACT_ERROR, STATUS_UNSUCCESSFUL},
  };
  for (const Row& r : rows) EXPECT_EQ(platform::usb::NtStatusFromUsbd(r.usbd), r.nt) << std::hex << r.usbd;
  // The pending status counts as success under USBD_SUCCESS, while the short-transfer error does
  // not.
  EXPECT_TRUE(USBD_SUCCESS(USBD_STATUS_PENDING));
  EXPECT_FALSE(USBD_SUCCESS(USBD_STATUS_ERROR_SHORT_TRANSFER));
  EXPECT_TRUE(USBD_ERROR(USBD_STATUS_INVALID_URB_FUNCTION));
}

}  // namespace
