// CUSBAudioAdapter: the private channel's clients as the adapter keeps them, and the emptying of their
// request queues (power changes, removal, cleanup).
#include "drivers/bulk/adapter.h"
#include "drivers/bulk/client_irp_queue.h"
#include "drivers/bulk/trace.h"

namespace {

// Moves every IRP of `queue` (linked through Tail.Overlay.ListEntry) to the tail of `taken`; one whose
// cancel routine already runs is left to it.
void TakeAll(LIST_ENTRY* queue, LIST_ENTRY* taken) {
  while (PIRP irp = TakeClientIrp(queue)) InsertTailList(taken, &irp->Tail.Overlay.ListEntry);
}

}  // namespace

STDMETHODIMP_(void) CUSBAudioAdapter::RegisterClient(AsioClientContext* context) {
  if (context == nullptr || context->tag != AsioContextTag) {
    BlkTrace(TRACE_LEVEL_ERROR, "RegisterClient: not a client context");
    return;
  }
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&clientListLock, &lock);
  // A context already on the list stays where it is: linking it twice would corrupt the list.
  if (IsListEmpty(&context->clientLink)) InsertTailList(&clientList, &context->clientLink);
  KeReleaseInStackQueuedSpinLock(&lock);
}

STDMETHODIMP_(void) CUSBAudioAdapter::UnregisterClient(AsioClientContext* context) {
  if (context == nullptr || context->tag != AsioContextTag) {
    BlkTrace(TRACE_LEVEL_ERROR, "UnregisterClient: not a client context");
    return;
  }
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&clientListLock, &lock);
  if (!IsListEmpty(&context->clientLink)) {
    RemoveEntryList(&context->clientLink);
    InitializeListHead(&context->clientLink);
  }
  KeReleaseInStackQueuedSpinLock(&lock);
}

STDMETHODIMP_(void) CUSBAudioAdapter::CancelClientIrps(PFILE_OBJECT fileObject, ULONG flags) {
  LIST_ENTRY taken;
  InitializeListHead(&taken);
  const PVOID only = fileObject != nullptr ? fileObject->FsContext2 : nullptr;
  // Lock order: render ring, client list, a client's read queue.
  KLOCK_QUEUE_HANDLE ringLock;
  KLOCK_QUEUE_HANDLE listLock;
  const bool writes = (flags & kCancelWriteQueue) != 0;
  if (writes) KeAcquireInStackQueuedSpinLock(&renderRingLock, &ringLock);
  KeAcquireInStackQueuedSpinLock(&clientListLock, &listLock);
  for (LIST_ENTRY* link = clientList.Flink; link != &clientList; link = link->Flink) {
    AsioClientContext* client = CONTAINING_RECORD(link, AsioClientContext, clientLink);
    if (fileObject != nullptr && client != only) continue;
    if ((flags & kCancelReadQueue) != 0) {
      KLOCK_QUEUE_HANDLE readLock;
      KeAcquireInStackQueuedSpinLock(&client->readQueueLock, &readLock);
      TakeAll(&client->readQueue, &taken);
      KeReleaseInStackQueuedSpinLock(&readLock);
    }
    if (writes) TakeAll(&client->writeQueue, &taken);
  }
  KeReleaseInStackQueuedSpinLock(&listLock);
  if (writes) KeReleaseInStackQueuedSpinLock(&ringLock);

  while (!IsListEmpty(&taken)) {
    PIRP irp = CONTAINING_RECORD(RemoveHeadList(&taken), IRP, Tail.Overlay.ListEntry);
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }
}
