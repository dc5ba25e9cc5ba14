// CUSBAudioAdapter: the private channel's clients as the adapter keeps them, and the emptying of their
// request queues (power changes, removal, cleanup).
#include "drivers/bulk/adapter.h"
#include "drivers/common/client_irp_queue.h"
#include "drivers/bulk/private_channel.h"
#include "drivers/bulk/trace.h"

namespace drivers::bulk {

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
  // Lock order: render ring, client list, a client's read queue.
  KLOCK_QUEUE_HANDLE ringLock;
  KLOCK_QUEUE_HANDLE listLock;
  const bool writes = (flags & kCancelWriteQueue) != 0;
  if (writes) KeAcquireInStackQueuedSpinLock(&renderRingLock, &ringLock);
  KeAcquireInStackQueuedSpinLock(&clientListLock, &listLock);
  // Read under the list's lock, under which the removal clears it.
  const PVOID only = fileObject != nullptr ? fileObject->FsContext2 : nullptr;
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

AsioClientContext* CUSBAudioAdapter::BeginClientDispatch(PFILE_OBJECT file) {
  AsioClientContext* found = nullptr;
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&clientListLock, &lock);
  // Read under the list's lock, under which the removal clears it.
  const PVOID fsContext2 = file->FsContext2;
  for (LIST_ENTRY* link = clientList.Flink; link != &clientList; link = link->Flink) {
    AsioClientContext* client = CONTAINING_RECORD(link, AsioClientContext, clientLink);
    if (client == fsContext2 && client->tag == AsioContextTag) found = client;
  }
  if (found != nullptr && clientDispatches++ == 0) KeClearEvent(&clientsIdle);
  KeReleaseInStackQueuedSpinLock(&lock);
  return found;
}

void CUSBAudioAdapter::EndClientDispatch() {
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&clientListLock, &lock);
  if (clientDispatches > 0 && --clientDispatches == 0) KeSetEvent(&clientsIdle, IO_NO_INCREMENT, FALSE);
  KeReleaseInStackQueuedSpinLock(&lock);
}

bool CUSBAudioAdapter::CompleteDetachedRequests(AsioClientContext* client) {
  LIST_ENTRY taken;
  InitializeListHead(&taken);
  KLOCK_QUEUE_HANDLE ringLock;
  KeAcquireInStackQueuedSpinLock(&renderRingLock, &ringLock);
  TakeAll(&client->writeQueue, &taken);
  bool left = !IsListEmpty(&client->writeQueue);
  KeReleaseInStackQueuedSpinLock(&ringLock);
  KLOCK_QUEUE_HANDLE readLock;
  KeAcquireInStackQueuedSpinLock(&client->readQueueLock, &readLock);
  TakeAll(&client->readQueue, &taken);
  left = left || !IsListEmpty(&client->readQueue);
  KeReleaseInStackQueuedSpinLock(&readLock);
  while (!IsListEmpty(&taken)) {
    PIRP irp = CONTAINING_RECORD(RemoveHeadList(&taken), IRP, Tail.Overlay.ListEntry);
    irp->IoStatus.Status = STATUS_DELETE_PENDING;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }
  CompleteTransferCountIrp(client);
  KLOCK_QUEUE_HANDLE counterLock;
  KeAcquireInStackQueuedSpinLock(&client->counterLock, &counterLock);
  left = left || client->pendingWait != nullptr;
  KeReleaseInStackQueuedSpinLock(&counterLock);
  return left;
}

void CUSBAudioAdapter::DetachAsioClients() {
  // Requests queued now complete; the clients leave the list, so no new dispatch finds one.
  CancelClientIrps(nullptr, kCancelReadQueue | kCancelWriteQueue);
  // A handle closed from here on finds no client; its close clears the record's file (ForgetClosedFile)
  // before the file object goes.
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&clientListLock, &lock);
  while (!IsListEmpty(&clientList)) {
    LIST_ENTRY* link = RemoveHeadList(&clientList);
    InsertTailList(&detachingClients, link);
  }
  KeReleaseInStackQueuedSpinLock(&lock);
  // A dispatch that found its client before finishes first: it may have queued a request since.
  KeWaitForSingleObject(&clientsIdle, Executive, KernelMode, FALSE, nullptr);
  for (;;) {
    // No dispatch holds a client now and none finds one: only this loop takes them off the list.
    KeAcquireInStackQueuedSpinLock(&clientListLock, &lock);
    const bool done = IsListEmpty(&detachingClients);
    AsioClientContext* client =
        done ? nullptr : CONTAINING_RECORD(detachingClients.Flink, AsioClientContext, clientLink);
    KeReleaseInStackQueuedSpinLock(&lock);
    if (done) break;
    // A request whose cancel routine was taken stays for the routine, which uses this record: it is kept
    // until the routine is done.
    while (CompleteDetachedRequests(client)) {
      KeWaitForSingleObject(&clientRequestCancelled, Executive, KernelMode, FALSE, nullptr);
    }
    ReleaseClientReservation(client);
    client->streaming = 0;
    KeAcquireInStackQueuedSpinLock(&clientListLock, &lock);
    RemoveEntryList(&client->clientLink);
    InitializeListHead(&client->clientLink);
    // Later requests on a handle still open find no client: port class answers them for the removed device.
    if (client->file != nullptr) AttachAsioClientContext(client->file, nullptr);
    client->file = nullptr;
    KeReleaseInStackQueuedSpinLock(&lock);
    IUSBAudioAsio* asio = client->asio;
    DestroyAsioClientContext(client);
    asio->Release();
  }
  IsAnyClientStreaming();
}

void CUSBAudioAdapter::ForgetClosedFile(PFILE_OBJECT file) {
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&clientListLock, &lock);
  for (LIST_ENTRY* link = detachingClients.Flink; link != &detachingClients; link = link->Flink) {
    AsioClientContext* client = CONTAINING_RECORD(link, AsioClientContext, clientLink);
    if (client->file != file) continue;
    // Port class closes the handle next: it must not take the record for one of its own.
    AttachAsioClientContext(file, nullptr);
    client->file = nullptr;
  }
  KeReleaseInStackQueuedSpinLock(&lock);
}

}  // namespace drivers::bulk
