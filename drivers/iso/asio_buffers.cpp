// The private channel's rings, request queue and render-only worker.
#include "drivers/common/queued_lock_hold.h"
#include "drivers/iso/asio_buffers.h"

#include "drivers/common/client_irp_queue.h"
#include "drivers/common/driver_pool.h"
#include "drivers/common/driver_trace.h"
#include "drivers/iso/thread_ref.h"

namespace drivers::iso {

namespace {

ULONG RequestLength(PIRP irp, bool read) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  return read ? stack->Parameters.Read.Length : stack->Parameters.Write.Length;
}

// At least this many milliseconds of render ring for a render-only channel.
constexpr ULONG kRenderOnlyRingMs = 20;

}  // namespace

CAsioBuffers::~CAsioBuffers() { Free(); }

void CAsioBuffers::Init(PDEVICE_OBJECT functionalDevice) {
  device = functionalDevice;
  captureRing.Init(true);
  renderRing.Init(false);
  InitializeListHead(&queue);
  KeInitializeSpinLock(&queueLock);
  KeInitializeEvent(&workerStop, NotificationEvent, FALSE);
  KeInitializeEvent(&work, SynchronizationEvent, FALSE);
  aborted = 0;
  ownPosition = 0;
  InterlockedExchange(&positionNotStarted, 1);
}

NTSTATUS CAsioBuffers::CreateRings(ULONG captureFrameBytes, ULONG captureFrames, ULONG renderFrameBytes,
                                   ULONG renderFrames, ULONG rateIn, USHORT format) {
  if (captureFrames == 0 && renderFrames == 0) return STATUS_INVALID_PARAMETER;
  rate = rateIn;
  sampleFormat = format;
  const UCHAR idle = IdleByte();
  NTSTATUS status = STATUS_SUCCESS;
  if (captureFrames != 0) status = captureRing.Allocate(captureFrameBytes, captureFrames, idle);
  if (NT_SUCCESS(status) && renderFrames != 0) {
    const ULONG twenty = static_cast<ULONG>((static_cast<ULONGLONG>(rateIn) * kRenderOnlyRingMs + 999) / 1000);
    const ULONG frames = captureFrames != 0 || renderFrames > twenty ? renderFrames : twenty;
    status = renderRing.Allocate(renderFrameBytes, frames, idle);
  }
  if (!NT_SUCCESS(status)) {
    renderRing.Free();
    captureRing.Free();
  }
  return status;
}

NTSTATUS CAsioBuffers::Start() {
  InterlockedExchange(&positionNotStarted, 1);
  aborted = 0;
  ownPosition = 0;
  if (HasCaptureRing()) return STATUS_SUCCESS;
  KeClearEvent(&workerStop);
  return StartReferencedThread(WorkerThread, this, &workerStop, &worker);
}

void CAsioBuffers::StopWorker() {
  KeSetEvent(&workerStop, IO_NO_INCREMENT, FALSE);
  PKTHREAD thread = worker;
  worker = nullptr;
  WaitReferencedThread(thread);
}

void CAsioBuffers::Stop() {
  StopWorker();
  aborted = 0;
  ownPosition = 0;
  InterlockedExchange(&positionNotStarted, 1);
}

void CAsioBuffers::Free() {
  StopWorker();
  renderRing.Free();
  captureRing.Free();
  rate = 0;
  sampleFormat = 0;
}

void CAsioBuffers::WorkerThread(PVOID context) {
  auto* self = static_cast<CAsioBuffers*>(context);
  KeSetPriorityThread(KeGetCurrentThread(), LOW_REALTIME_PRIORITY);
  PVOID objects[2] = {&self->work, &self->workerStop};
  for (;;) {
    const NTSTATUS wait =
        KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
    if (wait != STATUS_WAIT_0) break;
    while (self->CompleteOneWrite()) {
    }
  }
  PsTerminateSystemThread(STATUS_SUCCESS);
}

CAsioBuffers* CAsioBuffers::OwnerOf(PIRP irp) { return static_cast<CAsioBuffers*>(irp->Tail.Overlay.DriverContext[0]); }

void CAsioBuffers::CancelQueued(PDEVICE_OBJECT, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  CAsioBuffers* self = OwnerOf(irp);
  {
    QueuedLockHold guard(&self->queueLock);
    RemoveCancelledIrp(irp);
  }
  CompleteClientIrp(irp, STATUS_CANCELLED);
}

void CAsioBuffers::QueueRequest(PIRP irp) {
  irp->IoStatus.Information = 0;
  irp->Tail.Overlay.DriverContext[0] = this;
  bool queued;
  {
    QueuedLockHold guard(&queueLock);
    queued = QueueClientIrp(&queue, irp, CancelQueued);
  }
  // Cancelled before it could wait: it is pending, so it completes here.
  if (!queued) CompleteClientIrp(irp, STATUS_CANCELLED);
}

void CAsioBuffers::CancelMatching(PFILE_OBJECT file) {
  LIST_ENTRY taken;
  InitializeListHead(&taken);
  {
    QueuedLockHold guard(&queueLock);
    LIST_ENTRY kept;
    InitializeListHead(&kept);
    // Requests being cancelled stay for their cancel routines; the others are taken or kept in order.
    while (PIRP irp = TakeClientIrp(&queue)) {
      const bool match = file == nullptr || IoGetCurrentIrpStackLocation(irp)->FileObject == file;
      InsertTailList(match ? &taken : &kept, &irp->Tail.Overlay.ListEntry);
    }
    // Back at the head from the last kept one on, so the kept requests keep their order.
    while (!IsListEmpty(&kept)) {
      PIRP irp = CONTAINING_RECORD(RemoveTailList(&kept), IRP, Tail.Overlay.ListEntry);
      if (!RequeueClientIrp(&queue, irp, CancelQueued)) InsertTailList(&taken, &irp->Tail.Overlay.ListEntry);
    }
  }
  while (!IsListEmpty(&taken)) {
    PIRP irp = CONTAINING_RECORD(RemoveHeadList(&taken), IRP, Tail.Overlay.ListEntry);
    InitializeListHead(&irp->Tail.Overlay.ListEntry);
    CompleteClientIrp(irp, STATUS_CANCELLED);
  }
}

void CAsioBuffers::CancelAll() { CancelMatching(nullptr); }

void CAsioBuffers::CancelRequestsOf(PFILE_OBJECT file) {
  if (file != nullptr) CancelMatching(file);
}

void CAsioBuffers::Abort() {
  {
    QueuedLockHold guard(&queueLock);
    aborted = 1;
  }
  CancelAll();
}

PUCHAR CAsioBuffers::RequestBuffer(PIRP irp) {
  if (device != nullptr && (device->Flags & DO_BUFFERED_IO) != 0)
    return static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
  if (irp->MdlAddress == nullptr) return nullptr;
  return static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority | gMappingPriorityFlags));
}

bool CAsioBuffers::CompleteOne(bool read) {
  PIRP irp = nullptr;
  bool done = false;
  {
    QueuedLockHold guard(&queueLock);
    irp = TakeClientIrp(&queue);
    if (irp == nullptr) return false;
    AsioRingBuffer& ring = read ? captureRing : renderRing;
    const ULONG length = RequestLength(irp, read);
    PUCHAR data = length == 0 ? nullptr : RequestBuffer(irp);
    if (length != 0 && data == nullptr) {
      irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
      irp->IoStatus.Information = 0;
    } else {
      const ULONG delivered = static_cast<ULONG>(irp->IoStatus.Information);
      const ULONG rest = length - delivered;
      const bool usable = read ? ring.HasBuffer() && ring.IsReady() : ring.HasBuffer();
      if (usable && rest != 0) {
        const ULONG moved = read ? ring.Read(data + delivered, rest, true) : ring.Write(data + delivered, rest, true);
        irp->IoStatus.Information = delivered + moved;
      }
      if (irp->IoStatus.Information == length) {
        irp->IoStatus.Status = STATUS_SUCCESS;
        done = true;
      } else {
        // A WRITE that no longer fits: the render ring is full, so render-only playback may begin.
        if (!read && renderRing.HasBuffer() && !renderRing.IsReady()) renderRing.SetReady();
        if (RequeueClientIrp(&queue, irp, CancelQueued)) return false;
        // Cancelled while it was off the queue: it ends here, its partial data dropped.
        irp->IoStatus.Status = STATUS_CANCELLED;
        irp->IoStatus.Information = 0;
      }
    }
  }
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  if (done && read) CaptureDelivered();
  return done;
}

bool CAsioBuffers::CompleteOneRead() { return CompleteOne(true); }
bool CAsioBuffers::CompleteOneWrite() { return CompleteOne(false); }

void CAsioBuffers::CaptureDelivered() {
  if (PositionNotStarted()) {
    // The time first: a control that sees the position started reads it.
    InterlockedExchange64(&startTime, KeQueryPerformanceCounter(nullptr).QuadPart);
    InterlockedExchange(&positionNotStarted, 0);
  }
  // Duplex playback begins with the first delivered capture data.
  if (renderRing.HasBuffer() && !renderRing.IsReady()) renderRing.SetReady();
}

void CAsioBuffers::DeliverCapture() {
  if (HasCaptureRing()) {
    while (CompleteOneRead()) {
    }
  }
  if (HasRenderRing()) Reconcile();
}

NTSTATUS CAsioBuffers::WriteNow(PIRP irp) {
  irp->IoStatus.Information = 0;
  const ULONG length = RequestLength(irp, false);
  PUCHAR data = length == 0 ? nullptr : RequestBuffer(irp);
  if (length != 0 && data == nullptr) return STATUS_UNSUCCESSFUL;
  // What the ring took: stored, or dropped against a debt. What did not fit is owed as idle bytes in its
  // place, so the client's timing still moves on by its whole request.
  const ULONG taken = renderRing.Write(data, length, false);
  if (taken < length) DriverTrace(TRACE_LEVEL_WARNING, "duplex WRITE took %u of %u bytes", taken, length);
  irp->IoStatus.Information = taken;
  return STATUS_SUCCESS;
}

void CAsioBuffers::Notify() {
  if (HasCaptureRing())
    Reconcile();
  else
    KeSetEvent(&work, IO_NO_INCREMENT, FALSE);
}

bool CAsioBuffers::RenderReady() {
  QueuedLockHold guard(&queueLock);
  return renderRing.HasBuffer() && renderRing.IsReady();
}

// Debts are bounded by their ring's size, so a debt that has grown to a whole ring is one that would have
// exceeded it unbounded.
void CAsioBuffers::Reconcile() {
  KLOCK_QUEUE_HANDLE captureHandle;
  KLOCK_QUEUE_HANDLE renderHandle;
  KeAcquireInStackQueuedSpinLock(captureRing.Lock(), &captureHandle);
  KeAcquireInStackQueuedSpinLock(renderRing.Lock(), &renderHandle);
  const LONG captureDebt = captureRing.Debt();
  const LONG renderDebt = renderRing.Debt();
  const ULONG captureFrame = captureRing.FrameBytes();
  const ULONG renderFrame = renderRing.FrameBytes();
  const bool opposite = (captureDebt < 0 && renderDebt > 0) || (captureDebt > 0 && renderDebt < 0);
  const auto magnitude = [](LONG v) { return v < 0 ? -static_cast<LONGLONG>(v) : static_cast<LONGLONG>(v); };
  if (captureRing.HasBuffer() && renderRing.HasBuffer() && opposite && captureFrame != 0 && renderFrame != 0 &&
      (magnitude(captureDebt) >= captureRing.Size() || magnitude(renderDebt) >= renderRing.Size())) {
    const LONGLONG captureFrames = magnitude(captureDebt) / captureFrame;
    const LONGLONG renderFrames = magnitude(renderDebt) / renderFrame;
    // As the rings bound their own debts: a shortfall within a ring, bytes a write could not store whole.
    const auto bounded = [](LONGLONG v, ULONG size) {
      const LONGLONG limit = size;
      const LONGLONG widest = 0x7FFFFFFF;
      return static_cast<LONG>(v > widest ? widest : (v < -limit ? -limit : v));
    };
    if (renderFrames <= captureFrames) {
      const LONGLONG moved = (renderDebt < 0 ? -renderFrames : renderFrames) * captureFrame;
      captureRing.SetDebtLocked(bounded(captureDebt + moved, captureRing.Size()));
      renderRing.SetDebtLocked(0);
    } else {
      const LONGLONG moved = (captureDebt < 0 ? -captureFrames : captureFrames) * renderFrame;
      renderRing.SetDebtLocked(bounded(renderDebt + moved, renderRing.Size()));
      captureRing.SetDebtLocked(0);
    }
  }
  KeReleaseInStackQueuedSpinLock(&renderHandle);
  KeReleaseInStackQueuedSpinLock(&captureHandle);
}

void CAsioBuffers::DropFrames(ULONG frames) {
  if (frames == 0) return;
  // Bytes worked out in 64 bits; more than a ring's worth is a ring's worth (the rest turns into the
  // ring's bounded debt either way).
  const auto bytes = [frames](const AsioRingBuffer& ring) {
    const ULONGLONG wanted = static_cast<ULONGLONG>(frames) * ring.FrameBytes();
    return static_cast<ULONG>(wanted > ring.Size() ? ring.Size() : wanted);
  };
  if (HasCaptureRing()) captureRing.Read(nullptr, bytes(captureRing), false);
  if (HasRenderRing()) renderRing.Write(nullptr, bytes(renderRing), false);
}

}  // namespace drivers::iso
