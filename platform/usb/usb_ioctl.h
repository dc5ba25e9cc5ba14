// Internal I/O-control codes a USB client sends down its stack (IRP_MJ_INTERNAL_DEVICE_CONTROL).
#pragma once

#include "platform/km/nt_types.h"

// CTL_CODE(FILE_DEVICE_USB 0x22, function, METHOD_NEITHER, FILE_ANY_ACCESS)
inline constexpr ULONG IOCTL_INTERNAL_USB_SUBMIT_URB = 0x00220003;  // Argument1: the URB
inline constexpr ULONG IOCTL_INTERNAL_USB_RESET_PORT = 0x00220007;
inline constexpr ULONG IOCTL_INTERNAL_USB_GET_PORT_STATUS = 0x00220013;  // Argument1: ULONG* port status

inline constexpr ULONG USBD_PORT_ENABLED = 0x00000001;
inline constexpr ULONG USBD_PORT_CONNECTED = 0x00000002;
