// URBs: the requests a USB client driver hands to the bus driver with IOCTL_INTERNAL_USB_SUBMIT_URB,
// with the pipe and interface records the bus fills in. Layouts are those of 64-bit Windows; every size
// a client computes from them is asserted below.
#pragma once

#include <cstddef>

#include "platform/km/io.h"
#include "platform/usb/usb_descriptors.h"
#include "platform/usb/usbd_status.h"

using USBD_PIPE_HANDLE = PVOID;
using USBD_CONFIGURATION_HANDLE = PVOID;
using USBD_INTERFACE_HANDLE = PVOID;

// Fixed to int so that PipeType takes four bytes and the pipe record stays at the 24 bytes
// asserted below; the values follow the transfer-type bits of an endpoint descriptor's
// bmAttributes (control 0, isochronous 1, bulk 2, interrupt 3).
enum USBD_PIPE_TYPE : int {
  UsbdPipeTypeControl = 0,
  UsbdPipeTypeIsochronous = 1,
  UsbdPipeTypeBulk = 2,
  UsbdPipeTypeInterrupt = 3,
};

// Packs without padding: the size, address and interval fill four bytes and PipeType the next
// four, so PipeHandle lands on offset 8 and the two ULONGs on 16 and 20, giving 24 bytes.
struct USBD_PIPE_INFORMATION {
  USHORT MaximumPacketSize;
  UCHAR EndpointAddress;
  UCHAR Interval;
  USBD_PIPE_TYPE PipeType;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG MaximumTransferSize;
  ULONG PipeFlags;
};
using PUSBD_PIPE_INFORMATION = USBD_PIPE_INFORMATION*;

// The eight one- and two-byte fields come first, InterfaceHandle sits at 8 and NumberOfPipes at
// 16, then four bytes of padding align Pipes to 24; sizeof is 48 because it counts one pipe.
struct USBD_INTERFACE_INFORMATION {
  USHORT Length;  // of this record: 24 + 24 x pipes
  UCHAR InterfaceNumber;
  UCHAR AlternateSetting;
  UCHAR Class;
  UCHAR SubClass;
  UCHAR Protocol;
  UCHAR Reserved;
  USBD_INTERFACE_HANDLE InterfaceHandle;
  ULONG NumberOfPipes;
  // Because sizeof counts this one element, sizes are taken from offsetof(Pipes) instead; a record
  // with two pipes is 24 + 2 x 24 = 72 bytes.
  USBD_PIPE_INFORMATION Pipes[1];  // NumberOfPipes records follow the header
};
using PUSBD_INTERFACE_INFORMATION = USBD_INTERFACE_INFORMATION*;

struct USBD_INTERFACE_LIST_ENTRY {
  PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;
  PUSBD_INTERFACE_INFORMATION Interface;
};
using PUSBD_INTERFACE_LIST_ENTRY = USBD_INTERFACE_LIST_ENTRY*;

// Offset points into the URB's transfer buffer; the iso code on the bus requires offsets to ascend
// and gives each packet the room up to the next packet's offset, or up to TransferBufferLength for
// the last. It writes Length only for IN packets and sets Status for every packet.
struct USBD_ISO_PACKET_DESCRIPTOR {
  ULONG Offset;
  ULONG Length;
  USBD_STATUS Status;
};
using PUSBD_ISO_PACKET_DESCRIPTOR = USBD_ISO_PACKET_DESCRIPTOR*;

// URB function codes.
inline constexpr USHORT URB_FUNCTION_SELECT_CONFIGURATION = 0x0000;
inline constexpr USHORT URB_FUNCTION_SELECT_INTERFACE = 0x0001;
inline constexpr USHORT URB_FUNCTION_ABORT_PIPE = 0x0002;
inline constexpr USHORT URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL = 0x0003;
inline constexpr USHORT URB_FUNCTION_RELEASE_FRAME_LENGTH_CONTROL = 0x0004;
inline constexpr USHORT URB_FUNCTION_GET_FRAME_LENGTH = 0x0005;
inline constexpr USHORT URB_FUNCTION_SET_FRAME_LENGTH = 0x0006;
inline constexpr USHORT URB_FUNCTION_GET_CURRENT_FRAME_NUMBER = 0x0007;
inline constexpr USHORT URB_FUNCTION_CONTROL_TRANSFER = 0x0008;
inline constexpr USHORT URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER = 0x0009;
inline constexpr USHORT URB_FUNCTION_ISOCH_TRANSFER = 0x000A;
inline constexpr USHORT URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE = 0x000B;
inline constexpr USHORT URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE = 0x000C;
inline constexpr USHORT URB_FUNCTION_SET_FEATURE_TO_DEVICE = 0x000D;
inline constexpr USHORT URB_FUNCTION_SET_FEATURE_TO_INTERFACE = 0x000E;
inline constexpr USHORT URB_FUNCTION_SET_FEATURE_TO_ENDPOINT = 0x000F;
inline constexpr USHORT URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE = 0x0010;
inline constexpr USHORT URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE = 0x0011;
inline constexpr USHORT URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT = 0x0012;
inline constexpr USHORT URB_FUNCTION_GET_STATUS_FROM_DEVICE = 0x0013;
inline constexpr USHORT URB_FUNCTION_GET_STATUS_FROM_INTERFACE = 0x0014;
inline constexpr USHORT URB_FUNCTION_GET_STATUS_FROM_ENDPOINT = 0x0015;
inline constexpr USHORT URB_FUNCTION_VENDOR_DEVICE = 0x0017;
inline constexpr USHORT URB_FUNCTION_VENDOR_INTERFACE = 0x0018;
inline constexpr USHORT URB_FUNCTION_VENDOR_ENDPOINT = 0x0019;
inline constexpr USHORT URB_FUNCTION_CLASS_DEVICE = 0x001A;
inline constexpr USHORT URB_FUNCTION_CLASS_INTERFACE = 0x001B;
inline constexpr USHORT URB_FUNCTION_CLASS_ENDPOINT = 0x001C;
inline constexpr USHORT URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL = 0x001E;
// Same code as the sync reset-and-clear-stall function, so a switch on Function can name only one
// of the two as a case label.
inline constexpr USHORT URB_FUNCTION_RESET_PIPE = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
inline constexpr USHORT URB_FUNCTION_CLASS_OTHER = 0x001F;
inline constexpr USHORT URB_FUNCTION_VENDOR_OTHER = 0x0020;
inline constexpr USHORT URB_FUNCTION_GET_STATUS_FROM_OTHER = 0x0021;
inline constexpr USHORT URB_FUNCTION_CLEAR_FEATURE_TO_OTHER = 0x0022;
inline constexpr USHORT URB_FUNCTION_SET_FEATURE_TO_OTHER = 0x0023;
inline constexpr USHORT URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT = 0x0024;
inline constexpr USHORT URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT = 0x0025;
inline constexpr USHORT URB_FUNCTION_GET_CONFIGURATION = 0x0026;
inline constexpr USHORT URB_FUNCTION_GET_INTERFACE = 0x0027;
inline constexpr USHORT URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE = 0x0028;
inline constexpr USHORT URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE = 0x0029;
inline constexpr USHORT URB_FUNCTION_GET_MS_FEATURE_DESCRIPTOR = 0x002A;
inline constexpr USHORT URB_FUNCTION_SYNC_RESET_PIPE = 0x0030;
inline constexpr USHORT URB_FUNCTION_SYNC_CLEAR_STALL = 0x0031;

// TransferFlags.
inline constexpr ULONG USBD_TRANSFER_DIRECTION_OUT = 0;
// OUT is zero, so direction is read by masking this bit; testing flags ==
// USBD_TRANSFER_DIRECTION_OUT would fail once any other flag is set.
inline constexpr ULONG USBD_TRANSFER_DIRECTION_IN = 1;
inline constexpr ULONG USBD_SHORT_TRANSFER_OK = 2;
// When set, the bus ignores StartFrame and schedules the URB right after the pipe's queued
// packets, or from the next frame if none are queued; it then writes the chosen frame back into
// StartFrame.
inline constexpr ULONG USBD_START_ISO_TRANSFER_ASAP = 4;
inline constexpr ULONG USBD_DEFAULT_PIPE_TRANSFER = 8;
// Yields exactly 0 or 1, so the result compares directly with the two direction constants.
constexpr ULONG USBD_TRANSFER_DIRECTION(ULONG flags) { return flags & USBD_TRANSFER_DIRECTION_IN; }

inline constexpr ULONG USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE = 4096;

// Declared ahead so that PURB and each member's UrbLink can name the union before its members
// exist.
union URB;
using PURB = URB*;

// Two USHORTs and the status fill eight bytes, the device handle sits at 8 and UsbdFlags at 16,
// padded to 24. Length is a USHORT, so a whole iso URB must stay under 65536 bytes: 1024 packets
// need 140 + 12288 = 12428.
struct _URB_HEADER {
  USHORT Length;  // bytes of the whole URB
  USHORT Function;
  USBD_STATUS Status;
  PVOID UsbdDeviceHandle;
  ULONG UsbdFlags;
};

// Bus-driver scratch space inside transfer URBs.
struct _URB_HCD_AREA {
  PVOID HcdEndpoint;
  PVOID HcdIrp;
  LIST_ENTRY HcdListEntry;
  LIST_ENTRY HcdListEntry2;
  PVOID HcdCurrentIoFlushPointer;
  PVOID HcdExtension;
};

// Header 24, descriptor pointer at 24 and handle at 32 put the first interface record at 40; 40 +
// 48 gives the asserted 88.
struct _URB_SELECT_CONFIGURATION {
  _URB_HEADER Hdr;
  PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;  // null: unconfigure
  USBD_CONFIGURATION_HANDLE ConfigurationHandle;
  USBD_INTERFACE_INFORMATION Interface;  // one record per interface, each Interface.Length long
};

// Header 24 plus the configuration handle put Interface at 32, so one record with one pipe makes
// 80 bytes.
struct _URB_SELECT_INTERFACE {
  _URB_HEADER Hdr;
  USBD_CONFIGURATION_HANDLE ConfigurationHandle;
  USBD_INTERFACE_INFORMATION Interface;
};

// 24 + 8 + 4 bytes, padded to 40 by the header's pointer alignment.
struct _URB_PIPE_REQUEST {
  _URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG Reserved;
};

struct _URB_FRAME_LENGTH_CONTROL {
  _URB_HEADER Hdr;
};

// 24 + 4 bytes, padded to 32 for the same reason.
struct _URB_GET_CURRENT_FRAME_NUMBER {
  _URB_HEADER Hdr;
  ULONG FrameNumber;
};

// Handle at 24, flags 32, length 36, buffer 40, MDL 48, link 56, hca 64 to 128, then the eight
// setup bytes end it at 136.
struct _URB_CONTROL_TRANSFER {
  _URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;  // null: the default pipe
  ULONG TransferFlags;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  PMDL TransferBufferMDL;
  URB* UrbLink;
  _URB_HCD_AREA hca;
  UCHAR SetupPacket[8];
};

// The control-transfer layout without the setup bytes: it ends with hca at 128.
struct _URB_BULK_OR_INTERRUPT_TRANSFER {
  _URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG TransferFlags;
  ULONG TransferBufferLength;  // in: bytes asked for; out: bytes transferred
  PVOID TransferBuffer;
  PMDL TransferBufferMDL;  // used instead of TransferBuffer when set
  URB* UrbLink;
  _URB_HCD_AREA hca;
};

// After hca, StartFrame is at 128, NumberOfPackets at 132 and ErrorCount at 136, and the
// four-byte-aligned packet table starts at 140. The bus zeroes ErrorCount on acceptance and on
// completion sets it to the number of packets whose status is not a success.
struct _URB_ISOCH_TRANSFER {
  _URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG TransferFlags;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  PMDL TransferBufferMDL;
  URB* UrbLink;
  _URB_HCD_AREA hca;
  ULONG StartFrame;
  ULONG NumberOfPackets;
  ULONG ErrorCount;
  USBD_ISO_PACKET_DESCRIPTOR IsoPacket[1];  // NumberOfPackets records
};

// Reserved0 occupies offset 32, where the transfer members keep TransferFlags, so this request
// carries no direction flag; Index lands at 130 and DescriptorType at 131.
struct _URB_CONTROL_DESCRIPTOR_REQUEST {
  _URB_HEADER Hdr;
  PVOID Reserved;
  ULONG Reserved0;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  PMDL TransferBufferMDL;
  URB* UrbLink;
  _URB_HCD_AREA hca;
  USHORT Reserved1;
  UCHAR Index;
  UCHAR DescriptorType;
  USHORT LanguageId;
  USHORT Reserved2;
};

// Mirrors the descriptor request's prefix with every transfer field reserved; the selector, index
// and last reserved USHORT fill 130 to 136.
struct _URB_CONTROL_FEATURE_REQUEST {
  _URB_HEADER Hdr;
  PVOID Reserved;
  ULONG Reserved2;
  ULONG Reserved3;
  PVOID Reserved4;
  PMDL Reserved5;
  URB* UrbLink;
  _URB_HCD_AREA hca;
  USHORT Reserved0;
  USHORT FeatureSelector;
  USHORT Index;
  USHORT Reserved1;
};

// The request fields start at 128, Request at 129, Value at 130 and Index at 132, ending at 136.
struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
  _URB_HEADER Hdr;
  PVOID Reserved;
  ULONG TransferFlags;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  PMDL TransferBufferMDL;
  URB* UrbLink;
  _URB_HCD_AREA hca;
  UCHAR RequestTypeReservedBits;  // ORed into bmRequestType
  UCHAR Request;
  USHORT Value;
  USHORT Index;
  USHORT Reserved1;
};

// Every member begins with the header, so UrbHeader.Length and Function read correctly whichever
// member was written; the union takes the size of the iso member with its one packet, 152.
union URB {
  _URB_HEADER UrbHeader;
  _URB_SELECT_INTERFACE UrbSelectInterface;
  _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
  _URB_PIPE_REQUEST UrbPipeRequest;
  _URB_FRAME_LENGTH_CONTROL UrbFrameLengthControl;
  _URB_GET_CURRENT_FRAME_NUMBER UrbGetCurrentFrameNumber;
  _URB_CONTROL_TRANSFER UrbControlTransfer;
  _URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
  _URB_ISOCH_TRANSFER UrbIsochronousTransfer;
  _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
  _URB_CONTROL_FEATURE_REQUEST UrbControlFeatureRequest;
  _URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
};

// A layout that drifts from these numbers stops the build instead of shifting fields that clients
// and the bus read at fixed offsets.
static_assert(sizeof(USBD_PIPE_INFORMATION) == 24);
static_assert(offsetof(USBD_INTERFACE_INFORMATION, Pipes) == 24);
static_assert(sizeof(USBD_INTERFACE_INFORMATION) == 48);
static_assert(sizeof(USBD_INTERFACE_LIST_ENTRY) == 16);
static_assert(sizeof(USBD_ISO_PACKET_DESCRIPTOR) == 12);
static_assert(sizeof(_URB_HEADER) == 24);
static_assert(sizeof(_URB_HCD_AREA) == 64);
static_assert(offsetof(_URB_SELECT_CONFIGURATION, Interface) == 40);
static_assert(sizeof(_URB_SELECT_CONFIGURATION) == 88);
static_assert(offsetof(_URB_SELECT_INTERFACE, Interface) == 32);
static_assert(sizeof(_URB_SELECT_INTERFACE) == 80);  // = 56 + 24 x 1 pipe
static_assert(sizeof(_URB_PIPE_REQUEST) == 40);
static_assert(sizeof(_URB_GET_CURRENT_FRAME_NUMBER) == 32);
static_assert(sizeof(_URB_CONTROL_TRANSFER) == 136);
static_assert(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER) == 128);
static_assert(offsetof(_URB_ISOCH_TRANSFER, IsoPacket) == 140);
static_assert(sizeof(_URB_ISOCH_TRANSFER) == 152);
static_assert(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST) == 136);
static_assert(offsetof(_URB_CONTROL_DESCRIPTOR_REQUEST, Index) == 130);
static_assert(sizeof(_URB_CONTROL_FEATURE_REQUEST) == 136);
static_assert(sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST) == 136);
static_assert(offsetof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST, Request) == 129);
static_assert(sizeof(URB) == 152);

// Sizes of the variable-length records and URBs.
constexpr size_t GET_USBD_INTERFACE_SIZE(size_t pipes) {
  // Zero pipes give the 24-byte header alone; two pipes give 24 + 48 = 72.
  return offsetof(USBD_INTERFACE_INFORMATION, Pipes) + pipes * sizeof(USBD_PIPE_INFORMATION);
}
constexpr size_t GET_SELECT_INTERFACE_REQUEST_SIZE(size_t pipes) {
  // With two pipes: 32 + 72 = 104, as asserted below.
  return offsetof(_URB_SELECT_INTERFACE, Interface) + GET_USBD_INTERFACE_SIZE(pipes);
}
constexpr size_t GET_SELECT_CONFIGURATION_REQUEST_SIZE(size_t interfaces, size_t pipes) {
  // Counts one 24-byte header per interface plus every pipe across all interfaces: two interfaces
  // with three pipes in all give 40 + 48 + 72 = 160.
  return offsetof(_URB_SELECT_CONFIGURATION, Interface) + interfaces * GET_USBD_INTERFACE_SIZE(0) +
         pipes * sizeof(USBD_PIPE_INFORMATION);
}
constexpr size_t GET_ISO_URB_SIZE(size_t packets) {
  // Eight packets need 140 + 8 x 12 = 236 bytes; the bus refuses an iso URB whose header Length is
  // below this size for its NumberOfPackets.
  return offsetof(_URB_ISOCH_TRANSFER, IsoPacket) + packets * sizeof(USBD_ISO_PACKET_DESCRIPTOR);
}
static_assert(GET_SELECT_INTERFACE_REQUEST_SIZE(0) == 56 && GET_SELECT_INTERFACE_REQUEST_SIZE(2) == 104);

// URB builders, as the client library's macros fill them (the caller zeroes the URB first where it
// wants the other fields clear).
inline void UsbBuildGetDescriptorRequest(PURB urb, USHORT length, UCHAR descriptorType, UCHAR descriptorIndex,
                                         USHORT languageId, PVOID transferBuffer, PMDL transferBufferMDL,
                                         ULONG transferBufferLength, PURB link) {
  // Writes only the fields it is given; Reserved and the hca area keep whatever the URB held
  // before.
  urb->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
  urb->UrbHeader.Length = length;
  urb->UrbControlDescriptorRequest.TransferBufferLength = transferBufferLength;
  urb->UrbControlDescriptorRequest.TransferBufferMDL = transferBufferMDL;
  urb->UrbControlDescriptorRequest.TransferBuffer = transferBuffer;
  urb->UrbControlDescriptorRequest.DescriptorType = descriptorType;
  urb->UrbControlDescriptorRequest.Index = descriptorIndex;
  urb->UrbControlDescriptorRequest.LanguageId = languageId;
  urb->UrbControlDescriptorRequest.UrbLink = link;
}

inline void UsbBuildInterruptOrBulkTransferRequest(PURB urb, USHORT length, USBD_PIPE_HANDLE pipeHandle,
                                                   PVOID transferBuffer, PMDL transferBufferMDL,
                                                   ULONG transferBufferLength, ULONG transferFlags,
                                                   PURB link) {
  // TransferFlags is stored as passed, so the caller sets the IN direction bit for a read.
  urb->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  urb->UrbHeader.Length = length;
  urb->UrbBulkOrInterruptTransfer.PipeHandle = pipeHandle;
  urb->UrbBulkOrInterruptTransfer.TransferBufferLength = transferBufferLength;
  urb->UrbBulkOrInterruptTransfer.TransferBufferMDL = transferBufferMDL;
  urb->UrbBulkOrInterruptTransfer.TransferBuffer = transferBuffer;
  urb->UrbBulkOrInterruptTransfer.TransferFlags = transferFlags;
  urb->UrbBulkOrInterruptTransfer.UrbLink = link;
}

inline void UsbBuildVendorRequest(PURB urb, USHORT function, USHORT length, ULONG transferFlags,
                                  UCHAR reservedBits, UCHAR request, USHORT value, USHORT index,
                                  PVOID transferBuffer, PMDL transferBufferMDL, ULONG transferBufferLength,
                                  PURB link) {
  // Function is the caller's choice among the vendor and class codes; the same member layout
  // serves all of them.
  urb->UrbHeader.Function = function;
  urb->UrbHeader.Length = length;
  urb->UrbControlVendorClassRequest.TransferBufferLength = transferBufferLength;
  urb->UrbControlVendorClassRequest.TransferBufferMDL = transferBufferMDL;
  urb->UrbControlVendorClassRequest.TransferBuffer = transferBuffer;
  urb->UrbControlVendorClassRequest.RequestTypeReservedBits = reservedBits;
  urb->UrbControlVendorClassRequest.Request = request;
  urb->UrbControlVendorClassRequest.Value = value;
  urb->UrbControlVendorClassRequest.Index = index;
  urb->UrbControlVendorClassRequest.TransferFlags = transferFlags;
  urb->UrbControlVendorClassRequest.UrbLink = link;
}

inline void UsbBuildSelectInterfaceRequest(PURB urb, USHORT length,
                                           USBD_CONFIGURATION_HANDLE configurationHandle,
                                           UCHAR interfaceNumber, UCHAR alternateSetting) {
  urb->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
  urb->UrbHeader.Length = length;
  urb->UrbSelectInterface.Interface.AlternateSetting = alternateSetting;
  urb->UrbSelectInterface.Interface.InterfaceNumber = interfaceNumber;
  // Derived from the whole URB's length: a 104-byte request gives 104 - 32 = 72, a record with two
  // pipes; NumberOfPipes is left as the URB held it.
  urb->UrbSelectInterface.Interface.Length =
      static_cast<USHORT>(length - offsetof(_URB_SELECT_INTERFACE, Interface));
  urb->UrbSelectInterface.ConfigurationHandle = configurationHandle;
}

inline void UsbBuildSelectConfigurationRequest(PURB urb, USHORT length,
                                               PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor) {
  urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
  urb->UrbHeader.Length = length;
  // Sets only the descriptor; the interface records and ConfigurationHandle keep what the caller
  // put there.
  urb->UrbSelectConfiguration.ConfigurationDescriptor = configurationDescriptor;
}
