// CUSBAudioCL: the streaming transfers and the DRM forwarding record. Runs at up to DISPATCH_LEVEL and
// reads only the pipe the last selection published.
#include "drivers/bulk/driver.h"
#include "drivers/bulk/usb_audio_device.h"

NTSTATUS CUSBAudioCL::SubmitCaptureTransfer(PVOID buffer, ULONG length, UsbTransferCallback callback,
                                            PVOID callbackContext) {
  if (captureInterface == nullptr) return STATUS_INVALID_PARAMETER;
  PUSBD_PIPE_INFORMATION pipe = LoadPipe(captureInterface);
  if (pipe == nullptr) return STATUS_NOT_SUPPORTED;
  return SubmitInTransfer(pipe, buffer, length, callback, callbackContext);
}

NTSTATUS CUSBAudioCL::SubmitRenderTransfer(PVOID buffer, PMDL mdl, ULONG length, UsbTransferCallback callback,
                                           PVOID callbackContext) {
  PUSBD_PIPE_INFORMATION pipe = renderInterface != nullptr ? LoadPipe(renderInterface) : nullptr;
  if (pipe == nullptr) return STATUS_NOT_SUPPORTED;

  auto* context = static_cast<UsbTransferContext*>(ExAllocateFromNPagedLookasideList(TransferContextPool()));
  if (context == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  context->callback = callback;
  context->callbackContext = callbackContext;
  context->owner = this;

  constexpr ULONG kUrbBytes = sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER);
  static_assert(kUrbBytes == 128);
  auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(gPoolType, kUrbBytes, kPoolTagDriver));
  if (urb == nullptr) {
    ExFreeToNPagedLookasideList(TransferContextPool(), context);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(urb, kUrbBytes);
  urb->UrbHeader.Length = kUrbBytes;
  urb->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  urb->UrbBulkOrInterruptTransfer.PipeHandle = pipe->PipeHandle;
  urb->UrbBulkOrInterruptTransfer.TransferFlags = USBD_TRANSFER_DIRECTION_OUT;  // short transfers not allowed
  urb->UrbBulkOrInterruptTransfer.TransferBufferLength = length;
  urb->UrbBulkOrInterruptTransfer.TransferBuffer = buffer;
  urb->UrbBulkOrInterruptTransfer.TransferBufferMDL = mdl;
  urb->UrbBulkOrInterruptTransfer.UrbLink = nullptr;
  context->urb = urb;
  context->pipe = pipe;

  const NTSTATUS status = SendUrbAsync(urb, context);
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(urb, kPoolTagDriver);
    ExFreeToNPagedLookasideList(TransferContextPool(), context);
  }
  return status;
}

NTSTATUS CUSBAudioCL::GetPipeInfo(UCHAR direction, DRMFORWARD* forward) {
  const StreamingInterface* si = GetInterface(direction);
  PUSBD_PIPE_INFORMATION pipe = si != nullptr ? LoadPipe(si) : nullptr;
  if (pipe == nullptr || forward == nullptr) return STATUS_UNSUCCESSFUL;
  forward->Flags = 0;
  forward->DeviceObject = LowerDevice();
  forward->FileObject = nullptr;
  forward->Context = pipe->PipeHandle;
  return STATUS_SUCCESS;
}
