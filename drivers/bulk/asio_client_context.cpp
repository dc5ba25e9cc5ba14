#include "drivers/bulk/asio_client_context.h"

void InitializeAsioClientContext(AsioClientContext* context) {
  RtlZeroMemory(context, sizeof(*context));
  context->captureReadPosition = kUnplacedPosition;
  context->renderWritePosition = kUnplacedPosition;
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
  context->pendingWait = nullptr;
  context->counter = nullptr;
  KeReleaseInStackQueuedSpinLock(&lock);
  if (irp == nullptr) return;
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}
