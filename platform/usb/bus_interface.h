// The USBDI bus interface a client gets from its PDO with IRP_MN_QUERY_INTERFACE.
#pragma once

#include "platform/km/io.h"
#include "platform/usb/urb.h"

// Identifies the USBDI bus interface in an IRP_MN_QUERY_INTERFACE request.
inline constexpr GUID USB_BUS_INTERFACE_USBDI_GUID = {
    0xB1A96A13, 0x3DE0, 0x4574, {0x9B, 0x01, 0xC0, 0x8F, 0xEA, 0xB3, 0x18, 0xD6}};
// Version 0 asks for the USB_BUS_INTERFACE_USBDI_V0 layout, and version 1 for
// USB_BUS_INTERFACE_USBDI_V1.
inline constexpr USHORT USB_BUSIF_USBDI_VERSION_0 = 0;
inline constexpr USHORT USB_BUSIF_USBDI_VERSION_1 = 1;

struct USBD_VERSION_INFORMATION {
  ULONG USBDI_Version;
  ULONG Supported_USB_Version;  // BCD, e.g. 0x0200
};
using PUSBD_VERSION_INFORMATION = USBD_VERSION_INFORMATION*;

using PUSB_BUSIFFN_INTERFACE_REFERENCE = void (*)(PVOID Context);
using PUSB_BUSIFFN_INTERFACE_DEREFERENCE = void (*)(PVOID Context);
using PUSB_BUSIFFN_GETUSBDI_VERSION = void (*)(PVOID BusContext, PUSBD_VERSION_INFORMATION VersionInformation,
                                               PULONG HcdCapabilities);
using PUSB_BUSIFFN_QUERY_BUS_TIME = NTSTATUS (*)(PVOID BusContext, PULONG CurrentUsbFrame);
using PUSB_BUSIFFN_SUBMIT_ISO_OUT_URB = NTSTATUS (*)(PVOID BusContext, PURB Urb);
using PUSB_BUSIFFN_QUERY_BUS_INFORMATION = NTSTATUS (*)(PVOID BusContext, ULONG Level,
                                                        PVOID BusInformationBuffer,
                                                        PULONG BusInformationBufferLength,
                                                        PULONG BusInformationActualLength);
using PUSB_BUSIFFN_IS_DEVICE_HIGH_SPEED = BOOLEAN (*)(PVOID BusContext);

// Two USHORTs, padding to 8 bytes, then seven 8-byte pointers: 8 + 56 = 64 bytes on a 64-bit
// target.
struct USB_BUS_INTERFACE_USBDI_V0 {
  USHORT Size;
  USHORT Version;
  PVOID BusContext;
  PUSB_BUSIFFN_INTERFACE_REFERENCE InterfaceReference;
  PUSB_BUSIFFN_INTERFACE_DEREFERENCE InterfaceDereference;
  PUSB_BUSIFFN_GETUSBDI_VERSION GetUSBDIVersion;
  PUSB_BUSIFFN_QUERY_BUS_TIME QueryBusTime;
  PUSB_BUSIFFN_SUBMIT_ISO_OUT_URB SubmitIsoOutUrb;
  PUSB_BUSIFFN_QUERY_BUS_INFORMATION QueryBusInformation;
};

// The same leading fields as V0, with IsDeviceHighSpeed appended, so the first 64 bytes of a V1
// block read as a V0 block.
struct USB_BUS_INTERFACE_USBDI_V1 {
  USHORT Size;
  USHORT Version;
  PVOID BusContext;
  PUSB_BUSIFFN_INTERFACE_REFERENCE InterfaceReference;
  PUSB_BUSIFFN_INTERFACE_DEREFERENCE InterfaceDereference;
  PUSB_BUSIFFN_GETUSBDI_VERSION GetUSBDIVersion;
  PUSB_BUSIFFN_QUERY_BUS_TIME QueryBusTime;
  PUSB_BUSIFFN_SUBMIT_ISO_OUT_URB SubmitIsoOutUrb;
  PUSB_BUSIFFN_QUERY_BUS_INFORMATION QueryBusInformation;
  PUSB_BUSIFFN_IS_DEVICE_HIGH_SPEED IsDeviceHighSpeed;
};
using PUSB_BUS_INTERFACE_USBDI_V1 = USB_BUS_INTERFACE_USBDI_V1*;

// These sizes hold only where pointers are 8 bytes; with 4-byte pointers the layouts would be 32
// and 36 bytes, and these asserts stop such a build.
static_assert(sizeof(USB_BUS_INTERFACE_USBDI_V0) == 64);
static_assert(sizeof(USB_BUS_INTERFACE_USBDI_V1) == 72);

// The USBDI version the stand-in reports (that of Windows 7's stack).
inline constexpr ULONG USBDI_VERSION = 0x00000600;
