// What the bus knows about each URB function it serves: the exact URB length a client must give, and
// for the vendor and class functions the request type and recipient they put in bmRequestType.
#pragma once

#include "platform/usb/urb.h"

namespace platform::usb {

struct UrbFixedSize {
  USHORT function;
  USHORT length;
};

// Functions whose URB has one size. Select configuration, select interface and isochronous transfers
// are sized by their records and checked where they are decoded.
inline constexpr UrbFixedSize kUrbFixedSizes[] = {
    {URB_FUNCTION_ABORT_PIPE, sizeof(_URB_PIPE_REQUEST)},
    {URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, sizeof(_URB_PIPE_REQUEST)},
    {URB_FUNCTION_SYNC_RESET_PIPE, sizeof(_URB_PIPE_REQUEST)},
    {URB_FUNCTION_SYNC_CLEAR_STALL, sizeof(_URB_PIPE_REQUEST)},
    {URB_FUNCTION_GET_CURRENT_FRAME_NUMBER, sizeof(_URB_GET_CURRENT_FRAME_NUMBER)},
    {URB_FUNCTION_CONTROL_TRANSFER, sizeof(_URB_CONTROL_TRANSFER)},
    {URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER)},
    {URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST)},
    {URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST)},
    {URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST)},
    {URB_FUNCTION_VENDOR_DEVICE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST)},
    {URB_FUNCTION_VENDOR_INTERFACE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST)},
    {URB_FUNCTION_VENDOR_ENDPOINT, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST)},
    {URB_FUNCTION_VENDOR_OTHER, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST)},
    {URB_FUNCTION_CLASS_DEVICE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST)},
    {URB_FUNCTION_CLASS_INTERFACE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST)},
    {URB_FUNCTION_CLASS_ENDPOINT, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST)},
    {URB_FUNCTION_CLASS_OTHER, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST)},
};

// bmRequestType bits 6-5 and 4-0 of each vendor or class function; bit 7 comes from the direction flag.
struct UrbRequestType {
  USHORT function;
  UCHAR type;  // BMREQUEST_CLASS or BMREQUEST_VENDOR
  UCHAR recipient;
};

inline constexpr UrbRequestType kUrbRequestTypes[] = {
    {URB_FUNCTION_VENDOR_DEVICE, BMREQUEST_VENDOR, BMREQUEST_TO_DEVICE},
    {URB_FUNCTION_VENDOR_INTERFACE, BMREQUEST_VENDOR, BMREQUEST_TO_INTERFACE},
    {URB_FUNCTION_VENDOR_ENDPOINT, BMREQUEST_VENDOR, BMREQUEST_TO_ENDPOINT},
    {URB_FUNCTION_VENDOR_OTHER, BMREQUEST_VENDOR, BMREQUEST_TO_OTHER},
    {URB_FUNCTION_CLASS_DEVICE, BMREQUEST_CLASS, BMREQUEST_TO_DEVICE},
    {URB_FUNCTION_CLASS_INTERFACE, BMREQUEST_CLASS, BMREQUEST_TO_INTERFACE},
    {URB_FUNCTION_CLASS_ENDPOINT, BMREQUEST_CLASS, BMREQUEST_TO_ENDPOINT},
    {URB_FUNCTION_CLASS_OTHER, BMREQUEST_CLASS, BMREQUEST_TO_OTHER},
};

// Recipient of each get-descriptor function.
struct UrbDescriptorRecipient {
  USHORT function;
  UCHAR recipient;
};

inline constexpr UrbDescriptorRecipient kUrbDescriptorRecipients[] = {
    {URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, BMREQUEST_TO_DEVICE},
    {URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE, BMREQUEST_TO_INTERFACE},
    {URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT, BMREQUEST_TO_ENDPOINT},
};

template <typename Row, size_t N>
constexpr const Row* FindUrbRow(const Row (&table)[N], USHORT function) {
  for (const Row& row : table)
    if (row.function == function) return &row;
  return nullptr;
}

}  // namespace platform::usb
