// Standard USB descriptors as the bus returns them (little-endian, byte-packed), their type codes and
// the standard request numbers. Our own declarations with the Windows names and layouts.
#pragma once

#include "platform/km/nt_types.h"

#pragma pack(push, 1)

// The two bytes every descriptor begins with; walking code advances by bLength and identifies the
// descriptor by bDescriptorType.
struct USB_COMMON_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
};
using PUSB_COMMON_DESCRIPTOR = USB_COMMON_DESCRIPTOR*;

struct USB_DEVICE_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  // Binary-coded decimal version, for example 0x0200 for USB 2.0.
  USHORT bcdUSB;
  UCHAR bDeviceClass;
  UCHAR bDeviceSubClass;
  UCHAR bDeviceProtocol;
  UCHAR bMaxPacketSize0;
  USHORT idVendor;
  USHORT idProduct;
  USHORT bcdDevice;
  UCHAR iManufacturer;
  UCHAR iProduct;
  UCHAR iSerialNumber;
  UCHAR bNumConfigurations;
};
using PUSB_DEVICE_DESCRIPTOR = USB_DEVICE_DESCRIPTOR*;

// The header of a configuration descriptor; the interface, endpoint and class descriptors of the
// configuration follow it in the same buffer.
struct USB_CONFIGURATION_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  // Length of the whole configuration: this header plus every descriptor that follows it.
  USHORT wTotalLength;
  UCHAR bNumInterfaces;
  // Offset 5, the value SET_CONFIGURATION takes and the byte SelectConfiguration matches.
  UCHAR bConfigurationValue;
  UCHAR iConfiguration;
  UCHAR bmAttributes;
  UCHAR MaxPower;  // 2 mA units (8 mA at super speed)
};
using PUSB_CONFIGURATION_DESCRIPTOR = USB_CONFIGURATION_DESCRIPTOR*;

struct USB_INTERFACE_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  UCHAR bInterfaceNumber;
  UCHAR bAlternateSetting;
  // Offset 4; the number of endpoint descriptors that follow, not counting the default pipe.
  UCHAR bNumEndpoints;
  UCHAR bInterfaceClass;
  UCHAR bInterfaceSubClass;
  UCHAR bInterfaceProtocol;
  UCHAR iInterface;
};
using PUSB_INTERFACE_DESCRIPTOR = USB_INTERFACE_DESCRIPTOR*;

struct USB_ENDPOINT_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  // Bit 7 is the direction (set for IN), the low four bits the endpoint number.
  UCHAR bEndpointAddress;
  // The low two bits are the transfer type, read with USB_ENDPOINT_TYPE_MASK.
  UCHAR bmAttributes;
  // Bits 10-0 hold the packet size; for high-speed periodic endpoints bits 12-11 add extra
  // transactions per microframe.
  USHORT wMaxPacketSize;
  UCHAR bInterval;
};
using PUSB_ENDPOINT_DESCRIPTOR = USB_ENDPOINT_DESCRIPTOR*;

struct USB_STRING_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  WCHAR bString[1];  // (bLength - 2) / 2 UTF-16 code units; string 0 holds language ids instead
};
using PUSB_STRING_DESCRIPTOR = USB_STRING_DESCRIPTOR*;

// Groups bInterfaceCount consecutive interfaces, starting at bFirstInterface, into one function.
struct USB_INTERFACE_ASSOCIATION_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  UCHAR bFirstInterface;
  UCHAR bInterfaceCount;
  UCHAR bFunctionClass;
  UCHAR bFunctionSubClass;
  UCHAR bFunctionProtocol;
  UCHAR iFunction;
};
using PUSB_INTERFACE_ASSOCIATION_DESCRIPTOR = USB_INTERFACE_ASSOCIATION_DESCRIPTOR*;

// The 8-byte setup packet of a control transfer as it goes on the wire.
struct USB_DEFAULT_PIPE_SETUP_PACKET {
  UCHAR bmRequestType;
  UCHAR bRequest;
  USHORT wValue;
  USHORT wIndex;
  // Number of data-stage bytes; zero means the request has no data stage.
  USHORT wLength;
};

#pragma pack(pop)

// The packed layouts must match the wire sizes exactly, or descriptor parsing and setup packets
// would shift.
static_assert(sizeof(USB_COMMON_DESCRIPTOR) == 2);
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18);
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9);
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9);
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7);
static_assert(sizeof(USB_STRING_DESCRIPTOR) == 4);
static_assert(sizeof(USB_INTERFACE_ASSOCIATION_DESCRIPTOR) == 8);
static_assert(sizeof(USB_DEFAULT_PIPE_SETUP_PACKET) == 8);

// Descriptor types.
inline constexpr UCHAR USB_DEVICE_DESCRIPTOR_TYPE = 0x01;
inline constexpr UCHAR USB_CONFIGURATION_DESCRIPTOR_TYPE = 0x02;
inline constexpr UCHAR USB_STRING_DESCRIPTOR_TYPE = 0x03;
inline constexpr UCHAR USB_INTERFACE_DESCRIPTOR_TYPE = 0x04;
inline constexpr UCHAR USB_ENDPOINT_DESCRIPTOR_TYPE = 0x05;
inline constexpr UCHAR USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE = 0x06;
inline constexpr UCHAR USB_OTHER_SPEED_CONFIGURATION_DESCRIPTOR_TYPE = 0x07;
inline constexpr UCHAR USB_INTERFACE_POWER_DESCRIPTOR_TYPE = 0x08;
inline constexpr UCHAR USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE = 0x0B;
inline constexpr UCHAR USB_BOS_DESCRIPTOR_TYPE = 0x0F;
inline constexpr UCHAR USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR_TYPE = 0x30;

// Type in the high byte, index in the low byte: string type 0x03 at index 2 gives 0x0302, the
// wValue of GET_DESCRIPTOR.
constexpr USHORT USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(UCHAR type, UCHAR index) {
  return static_cast<USHORT>((type << 8) | index);
}

// Endpoint address and attributes.
inline constexpr UCHAR USB_ENDPOINT_DIRECTION_MASK = 0x80;
// True when bit 7 of the endpoint address is set; address 0x81 is IN endpoint 1.
constexpr bool USB_ENDPOINT_DIRECTION_IN(UCHAR address) {
  return (address & USB_ENDPOINT_DIRECTION_MASK) != 0;
}
constexpr bool USB_ENDPOINT_DIRECTION_OUT(UCHAR address) { return !USB_ENDPOINT_DIRECTION_IN(address); }
inline constexpr UCHAR USB_ENDPOINT_ADDRESS_MASK = 0x0F;
inline constexpr UCHAR USB_ENDPOINT_TYPE_MASK = 0x03;
inline constexpr UCHAR USB_ENDPOINT_TYPE_CONTROL = 0x00;
inline constexpr UCHAR USB_ENDPOINT_TYPE_ISOCHRONOUS = 0x01;
inline constexpr UCHAR USB_ENDPOINT_TYPE_BULK = 0x02;
inline constexpr UCHAR USB_ENDPOINT_TYPE_INTERRUPT = 0x03;

// Configuration bmAttributes.
inline constexpr UCHAR USB_CONFIG_BUS_POWERED = 0x80;
inline constexpr UCHAR USB_CONFIG_SELF_POWERED = 0x40;
inline constexpr UCHAR USB_CONFIG_REMOTE_WAKEUP = 0x20;

// bmRequestType fields.
inline constexpr UCHAR BMREQUEST_HOST_TO_DEVICE = 0;
inline constexpr UCHAR BMREQUEST_DEVICE_TO_HOST = 1;
inline constexpr UCHAR BMREQUEST_STANDARD = 0;
inline constexpr UCHAR BMREQUEST_CLASS = 1;
inline constexpr UCHAR BMREQUEST_VENDOR = 2;
inline constexpr UCHAR BMREQUEST_TO_DEVICE = 0;
inline constexpr UCHAR BMREQUEST_TO_INTERFACE = 1;
inline constexpr UCHAR BMREQUEST_TO_ENDPOINT = 2;
inline constexpr UCHAR BMREQUEST_TO_OTHER = 3;

// Direction in bit 7, type in bits 6-5, recipient in bits 4-0: (1, 1, 1) gives 0xA1 and (0, 0, 2)
// gives 0x02.
constexpr UCHAR USB_MAKE_REQUEST_TYPE(UCHAR dir, UCHAR type, UCHAR recipient) {
  return static_cast<UCHAR>((dir << 7) | (type << 5) | recipient);
}

// Standard requests.
inline constexpr UCHAR USB_REQUEST_GET_STATUS = 0x00;
inline constexpr UCHAR USB_REQUEST_CLEAR_FEATURE = 0x01;
inline constexpr UCHAR USB_REQUEST_SET_FEATURE = 0x03;
inline constexpr UCHAR USB_REQUEST_SET_ADDRESS = 0x05;
inline constexpr UCHAR USB_REQUEST_GET_DESCRIPTOR = 0x06;
inline constexpr UCHAR USB_REQUEST_SET_DESCRIPTOR = 0x07;
inline constexpr UCHAR USB_REQUEST_GET_CONFIGURATION = 0x08;
inline constexpr UCHAR USB_REQUEST_SET_CONFIGURATION = 0x09;
inline constexpr UCHAR USB_REQUEST_GET_INTERFACE = 0x0A;
inline constexpr UCHAR USB_REQUEST_SET_INTERFACE = 0x0B;
inline constexpr UCHAR USB_REQUEST_SYNC_FRAME = 0x0C;

// Feature selector 0 is meaningful only with an endpoint recipient, where CLEAR_FEATURE clears the
// endpoint's stall.
inline constexpr USHORT USB_FEATURE_ENDPOINT_STALL = 0x0000;  // ENDPOINT_HALT
inline constexpr USHORT USB_FEATURE_REMOTE_WAKEUP = 0x0001;

// Language id of US English, the one most devices list first in string 0.
inline constexpr USHORT USB_LANGUAGE_ENGLISH_US = 0x0409;
