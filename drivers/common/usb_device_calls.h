// The public calls both drivers' CUSBCL answer alike, each one of UsbDeviceOps on the driver's own fields.
// `D` is that CUSBCL (which derives from this) and `Context` its asynchronous transfer record.
#pragma once

#include "drivers/common/usb_device_ops.h"

template <class D, class Context>
class UsbDeviceCalls {
 public:
  // `interfaceList` ends with a null entry; `entryCount` is the number of entries before it.
  NTSTATUS ConfigurationRequest(PUSBD_INTERFACE_LIST_ENTRY interfaceList, ULONG entryCount) {
    return UsbDeviceOps<D>::ConfigurationRequest(Self(), interfaceList, entryCount);
  }
  NTSTATUS StoreInterfaceInfo(ULONG slot, const USBD_INTERFACE_INFORMATION* interfaceInfo) {
    return UsbDeviceOps<D>::StoreInterfaceInfo(Self(), slot, interfaceInfo);
  }
  NTSTATUS SelectAlternate(UCHAR interfaceNumber, UCHAR alternateSetting) {
    return UsbDeviceOps<D>::SelectAlternate(Self(), interfaceNumber, alternateSetting);
  }
  // Valid until the next selection of its interface.
  PUSBD_PIPE_INFORMATION FindPipe(UCHAR endpointAddress) {
    return UsbDeviceOps<D>::FindPipe(Self(), endpointAddress);
  }

  // Always STATUS_SUCCESS once the IRP is sent: the outcome reaches the submitter through its callback.
  NTSTATUS SendUrbAsync(PURB urb, Context* context) {
    return UsbDeviceOps<D>::SendUrbAsync(Self(), urb, context);
  }
  NTSTATUS SubmitUrbSync(PURB urb) { return UsbDeviceOps<D>::SubmitUrbSync(Self(), urb); }

  // A class or vendor request with an optional data stage. `bytesTransferred` (optional) receives the
  // length of the data stage the device actually answered, so callers need not trust a short answer.
  NTSTATUS BuildControlRequest(UCHAR bmRequestType, UCHAR bRequest, USHORT wValue, USHORT wIndex,
                               USHORT wLength, PVOID data, ULONG* bytesTransferred = nullptr) {
    return UsbDeviceOps<D>::BuildControlRequest(Self(), bmRequestType, bRequest, wValue, wIndex, wLength,
                                                data, bytesTransferred);
  }

  NTSTATUS AbortPipe(PUSBD_PIPE_INFORMATION pipe) {
    return UsbDeviceOps<D>::PipeRequest(Self(), URB_FUNCTION_ABORT_PIPE, pipe);
  }
  NTSTATUS ResetPipe(PUSBD_PIPE_INFORMATION pipe) {
    return UsbDeviceOps<D>::PipeRequest(Self(), URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, pipe);
  }

  PIRP AllocateIrp() { return UsbDeviceOps<D>::AllocateIrp(Self()); }
  ULONG IncrementIoCount() { return UsbDeviceOps<D>::IncrementIoCount(Self()); }
  ULONG DecrementIoCount() { return UsbDeviceOps<D>::DecrementIoCount(Self()); }
  ULONG IoCount() { return UsbDeviceOps<D>::IoCount(Self()); }  // requests sent down and not yet completed

  ULONG GetPipeInterval(const USBD_PIPE_INFORMATION* pipe) const {
    return UsbDeviceOps<D>::GetPipeInterval(Self(), pipe);
  }
  ULONG GetTransferDuration(ULONG packetCount, const USBD_PIPE_INFORMATION* pipe) const {
    return UsbDeviceOps<D>::GetTransferDuration(Self(), packetCount, pipe);
  }
  bool IsEndpointIntervalSupported(const USB_ENDPOINT_DESCRIPTOR* endpoint) const {
    return UsbDeviceOps<D>::IsEndpointIntervalSupported(Self(), endpoint);
  }

 protected:
  UsbDeviceCalls() = default;
  ~UsbDeviceCalls() = default;

 private:
  D& Self() { return static_cast<D&>(*this); }
  const D& Self() const { return static_cast<const D&>(*this); }
};
