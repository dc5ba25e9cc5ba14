// CUSBCL's asynchronous path: isochronous transfers from the URB pool (bulk and interrupt ones on the
// same call), on reused IRPs and pooled contexts. Nothing here waits; it runs at up to DISPATCH_LEVEL.
#include "drivers/common/driver_pool.h"
#include "drivers/common/driver_trace.h"
#include "drivers/iso/packet_geometry.h"
#include "drivers/iso/usb_device.h"

namespace drivers::iso {

namespace {

// With the direction bit set, this value is nonzero, so SubmitIsoTransfer leaves every packet
// length at 0. The ASAP bit lets the bus choose the start frame.
constexpr UCHAR kInTransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP;

// Completion tells the two kinds apart by the URB's function code, so each URB is freed the way it
// was allocated: pool for isochronous, tagged pool memory for bulk.
bool IsIsochronousUrb(const URB* urb) { return urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER; }

}  // namespace

UsbTransferContext* CUSBCL::AllocateTransferContext() {
  // Pool entries come back dirty. Zeroing leaves extraBuffer null and headerBytes 0, which
  // FreeTransferContext and the outbound byte count rely on.
  auto* context = static_cast<UsbTransferContext*>(ExAllocateFromNPagedLookasideList(&transferContextPool));
  if (context != nullptr) RtlZeroMemory(context, sizeof(*context));
  return context;
}

void CUSBCL::FreeTransferContext(UsbTransferContext* context) {
  if (context->extraBuffer != nullptr) ExFreePoolWithTag(context->extraBuffer, 0);
  // Cleared before the entry goes back to the pool, so a later user of the entry cannot free the
  // buffer a second time.
  context->extraBuffer = nullptr;
  ExFreeToNPagedLookasideList(&transferContextPool, context);
}

// The entry is not zeroed. FillIsoUrb zeroes only the header and the packets it uses.
PURB CUSBCL::AllocateIsoUrb() { return static_cast<PURB>(ExAllocateFromNPagedLookasideList(&urbPool)); }

void CUSBCL::FreeIsoUrb(PURB urb) { ExFreeToNPagedLookasideList(&urbPool, urb); }

NTSTATUS CUSBCL::SubmitInTransfer(PUSBD_PIPE_INFORMATION pipe, PVOID buffer, ULONG length,
                                  UsbTransferCallback callback, PVOID callbackContext, ULONG startFrame) {
  return SubmitIsoTransfer(pipe, buffer, length, kInTransferFlags, callback, callbackContext, startFrame);
}

NTSTATUS CUSBCL::SubmitIsoTransfer(PUSBD_PIPE_INFORMATION pipe, PVOID buffer, ULONG length, UCHAR flags,
                                   UsbTransferCallback callback, PVOID callbackContext, ULONG startFrame) {
  if (pipe == nullptr) return STATUS_INVALID_PARAMETER;
  // The pipe type, not the flags, picks the URB kind. Bulk and interrupt pipes get a freshly
  // allocated bulk URB instead of a pool entry.
  const bool isochronous = pipe->PipeType == UsbdPipeTypeIsochronous;
  ULONG packets = 0;
  if (isochronous) {
    // A pipe without a packet size, or more packets than a pool entry holds, is refused before the pool
    // is touched; at high speed a transfer covers whole frames.
    const NTSTATUS counted = CountIsoPackets(length, pipe->MaximumPacketSize, highSpeed, pipe->Interval, &packets);
    if (!NT_SUCCESS(counted)) return counted;
  }

  // Taken only after the packet count passed, so a refused length never touches either pool.
  UsbTransferContext* context = AllocateTransferContext();
  if (context == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  context->callback = callback;
  context->callbackContext = callbackContext;
  context->owner = this;
  context->pipe = pipe;

  PURB urb = nullptr;
  if (isochronous) {
    urb = AllocateIsoUrb();
    if (urb == nullptr) {
      FreeTransferContext(context);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    FillIsoUrb(urb, packets, pipe, flags, buffer, nullptr, length, startFrame);
    _URB_ISOCH_TRANSFER& iso = urb->UrbIsochronousTransfer;
    ULONG left = length;
    for (ULONG i = 0; i < packets; ++i) {
      // Each packet starts at a whole multiple of the packet size. Example with size 192, length
      // 500 and three packets: offsets 0, 192 and 384, sizes 192, 192 and 116. Any further packets
      // would get size 0.
      iso.IsoPacket[i].Offset = i * pipe->MaximumPacketSize;
      const ULONG size = left < pipe->MaximumPacketSize ? left : pipe->MaximumPacketSize;
      // Inbound transfers pass nonzero flags and leave each length at 0 for the bus to report.
      // Outbound transfers send the computed size.
      iso.IsoPacket[i].Length = flags != 0 ? 0 : size;
      // size never exceeds left, so left cannot wrap.
      left -= size;
    }
  } else {
    urb = static_cast<PURB>(
        ExAllocatePoolWithTag(gPoolType, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), kPoolTagDriver));
    if (urb == nullptr) {
      FreeTransferContext(context);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER));
    urb->UrbHeader.Length = sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER);
    urb->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    urb->UrbBulkOrInterruptTransfer.PipeHandle = pipe->PipeHandle;
    // Short transfers are allowed, so a read that returns fewer bytes than asked still completes
    // successfully.
    urb->UrbBulkOrInterruptTransfer.TransferFlags = flags | USBD_SHORT_TRANSFER_OK;
    urb->UrbBulkOrInterruptTransfer.TransferBufferLength = length;
    urb->UrbBulkOrInterruptTransfer.TransferBuffer = buffer;
  }
  context->urb = urb;

  // On success, TransferCompletion owns the URB and the context and frees both. Only a failed send
  // gives them back here.
  const NTSTATUS status = SendUrbAsync(urb, context);
  if (!NT_SUCCESS(status)) {
    if (isochronous)
      FreeIsoUrb(urb);
    else
      ExFreePoolWithTag(urb, kPoolTagDriver);
    FreeTransferContext(context);
  }
  return status;
}

void FillIsoUrb(PURB urb, ULONG packets, PUSBD_PIPE_INFORMATION pipe, ULONG flags, PVOID buffer, PMDL mdl,
                ULONG length, ULONG startFrame) {
  // Only IsoUrbLength(packets) bytes are cleared: for 64 packets, 152 + 12 × 64 = 920, the whole
  // pool entry.
  RtlZeroMemory(urb, IsoUrbLength(packets));
  _URB_ISOCH_TRANSFER& iso = urb->UrbIsochronousTransfer;
  // The largest length, 920, fits in the USHORT field.
  iso.Hdr.Length = static_cast<USHORT>(IsoUrbLength(packets));
  iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
  iso.PipeHandle = pipe->PipeHandle;
  iso.TransferFlags = flags;
  iso.TransferBuffer = buffer;
  iso.TransferBufferMDL = mdl;
  iso.TransferBufferLength = length;
  iso.StartFrame = startFrame;
  iso.NumberOfPackets = packets;
}

ULONG CUSBCL::PackInboundPackets(PURB urb) {
  _URB_ISOCH_TRANSFER& iso = urb->UrbIsochronousTransfer;
  // Inbound packets land at their fixed offsets. Packing moves them together, and the count it
  // returns is the byte count reported to the callback.
  return drivers::iso::PackInboundPackets(static_cast<PUCHAR>(iso.TransferBuffer), iso.TransferBufferLength, iso.IsoPacket,
                              iso.NumberOfPackets);
}

NTSTATUS CUSBCL::TransferCompletion(PDEVICE_OBJECT, PIRP irp, PVOID rawContext) {
  auto* context = static_cast<UsbTransferContext*>(rawContext);
  // Without a context, URB or owner there is nothing to free or report. The IRP is still kept from
  // further completion.
  if (context == nullptr || context->urb == nullptr || context->owner == nullptr)
    return STATUS_MORE_PROCESSING_REQUIRED;
  CUSBCL* owner = context->owner;
  PURB urb = context->urb;
  const bool isochronous = IsIsochronousUrb(urb);
  const NTSTATUS irpStatus = irp->IoStatus.Status;
  ULONG bytes = 0;
  ULONG startFrame = 0;
  // Bytes and start frame are reported only on success. A failed transfer reports 0 for both.
  if (NT_SUCCESS(irpStatus)) {
    if (!isochronous)
      bytes = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    else if ((urb->UrbIsochronousTransfer.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0)
      bytes = PackInboundPackets(urb);
    else
      bytes = urb->UrbIsochronousTransfer.TransferBufferLength - context->headerBytes;
    if (isochronous) startFrame = urb->UrbIsochronousTransfer.StartFrame;
  }

  // Runs while the URB is still alive. Its result, not the IRP's status, is the status the
  // callback receives.
  const NTSTATUS status = owner->OnTransferComplete(irpStatus, urb, context);
  // The duration is read from the packet count before the URB is freed below.
  const ULONG duration =
      isochronous ? owner->GetTransferDuration(urb->UrbIsochronousTransfer.NumberOfPackets, context->pipe)
                  : 0;
  if (isochronous)
    owner->FreeIsoUrb(urb);
  else
    ExFreePoolWithTag(urb, kPoolTagDriver);
  context->urb = nullptr;
  if (context->callback != nullptr)
    context->callback(status, bytes, startFrame, context->callbackContext, duration);
  owner->FreeTransferContext(context);
  // The IRP goes back to the reuse pool. Returning STATUS_MORE_PROCESSING_REQUIRED stops the I/O
  // manager from completing it further.
  owner->ReleaseIrp(irp);
  // Last touch of the owner: its teardown may proceed once the count reaches zero.
  owner->DecrementIoCount();
  return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace drivers::iso
