// The client contract handle: made for a device stack, answers the bus-speed capability queries.
#include "platform/km/kernel.h"
#include "platform/usb/usb_port.h"
#include "platform/usb/usbd_lib.h"

// Client handle object: magic marks a live handle for Valid, tag is the caller's pool tag that
// USBD_CloseHandle frees with, and pdo is the stack bottom found at creation.
struct USBD_HANDLE_OBJECT {
  ULONG magic;
  ULONG tag;
  PDEVICE_OBJECT pdo;
};

namespace {

constexpr ULONG kHandleMagic = 0x48445355;  // "USDH"

// A null pointer or one without the magic is rejected by both handle-taking calls before any other
// field is read.
bool Valid(USBD_HANDLE handle) { return handle && handle->magic == kHandleMagic; }

}  // namespace

NTSTATUS USBD_CreateHandle(PDEVICE_OBJECT DeviceObject, PDEVICE_OBJECT TargetDeviceObject,
                           ULONG USBDClientContractVersion, ULONG PoolTag, USBD_HANDLE* USBDHandle) {
  // The out-pointer is nulled first, so each later failure leaves the caller holding null.
  if (!USBDHandle) return STATUS_INVALID_PARAMETER;
  *USBDHandle = nullptr;
  if (!platform::km::CheckIrqlAtMost(PASSIVE_LEVEL, "USBD_CreateHandle")) return STATUS_UNSUCCESSFUL;
  // Only contract version 0x602 is accepted; USBD_CLIENT_CONTRACT_VERSION_INVALID or any other
  // value gives STATUS_INVALID_PARAMETER.
  if (!DeviceObject || !TargetDeviceObject || USBDClientContractVersion != USBD_CLIENT_CONTRACT_VERSION_602)
    return STATUS_INVALID_PARAMETER;
  // The target must be a USB device stack: its bottom is one of the hub's PDOs.
  PDEVICE_OBJECT base = IoGetDeviceAttachmentBaseRef(TargetDeviceObject);
  const bool usb = base && platform::usb::UsbPort::FromPdo(base);
  // The attachment-base lookup returns a referenced object, so it is released on both the USB and
  // non-USB paths.
  if (base) ObDereferenceObject(base);
  if (!usb) return STATUS_NOT_SUPPORTED;

  auto* handle = static_cast<USBD_HANDLE>(platform::km::pool::AllocateFor(
      NonPagedPool, sizeof(USBD_HANDLE_OBJECT), PoolTag, __builtin_return_address(0)));
  if (!handle) return STATUS_INSUFFICIENT_RESOURCES;
  *handle = {kHandleMagic, PoolTag, base};
  *USBDHandle = handle;
  return STATUS_SUCCESS;
}

void USBD_CloseHandle(USBD_HANDLE USBDHandle) {
  if (!Valid(USBDHandle)) return;
  // The magic is cleared before the pool goes back, so the object no longer carries the mark Valid
  // looks for.
  USBDHandle->magic = 0;
  ExFreePoolWithTag(USBDHandle, USBDHandle->tag);
}

NTSTATUS USBD_QueryUsbCapability(USBD_HANDLE USBDHandle, const GUID* CapabilityType, ULONG OutputBufferLength,
                                 PUCHAR OutputBuffer, PULONG ResultLength) {
  // ResultLength is zeroed up front and never raised, since neither capability writes output
  // bytes.
  if (ResultLength) *ResultLength = 0;
  if (!Valid(USBDHandle) || !CapabilityType || (OutputBufferLength && !OutputBuffer))
    return STATUS_INVALID_PARAMETER;
  if (!platform::km::CheckIrqlAtMost(PASSIVE_LEVEL, "USBD_QueryUsbCapability")) return STATUS_UNSUCCESSFUL;
  auto port = platform::usb::UsbPort::FromPdo(USBDHandle->pdo);
  if (!port || port->IsGone()) return STATUS_NO_SUCH_DEVICE;
  if (!port->CapabilityQueriesSupported()) return STATUS_NOT_SUPPORTED;
  const platform::usb::UsbSpeed speed = port->Model()->Speed();
  // High-speed compatible holds for any speed at or above High in UsbSpeed order, so a SuperSpeed
  // device also answers yes; SuperSpeed compatible needs exactly Super.
  if (IsEqualGUID(*CapabilityType, GUID_USB_CAPABILITY_DEVICE_CONNECTION_HIGH_SPEED_COMPATIBLE))
    return speed >= platform::usb::UsbSpeed::High ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
  if (IsEqualGUID(*CapabilityType, GUID_USB_CAPABILITY_DEVICE_CONNECTION_SUPER_SPEED_COMPATIBLE))
    return speed == platform::usb::UsbSpeed::Super ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
  return STATUS_NOT_SUPPORTED;
}
