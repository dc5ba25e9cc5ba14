#include "drivers/common/client_irp_queue.h"

namespace {

LIST_ENTRY* LinkOf(PIRP irp) { return &irp->Tail.Overlay.ListEntry; }

bool Arm(PIRP irp, PDRIVER_CANCEL cancel) {
  IoSetCancelRoutine(irp, cancel);
  // Cancelled before the routine was set: the I/O manager found none to call, so it is ours to finish.
  if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) return false;
  return true;
}

}  // namespace

bool QueueClientIrp(LIST_ENTRY* queue, PIRP irp, PDRIVER_CANCEL cancel) {
  IoMarkIrpPending(irp);
  irp->IoStatus.Status = STATUS_PENDING;
  InsertTailList(queue, LinkOf(irp));
  if (Arm(irp, cancel)) return true;
  RemoveEntryList(LinkOf(irp));
  return false;
}

bool RequeueClientIrp(LIST_ENTRY* queue, PIRP irp, PDRIVER_CANCEL cancel) {
  InsertHeadList(queue, LinkOf(irp));
  if (Arm(irp, cancel)) return true;
  RemoveEntryList(LinkOf(irp));
  return false;
}

PIRP TakeClientIrp(LIST_ENTRY* queue) {
  for (LIST_ENTRY* link = queue->Flink; link != queue; link = link->Flink) {
    PIRP irp = CONTAINING_RECORD(link, IRP, Tail.Overlay.ListEntry);
    // The I/O manager marks a request cancelled before it takes the routine: no routine and the mark
    // means the cancel routine runs now and takes the request itself.
    if (IoSetCancelRoutine(irp, nullptr) == nullptr && irp->Cancel) continue;
    RemoveEntryList(link);
    InitializeListHead(link);
    return irp;
  }
  return nullptr;
}

void RemoveCancelledIrp(PIRP irp) {
  RemoveEntryList(LinkOf(irp));
  InitializeListHead(LinkOf(irp));
}

void CompleteClientIrp(PIRP irp, NTSTATUS status) {
  if (!NT_SUCCESS(status)) irp->IoStatus.Information = 0;
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, NT_SUCCESS(status) ? IO_SOUND_INCREMENT : IO_NO_INCREMENT);
}
