/*
 * Keeps each private-channel client's context: allocated from pool, initialized, hung on a file
 * object's FsContext2, and holding at most one parked request with a mapped counter.
 * PendTransferCountIrp maps the request's buffer and parks it with a cancel routine.
 * CompleteTransferCountIrp finishes it with success, and TransferCountCancel finishes it as
 * cancelled. All three change pendingWait and counter only under the client's counterLock, and the
 * side that clears the cancel routine is the one that completes the request.
 */
#include "drivers/bulk/asio_client_context.h"

#include "drivers/bulk/adapter.h"
#include "drivers/common/client_irp_queue.h"
#include "drivers/bulk/driver.h"
#include "drivers/bulk/trace.h"
#include "drivers/common/driver_pool.h"

namespace drivers::bulk {

namespace {

void TransferCountCancel(PDEVICE_OBJECT, PIRP irp) {
  // The cancel spin lock is dropped before counterLock is taken, so the two locks are never held
  // together here.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  AsioClientContext* context = RequestClient(irp);
  auto* adapter = static_cast<CUSBAudioAdapter*>(context->asio);
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&context->counterLock, &lock);
  // Whoever clears the cancel routine first owns the request: here that was the I/O manager.
  if (context->pendingWait == irp) {
    context->pendingWait = nullptr;
    context->counter = nullptr;
  }
  KeReleaseInStackQueuedSpinLock(&lock);
  adapter->CancelRoutineDone();
  CompleteClientIrp(irp, STATUS_CANCELLED);
}

}  // namespace

void InitializeAsioClientContext(AsioClientContext* context) {
  // Zeroing first leaves every field not set below at zero, including pendingWait, which
  // PendTransferCountIrp reads as no request parked.
  RtlZeroMemory(context, sizeof(*context));
  context->captureReadPosition = kUnplacedPosition;
  context->renderWritePosition = kUnplacedPosition;
  context->firstReadFramePosition = -1;
  context->firstReadCaptureEnd = -1;
  InitializeListHead(&context->readQueue);
  InitializeListHead(&context->writeQueue);
  InitializeListHead(&context->clientLink);
  KeInitializeSpinLock(&context->readQueueLock);
  KeInitializeSpinLock(&context->counterLock);
  context->tag = AsioContextTag;
}

void CompleteTransferCountIrp(AsioClientContext* context) {
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&context->counterLock, &lock);
  PIRP irp = context->pendingWait;
  // A request whose cancel routine already runs is the routine's to finish.
  if (irp != nullptr && IoSetCancelRoutine(irp, nullptr) == nullptr && irp->Cancel) irp = nullptr;
  if (irp != nullptr) {
    context->pendingWait = nullptr;
    context->counter = nullptr;
  }
  KeReleaseInStackQueuedSpinLock(&lock);
  if (irp == nullptr) return;
  // The request is completed outside counterLock, with success and no bytes returned.
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

AsioClientContext* CreateAsioClientContext() {
  auto* context =
      static_cast<AsioClientContext*>(ExAllocatePoolWithTag(gPoolType, sizeof(AsioClientContext), kPoolTagDriver));
  // On allocation failure null is returned and nothing is initialized.
  if (context != nullptr) InitializeAsioClientContext(context);
  return context;
}

void DestroyAsioClientContext(AsioClientContext* context) {
  if (context != nullptr) ExFreePoolWithTag(context, kPoolTagDriver);
}

bool AttachAsioClientContext(PFILE_OBJECT fileObject, AsioClientContext* context) {
  // Each file object has at most one context: an occupied FsContext2 is never replaced by another
  // context, and clearing needs one to be present.
  if (context != nullptr && fileObject->FsContext2 == nullptr) {
    fileObject->FsContext2 = context;
    return true;
  }
  if (context == nullptr && fileObject->FsContext2 != nullptr) {
    fileObject->FsContext2 = nullptr;
    return true;
  }
  BlkTrace(TRACE_LEVEL_WARNING, "AttachAsioClientContext: FsContext2 left as it was");
  return false;
}

NTSTATUS PendTransferCountIrp(AsioClientContext* context, PIRP irp) {
  // The counter is mapped from the request's MDL, so a request without one fails at once and is
  // never parked.
  if (irp->MdlAddress == nullptr) return STATUS_INVALID_PARAMETER;
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&context->counterLock, &lock);
  NTSTATUS status = STATUS_PENDING;
  bool cancelled = false;
  // Only one request may be parked per client; a second one gets STATUS_DEVICE_BUSY.
  if (context->pendingWait != nullptr) {
    status = STATUS_DEVICE_BUSY;
  } else {
    auto* counter = static_cast<PULONG>(
        MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority | gMappingPriorityFlags));
    if (counter == nullptr) {
      status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
      // The request is marked pending before the cancel routine is set, so from here on the caller
      // must return STATUS_PENDING.
      IoMarkIrpPending(irp);
      irp->IoStatus.Status = STATUS_PENDING;
      context->pendingWait = irp;
      context->counter = counter;
      SetRequestClient(irp, context);
      IoSetCancelRoutine(irp, TransferCountCancel);
      if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        // Cancelled before it could wait: finished below, still pending for the caller.
        context->pendingWait = nullptr;
        context->counter = nullptr;
        cancelled = true;
      }
    }
  }
  KeReleaseInStackQueuedSpinLock(&lock);
  // As in CompleteTransferCountIrp, the request is completed only after counterLock is released.
  if (cancelled) CompleteClientIrp(irp, STATUS_CANCELLED);
  return status;
}

}  // namespace drivers::bulk
