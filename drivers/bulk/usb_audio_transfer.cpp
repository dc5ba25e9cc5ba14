// CUSBAudioCL: the streaming transfers and the DRM forwarding record. Runs at up to DISPATCH_LEVEL and
// reads only the pipe the last selection published.
#include "drivers/bulk/usb_audio_device.h"

namespace drivers::bulk {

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

  // Exact lengths only: a short render transfer is an error, not a partial success.
  return SubmitTransfer(pipe, buffer, mdl, length, USBD_TRANSFER_DIRECTION_OUT, callback, callbackContext);
}

}  // namespace drivers::bulk
