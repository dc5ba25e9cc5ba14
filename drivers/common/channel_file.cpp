/*
 * Two helpers for IRP hooks: one matches a file object's name to the private channel without
 * regard to case, and one completes a request with a status and zero bytes.
 */
#include "drivers/common/channel_file.h"

#include "include/device_io_control.h"

bool NamesPrivateChannel(PFILE_OBJECT file) {
  if (file == nullptr) return false;
  UNICODE_STRING channel;
  RtlInitUnicodeString(&channel, reinterpret_cast<PCWSTR>(kPrivateChannelFileName));
  return RtlCompareUnicodeString(&file->FileName, &channel, TRUE) == 0;
}

NTSTATUS CompleteWithoutData(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}
