// The streaming engine's state: set up with the adapter, torn down with it, and the helpers both transfer
// loops share.
#include "drivers/bulk/engine.h"

#include "drivers/bulk/adapter.h"
#include "drivers/bulk/trace.h"

namespace drivers::bulk {

ULONG gWdmMarginFrames = kInitialWdmMarginFrames;

namespace {

// Enough for every transfer in flight of both directions with no pool trip in steady state.
constexpr USHORT kTransferContextDepth = kCaptureSlotLimit + kRenderSlotLimit;
constexpr USHORT kRecordDepth = 16;

}  // namespace

// Every capture buffer starts on the free list with no stamp or length.
StreamEngine::StreamEngine(CUSBAudioAdapter* owner) : adapter(owner) {
  KeInitializeSpinLock(&captureListLock);
  InitializeListHead(&captureFreeList);
  InitializeListHead(&captureDoneList);
  for (CaptureTransferBuffer& buffer : captureBuffers) {
    buffer.frameStamp = 0;
    buffer.length = 0;
    InsertTailList(&captureFreeList, &buffer.link);
  }
  captureFrameCount = 0;

  ExInitializeNPagedLookasideList(&transferContextPool, nullptr, nullptr, POOL_NX_ALLOCATION,
                                  sizeof(StreamTransferContext), kPoolTagDriver, kTransferContextDepth);
  InitializeListHead(&captureContextList);
  KeInitializeSpinLock(&captureContextLock);
  InitializeListHead(&renderContextList);
  KeInitializeSpinLock(&renderContextLock);
  captureContexts = 0;
  renderContexts = 0;
  InitializeListHead(&renderDoneList);
  KeInitializeSpinLock(&renderDoneLock);

  // All capture slots start free, while render starts with none, so the render loop cannot submit
  // until slots are given back to it.
  KeInitializeSemaphore(&captureSlots, kCaptureSlotLimit, kCaptureSlotLimit);
  KeInitializeSemaphore(&renderSlots, 0, kRenderSlotLimit);
  // Both stop events start signalled, so a transfer loop entered before any start sees the stop
  // state.
  KeInitializeEvent(&captureStop, NotificationEvent, TRUE);
  KeInitializeEvent(&renderStop, NotificationEvent, TRUE);
  KeInitializeEvent(&captureReset, NotificationEvent, FALSE);
  KeInitializeEvent(&renderReset, NotificationEvent, FALSE);
  KeInitializeEvent(&captureRun, NotificationEvent, FALSE);
  KeInitializeEvent(&renderRun, NotificationEvent, FALSE);
  // The idle events start signalled to match the in-flight counts of zero.
  KeInitializeEvent(&captureIdle, NotificationEvent, TRUE);
  KeInitializeEvent(&renderIdle, NotificationEvent, TRUE);
  captureInFlight = 0;
  renderInFlight = 0;
  KeInitializeSpinLock(&captureInFlightLock);
  KeInitializeSpinLock(&renderInFlightLock);
  deviceGone = 0;

  KeInitializeTimerEx(&renderTimer, NotificationTimer);
  // The timer DPC and the kick DPC both run RenderDpc on the adapter.
  KeInitializeDpc(&renderTimerDpc, RenderDpc, owner);
  KeInitializeDpc(&renderKickDpc, RenderDpc, owner);
  renderDpcActive = 0;
  KeInitializeDpc(&captureDpc, CaptureDpc, owner);
  KeInitializeSpinLock(&captureDeliveryLock);
  KeInitializeDpc(&renderResubmitDpc, RenderResubmitDpc, owner);

  InitializeListHead(&renderRecords);
  KeInitializeSpinLock(&renderRecordLock);
  InitializeListHead(&captureRecords);
  KeInitializeSpinLock(&captureRecordLock);
  ExInitializeNPagedLookasideList(&recordPool, nullptr, nullptr, POOL_NX_ALLOCATION,
                                  sizeof(WaveRtBufferRecord), kPoolTagDriver, kRecordDepth);
  windowsWriteFrame = 0;
  captureStartTime = 0;
  renderStartTime = 0;
  RtlZeroMemory(&statistics, sizeof(statistics));
}

// The adapter stopped the threads before its members go: only what they left queued remains.
StreamEngine::~StreamEngine() {
  // The timer is cancelled and every DPC dequeued, then the flush waits for any already running.
  // Together these keep DPC code away from the lists and pools freed below.
  KeCancelTimer(&renderTimer);
  KeRemoveQueueDpc(&renderTimerDpc);
  KeRemoveQueueDpc(&renderKickDpc);
  KeRemoveQueueDpc(&captureDpc);
  KeRemoveQueueDpc(&renderResubmitDpc);
  KeFlushQueuedDpcs();
  // Records go back to the record pool before that pool is deleted at the end.
  ReturnRecords(*this, &captureRecords, &captureRecordLock);
  ReturnRecords(*this, &renderRecords, &renderRecordLock);
  // Transfer contexts still on any of the three lists are freed into the lookaside list before it
  // is deleted.
  for (LIST_ENTRY* list : {&captureContextList, &renderContextList, &renderDoneList})
    while (!IsListEmpty(list))
      ExFreeToNPagedLookasideList(&transferContextPool,
                                  CONTAINING_RECORD(RemoveHeadList(list), StreamTransferContext, link));
  ExDeleteNPagedLookasideList(&transferContextPool);
  ExDeleteNPagedLookasideList(&recordPool);
}

bool IsDeviceLossStatus(NTSTATUS status) {
  return status == STATUS_NO_SUCH_DEVICE || status == STATUS_DEVICE_NOT_CONNECTED ||
         status == STATUS_DELETE_PENDING;
}

// The flag is written before the stop events are set, so a loop woken by stop can already read it.
void MarkDeviceGone(StreamEngine& engine) {
  WriteFlag<UCHAR>(engine.deviceGone, 1);
  KeSetEvent(&engine.renderStop, IO_NO_INCREMENT, FALSE);
  KeSetEvent(&engine.captureStop, IO_NO_INCREMENT, FALSE);
}

RenderRingLayout RenderLayout(CUSBAudioAdapter* adapter) {
  // A packet size of 0 is used when there is no USB device.
  const ULONG packet = adapter->usbDevice != nullptr ? adapter->usbDevice->GetBulkMaxPacketSize() : 0;
  return RenderRingLayout::Make(adapter->capacity, packet, adapter->GetFrameBytes(kDirectionRender));
}

RenderRingLayout CaptureLayout(CUSBAudioAdapter* adapter) {
  const ULONG packet = adapter->usbDevice != nullptr ? adapter->usbDevice->GetBulkMaxPacketSize() : 0;
  // Only the framing matters here: any whole number of packets.
  return RenderRingLayout::Make(packet, packet, adapter->GetFrameBytes(kDirectionCapture));
}

PUSBD_PIPE_INFORMATION PipeOf(CUSBAudioAdapter* adapter, UCHAR direction) {
  const StreamingInterface* si =
      adapter->usbDevice != nullptr ? adapter->usbDevice->GetInterface(direction) : nullptr;
  // This is null when there is no USB device or it has no streaming interface for this direction.
  return si != nullptr ? LoadPipe(si) : nullptr;
}

// A direction with no pipe is skipped. A reset or abort that reports device loss stops both
// directions through MarkDeviceGone.
void PipeRequest(CUSBAudioAdapter* adapter, UCHAR direction, bool reset) {
  PUSBD_PIPE_INFORMATION pipe = PipeOf(adapter, direction);
  if (pipe == nullptr) return;
  const NTSTATUS status = reset ? adapter->usbDevice->ResetPipe(pipe) : adapter->usbDevice->AbortPipe(pipe);
  if (IsDeviceLossStatus(status)) MarkDeviceGone(adapter->engine);
}

// Streaming is refused while a power-down is pending or the device is in any state other than D0.
bool MayNotStream(CUSBAudioAdapter* adapter) {
  return ReadFlag(adapter->powerDownPending) != 0 || ReadFlag(adapter->devicePowerState) != kPowerD0;
}

void ReturnRecords(StreamEngine& engine, LIST_ENTRY* records, PKSPIN_LOCK lock) {
  KLOCK_QUEUE_HANDLE handle;
  KeAcquireInStackQueuedSpinLock(lock, &handle);
  while (!IsListEmpty(records))
    ExFreeToNPagedLookasideList(&engine.recordPool,
                                CONTAINING_RECORD(RemoveHeadList(records), WaveRtBufferRecord, link));
  KeReleaseInStackQueuedSpinLock(&handle);
}

bool ListHasEntries(LIST_ENTRY* list, PKSPIN_LOCK lock) {
  KLOCK_QUEUE_HANDLE handle;
  KeAcquireInStackQueuedSpinLock(lock, &handle);
  const bool entries = !IsListEmpty(list);
  KeReleaseInStackQueuedSpinLock(&handle);
  return entries;
}

// ReleaseWaveMiniport is called whether or not a miniport was returned.
void CheckWaveRtNotifications(CUSBAudioAdapter* adapter, UCHAR direction) {
  KLOCK_QUEUE_HANDLE miniportLock;
  if (IUSBWaveRTMiniport* miniport = adapter->AcquireWaveMiniport(&miniportLock))
    miniport->CheckNotifications(direction);
  adapter->ReleaseWaveMiniport(&miniportLock);
}

// Nonzero direction means capture. Each pass takes a slot, then waits on stop, reset or run. With
// WaitAny, stop and reset come before run in the array, so they win when signalled together. Any
// wake other than run gives the slot back and returns the wait status, so the caller can tell stop
// (STATUS_WAIT_0) from reset (STATUS_WAIT_0 + 1). For example, with all capture slots free, the
// loop launches one transfer per slot and then blocks until a completion returns one.
NTSTATUS KeepTransfersInFlight(CUSBAudioAdapter* adapter, UCHAR direction) {
  StreamEngine& engine = adapter->engine;
  PKSEMAPHORE slots = direction ? &engine.captureSlots : &engine.renderSlots;
  PVOID events[] = {direction ? &engine.captureStop : &engine.renderStop,
                    direction ? &engine.captureReset : &engine.renderReset,
                    direction ? &engine.captureRun : &engine.renderRun};
  for (;;) {
    WaitFor(slots);
    const NTSTATUS woke =
        KeWaitForMultipleObjects(3, events, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
    if (woke != STATUS_WAIT_0 + 2) {
      GiveSlotBack(slots);
      return woke;
    }
    // Run stays signalled: the loop takes slots until every one is with a transfer in flight.
    AddInFlight(engine, direction);
    if (direction)
      RunCaptureTransfers(adapter, nullptr);
    else
      RunRenderTransfers(adapter, nullptr);
  }
}

void AddInFlight(StreamEngine& engine, UCHAR direction) {
  PKSPIN_LOCK lock = direction ? &engine.captureInFlightLock : &engine.renderInFlightLock;
  LONG& count = direction ? engine.captureInFlight : engine.renderInFlight;
  KLOCK_QUEUE_HANDLE handle;
  KeAcquireInStackQueuedSpinLock(lock, &handle);
  // Only the step from 0 to 1 clears idle.
  if (++count == 1) KeClearEvent(direction ? &engine.captureIdle : &engine.renderIdle);
  KeReleaseInStackQueuedSpinLock(&handle);
}

void DropInFlight(StreamEngine& engine, UCHAR direction) {
  PKSPIN_LOCK lock = direction ? &engine.captureInFlightLock : &engine.renderInFlightLock;
  LONG& count = direction ? engine.captureInFlight : engine.renderInFlight;
  KLOCK_QUEUE_HANDLE handle;
  KeAcquireInStackQueuedSpinLock(lock, &handle);
  // A drop at zero is ignored, so the count never goes negative. Idle is set only when the last
  // transfer in flight finishes.
  if (count > 0 && --count == 0)
    KeSetEvent(direction ? &engine.captureIdle : &engine.renderIdle, IO_NO_INCREMENT, FALSE);
  KeReleaseInStackQueuedSpinLock(&handle);
}

}  // namespace drivers::bulk
