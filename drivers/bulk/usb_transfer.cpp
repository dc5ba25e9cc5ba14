// CUSBCL's asynchronous path: bulk and interrupt transfers on reused IRPs and pooled contexts. Nothing
// here waits; it runs at up to DISPATCH_LEVEL, from the engine's DPCs and from completion callbacks.
#include "drivers/bulk/driver.h"
#include "drivers/bulk/trace.h"
#include "drivers/bulk/usb_device.h"
#include "drivers/common/usb_device_ops.h"

namespace drivers::bulk {

namespace {

// In plus "start as soon as possible": the flags inbound streaming has always sent, which the bus
// ignores for bulk pipes.
constexpr UCHAR kInTransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP;

}  // namespace

NTSTATUS CUSBCL::SubmitInTransfer(PUSBD_PIPE_INFORMATION pipe, PVOID buffer, ULONG length,
                                  UsbTransferCallback callback, PVOID callbackContext) {
  return SubmitBulkTransfer(pipe, buffer, length, kInTransferFlags, callback, callbackContext);
}

NTSTATUS CUSBCL::SubmitBulkTransfer(PUSBD_PIPE_INFORMATION pipe, PVOID buffer, ULONG length,
                                    UCHAR directionFlags, UsbTransferCallback callback,
                                    PVOID callbackContext) {
  // Only bulk and interrupt pipes take this URB; anything else would reach the bus as a malformed request.
  if (pipe == nullptr || (pipe->PipeType != UsbdPipeTypeBulk && pipe->PipeType != UsbdPipeTypeInterrupt))
    return STATUS_INVALID_PARAMETER;
  return SubmitTransfer(pipe, buffer, nullptr, length, directionFlags | USBD_SHORT_TRANSFER_OK, callback,
                        callbackContext);
}

NTSTATUS CUSBCL::SubmitTransfer(PUSBD_PIPE_INFORMATION pipe, PVOID buffer, PMDL mdl, ULONG length,
                                ULONG transferFlags, UsbTransferCallback callback, PVOID callbackContext) {
  auto* context = static_cast<UsbTransferContext*>(ExAllocateFromNPagedLookasideList(&transferContextPool));
  if (context == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  context->callback = callback;
  context->callbackContext = callbackContext;
  context->owner = this;
  context->pipe = pipe;

  auto* urb = static_cast<PURB>(
      ExAllocatePoolWithTag(gPoolType, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), kPoolTagDriver));
  if (urb == nullptr) {
    ExFreeToNPagedLookasideList(&transferContextPool, context);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER));
  urb->UrbHeader.Length = sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER);
  urb->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  urb->UrbBulkOrInterruptTransfer.PipeHandle = pipe->PipeHandle;
  urb->UrbBulkOrInterruptTransfer.TransferFlags = transferFlags;
  urb->UrbBulkOrInterruptTransfer.TransferBufferLength = length;
  urb->UrbBulkOrInterruptTransfer.TransferBuffer = buffer;
  urb->UrbBulkOrInterruptTransfer.TransferBufferMDL = mdl;
  urb->UrbBulkOrInterruptTransfer.UrbLink = nullptr;
  context->urb = urb;

  const NTSTATUS status = SendUrbAsync(urb, context);
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(urb, kPoolTagDriver);
    ExFreeToNPagedLookasideList(&transferContextPool, context);
  }
  return status;
}


NTSTATUS CUSBCL::TransferCompletion(PDEVICE_OBJECT, PIRP irp, PVOID rawContext) {
  auto* context = static_cast<UsbTransferContext*>(rawContext);
  if (context == nullptr || context->urb == nullptr || context->owner == nullptr)
    return STATUS_MORE_PROCESSING_REQUIRED;
  CUSBCL* owner = context->owner;
  PURB urb = context->urb;
  const NTSTATUS status = irp->IoStatus.Status;
  const ULONG bytes = NT_SUCCESS(status) ? urb->UrbBulkOrInterruptTransfer.TransferBufferLength : 0;

  owner->OnTransferComplete(status, urb, context);
  ExFreePoolWithTag(urb, kPoolTagDriver);
  context->urb = nullptr;
  if (context->callback != nullptr) context->callback(status, bytes, context->callbackContext, 0);
  ExFreeToNPagedLookasideList(&owner->transferContextPool, context);

  UsbDeviceOps<CUSBCL>::ReleaseIrp(*owner, irp);

  // Last touch of the owner: its teardown may proceed once the count reaches zero.
  owner->DecrementIoCount();
  return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace drivers::bulk
