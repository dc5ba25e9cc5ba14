// The USB client library a kernel driver links: descriptor parsing, the select-configuration URB
// builder, and the client-contract handle with its capability queries.
#pragma once

#include "platform/km/io.h"
#include "platform/usb/urb.h"

// Walks the configuration descriptor (bounded by its wTotalLength) from StartPosition for the first
// interface descriptor that matches every criterion not given as -1.
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition, LONG InterfaceNumber,
    LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass, LONG InterfaceProtocol);

// First descriptor of DescriptorType at or after StartPosition inside [DescriptorBuffer, + TotalLength).
PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength, PVOID StartPosition,
                                             LONG DescriptorType);

// A select-configuration URB sized for the list (which ends with a null InterfaceDescriptor), allocated
// from non-paged pool with tag 'USBD'; each entry's Interface points at its record inside the URB. The
// caller frees it with ExFreePool / ExFreePoolWithTag(urb, 0). Null when the pool is exhausted.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY InterfaceList);

// Client contract handle.
struct USBD_HANDLE_OBJECT;
using USBD_HANDLE = USBD_HANDLE_OBJECT*;

inline constexpr ULONG USBD_CLIENT_CONTRACT_VERSION_INVALID = 0xFFFFFFFF;
inline constexpr ULONG USBD_CLIENT_CONTRACT_VERSION_602 = 0x602;

NTSTATUS USBD_CreateHandle(PDEVICE_OBJECT DeviceObject, PDEVICE_OBJECT TargetDeviceObject,
                           ULONG USBDClientContractVersion, ULONG PoolTag, USBD_HANDLE* USBDHandle);
void USBD_CloseHandle(USBD_HANDLE USBDHandle);

// STATUS_SUCCESS when the device supports the capability, STATUS_NOT_SUPPORTED when it does not.
NTSTATUS USBD_QueryUsbCapability(USBD_HANDLE USBDHandle, const GUID* CapabilityType, ULONG OutputBufferLength,
                                 PUCHAR OutputBuffer, PULONG ResultLength);

inline constexpr GUID GUID_USB_CAPABILITY_DEVICE_CONNECTION_HIGH_SPEED_COMPATIBLE = {
    0x81A885A6, 0xF239, 0x42A2, {0x83, 0x97, 0xA5, 0xD9, 0x5B, 0xEA, 0x69, 0x53}};
inline constexpr GUID GUID_USB_CAPABILITY_DEVICE_CONNECTION_SUPER_SPEED_COMPATIBLE = {
    0x8A2F776C, 0x9BD0, 0x4F29, {0x97, 0x71, 0xC7, 0xA3, 0x88, 0x46, 0xD4, 0xC7}};
