// CUSBAudioAdapter: who may use each direction. A Windows stream takes the direction it plays or records;
// an ASIO client takes the directions it reserves, a DSD client both at once and exclusively. Each
// direction has at most one user, so the two sides never stream into one direction together.
#include "drivers/bulk/adapter.h"
#include "drivers/bulk/trace.h"

namespace drivers::bulk {

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::AcquireStreams(ULONG capture, ULONG render, ULONG exclusiveUse) {
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&reservationLock, &lock);
  NTSTATUS status = STATUS_SUCCESS;
  if (exclusive != 0)
    status = STATUS_DEVICE_BUSY;
  else if (exclusiveUse != 0 && (captureUsers != 0 || renderUsers != 0))
    status = STATUS_DEVICE_BUSY;
  else if ((capture != 0 && captureUsers != 0) || (render != 0 && renderUsers != 0))
    status = STATUS_DEVICE_BUSY;
  if (NT_SUCCESS(status)) {
    if (capture != 0) ++captureUsers;
    if (render != 0) ++renderUsers;
    exclusive = exclusiveUse != 0 ? 1 : 0;
  }
  KeReleaseInStackQueuedSpinLock(&lock);
  if (!NT_SUCCESS(status))
    BlkTrace(TRACE_LEVEL_INFORMATION, "AcquireStreams(%u, %u, %u): busy", capture, render, exclusiveUse);
  return status;
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::ReleaseStreams(ULONG capture, ULONG render) {
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&reservationLock, &lock);
  const bool captureUnheld = capture != 0 && captureUsers == 0;
  const bool renderUnheld = render != 0 && renderUsers == 0;
  if (capture != 0 && captureUsers != 0) --captureUsers;
  if (render != 0 && renderUsers != 0) --renderUsers;
  const bool stillUsed = exclusive != 0 && (captureUsers != 0 || renderUsers != 0);
  exclusive = 0;
  KeReleaseInStackQueuedSpinLock(&lock);
  if (captureUnheld || renderUnheld)
    BlkTrace(TRACE_LEVEL_WARNING, "ReleaseStreams(%u, %u): a direction was not reserved", capture, render);
  if (stillUsed)
    BlkTrace(TRACE_LEVEL_WARNING, "ReleaseStreams: exclusive use ends with a direction still held");
  return STATUS_SUCCESS;
}

}  // namespace drivers::bulk
