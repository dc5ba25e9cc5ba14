// The capture direction: the thread that keeps capture transfers in flight, their completion, and the
// capture DPC that hands each completed transfer to Windows capture.
#include "drivers/bulk/adapter.h"
#include "drivers/bulk/engine.h"
#include "drivers/bulk/render_ring.h"
#include "drivers/bulk/trace.h"

namespace drivers::bulk {

namespace {

CaptureTransferBuffer* BufferOf(PVOID data) {
  return reinterpret_cast<CaptureTransferBuffer*>(static_cast<PUCHAR>(data) -
                                                  offsetof(CaptureTransferBuffer, data));
}

// Every client with a mapped transfer counter learns of one more completed capture transfer.
void TickClientCounters(CUSBAudioAdapter* adapter) {
  KLOCK_QUEUE_HANDLE listLock;
  KeAcquireInStackQueuedSpinLock(&adapter->clientListLock, &listLock);
  for (LIST_ENTRY* link = adapter->clientList.Flink; link != &adapter->clientList; link = link->Flink) {
    AsioClientContext* client = CONTAINING_RECORD(link, AsioClientContext, clientLink);
    KLOCK_QUEUE_HANDLE counterLock;
    KeAcquireInStackQueuedSpinLock(&client->counterLock, &counterLock);
    if (client->counter != nullptr) InterlockedIncrement(reinterpret_cast<LONG volatile*>(client->counter));
    KeReleaseInStackQueuedSpinLock(&counterLock);
  }
  KeReleaseInStackQueuedSpinLock(&listLock);
}

// The capture stream's start is stamped when its streaming setting's request returns, which on a loaded
// machine can come a scheduling delay after the device began. A device sends no frame before capturing it:
// a transfer that completes the stream's first `total` frames shows it began at least that long before now.
// The first tenth of a second of transfers tightens the stamp so (a late thread, a transfer that waited,
// only loosen a bound, never move it early); later ones would add the drift between the device's clock and
// the host's.
void BoundCaptureStart(CUSBAudioAdapter* adapter, ULONGLONG before, ULONG frames) {
  constexpr ULONG kBoundingDivisor = 10;
  constexpr ULONGLONG kInterruptTimePerSecond = 10'000'000;
  const ULONG rate = adapter->captureActual.sampleRate;
  if (rate == 0 || frames == 0 || before >= rate / kBoundingDivisor) return;
  const LONG64 bound = static_cast<LONG64>(KeQueryInterruptTime()) -
                       static_cast<LONG64>((before + frames) * kInterruptTimePerSecond / rate);
  LONG64 stamp = InterlockedCompareExchange64(&adapter->engine.captureStartTime, 0, 0);
  while (stamp != 0 && bound < stamp) {
    const LONG64 seen = InterlockedCompareExchange64(&adapter->engine.captureStartTime, bound, stamp);
    if (seen == stamp) break;
    stamp = seen;
  }
}

}  // namespace

void CaptureThread(PVOID context) {
  auto* adapter = static_cast<CUSBAudioAdapter*>(context);
  StreamEngine& engine = adapter->engine;
  for (;;) {
    KeClearEvent(&engine.captureReset);
    const NTSTATUS woke = KeepTransfersInFlight(adapter, kDirectionCapture);
    if (woke == STATUS_WAIT_0) {
      WaitFor(&engine.captureIdle);
      if (!ReadFlag(engine.deviceGone) && !ReadFlag(adapter->removed))
        PipeRequest(adapter, kDirectionCapture, true);
      StopDeviceStream(adapter, kDirectionCapture);
      KeClearEvent(&engine.captureReset);
      break;
    }

    // A capture reset takes the render pipe down too.
    PipeRequest(adapter, kDirectionRender, false);
    PipeRequest(adapter, kDirectionCapture, false);
    WaitFor(&engine.captureIdle);
    if (ReadFlag(engine.deviceGone) || ReadFlag(adapter->removed)) {
      // Nothing is sent to a device that is gone or removed: both directions end rather than retry.
      KeSetEvent(&engine.renderStop, IO_NO_INCREMENT, FALSE);
      KeSetEvent(&engine.captureStop, IO_NO_INCREMENT, FALSE);
    } else if (MayNotStream(adapter)) {
      KeClearEvent(&engine.captureRun);
    } else {
      PipeRequest(adapter, kDirectionCapture, true);
      InterlockedIncrement64(&engine.statistics.captureResets);
    }
  }
  ReturnContexts(engine, kDirectionCapture);
  const EngineStatistics& s = engine.statistics;
  BlkTrace(TRACE_LEVEL_INFORMATION,
           "engine capture: %lld transfers, %lld bytes, %lld failed, %lld pipe resets, %lld frames overwritten "
           "undelivered",
           static_cast<long long>(s.captureTransfers), static_cast<long long>(s.captureBytes),
           static_cast<long long>(s.captureFailures), static_cast<long long>(s.captureResets),
           static_cast<long long>(s.captureOverwrittenFrames));
  PsTerminateSystemThread(STATUS_SUCCESS);
}

void RunCaptureTransfers(CUSBAudioAdapter* adapter, StreamTransferContext* context) {
  StreamEngine& engine = adapter->engine;
  CaptureTransferBuffer* buffer = nullptr;

  if (Signalled(&engine.captureStop) || Signalled(&engine.captureReset)) {
    // nothing is submitted
  } else if (ReadFlag(engine.deviceGone) || ReadFlag(adapter->removed) || MayNotStream(adapter)) {
    // The loop notices through the reset event and stops or idles the direction.
    KeSetEvent(&engine.captureReset, IO_NO_INCREMENT, FALSE);
  } else {
    if (context == nullptr) {
      KLOCK_QUEUE_HANDLE lock;
      KeAcquireInStackQueuedSpinLock(&engine.captureContextLock, &lock);
      if (!IsListEmpty(&engine.captureContextList))
        context = CONTAINING_RECORD(RemoveHeadList(&engine.captureContextList), StreamTransferContext, link);
      KeReleaseInStackQueuedSpinLock(&lock);
    }
    if (context != nullptr) {
      KLOCK_QUEUE_HANDLE lock;
      KeAcquireInStackQueuedSpinLock(&engine.captureListLock, &lock);
      // Without a free buffer the oldest completed one not yet delivered is reused: its audio is lost.
      LIST_ENTRY* list =
          !IsListEmpty(&engine.captureFreeList) ? &engine.captureFreeList : &engine.captureDoneList;
      if (!IsListEmpty(list)) buffer = CONTAINING_RECORD(RemoveHeadList(list), CaptureTransferBuffer, link);
      KeReleaseInStackQueuedSpinLock(&lock);
      // Counted, so that whoever checks the captured data can tell this loss from wrong data.
      if (buffer != nullptr && list == &engine.captureDoneList)
        InterlockedAdd64(&engine.statistics.captureOverwrittenFrames,
                         CaptureLayout(adapter).FramesInBytes(buffer->length));
    }
    if (buffer != nullptr) {
      const ULONG length = adapter->captureTransferBytes < kCaptureBufferBytes ? adapter->captureTransferBytes
                                                                               : kCaptureBufferBytes;
      context->data = buffer->data;
      context->mdl = nullptr;
      context->length = length;
      context->adapter = adapter;
      const NTSTATUS status =
          adapter->usbDevice->SubmitCaptureTransfer(buffer->data, length, CaptureCompletion, context);
      if (NT_SUCCESS(status)) return;  // the unit and the in-flight count stay with the transfer
      BlkTrace(TRACE_LEVEL_ERROR, "RunCaptureTransfers: submission failed 0x%08x", status);
      KeSetEvent(&engine.captureReset, IO_NO_INCREMENT, FALSE);
      KLOCK_QUEUE_HANDLE lock;
      KeAcquireInStackQueuedSpinLock(&engine.captureListLock, &lock);
      InsertTailList(&engine.captureFreeList, &buffer->link);
      KeReleaseInStackQueuedSpinLock(&lock);
    }
  }

  GiveSlotBack(&engine.captureSlots);
  if (context != nullptr) {
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&engine.captureContextLock, &lock);
    InsertTailList(&engine.captureContextList, &context->link);
    KeReleaseInStackQueuedSpinLock(&lock);
  }
  DropInFlight(engine, kDirectionCapture);
}

void CaptureCompletion(NTSTATUS status, ULONG bytes, PVOID rawContext, ULONG) {
  auto* context = static_cast<StreamTransferContext*>(rawContext);
  CUSBAudioAdapter* adapter = context->adapter;
  StreamEngine& engine = adapter->engine;
  CaptureTransferBuffer* buffer = BufferOf(context->data);
  if (bytes > context->length) bytes = context->length;
  const bool success = NT_SUCCESS(status);
  if (!success) bytes = 0;
  // Only what arrived counts, in whole frames of the wire framing: every counter moves by this figure.
  const ULONG frames = CaptureLayout(adapter).FramesInBytes(bytes);

  bool queueDpc = false;
  {
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&engine.captureListLock, &lock);
    buffer->frameStamp = engine.captureFrameCount;
    engine.captureFrameCount += frames;
    // Before the DPC that serves a first READ can place anything against the start.
    BoundCaptureStart(adapter, buffer->frameStamp, frames);
    buffer->length = bytes;
    if (!success || bytes == 0 || !Signalled(&engine.captureRun)) {
      InsertTailList(&engine.captureFreeList, &buffer->link);
    } else {
      queueDpc = IsListEmpty(&engine.captureDoneList);
      InsertTailList(&engine.captureDoneList, &buffer->link);
    }
    KeReleaseInStackQueuedSpinLock(&lock);
  }

  if (success) {
    if (queueDpc) KeInsertQueueDpc(&engine.captureDpc, nullptr, nullptr);
    InterlockedIncrement64(&engine.statistics.captureTransfers);
    InterlockedAdd64(&engine.statistics.captureBytes, bytes);
    TickClientCounters(adapter);
  } else {
    InterlockedIncrement64(&engine.statistics.captureFailures);
    if (IsDeviceLossStatus(status)) MarkDeviceGone(engine);
    KeSetEvent(&engine.captureReset, IO_NO_INCREMENT, FALSE);
  }
  RunCaptureTransfers(adapter, context);
}

namespace {

// One run of the capture DPC hands on at most a round of every transfer in flight. Completions can come in
// faster than they are handed on (on another processor, or when the conversion is slow): a run that went
// on until none waited would never end, and every DPC queued behind it on its processor, the render
// resubmission included, would wait with it; a render stop waits for that one.
constexpr ULONG kCaptureDeliveriesPerRun = kCaptureSlotLimit;

bool CaptureDeliveriesWaiting(StreamEngine& engine) {
  return ListHasEntries(&engine.captureDoneList, &engine.captureListLock);
}

}  // namespace

void FlushCaptureDeliveries(StreamEngine& engine) {
  for (;;) {
    KeFlushQueuedDpcs();
    // A run in progress holds the delivery lock: with it held and nothing waiting, every one is delivered.
    KLOCK_QUEUE_HANDLE delivery;
    KeAcquireInStackQueuedSpinLock(&engine.captureDeliveryLock, &delivery);
    const bool waiting = CaptureDeliveriesWaiting(engine);
    KeReleaseInStackQueuedSpinLock(&delivery);
    if (!waiting) return;
  }
}

void CaptureDpc(PKDPC, PVOID rawAdapter, PVOID, PVOID) {
  auto* adapter = static_cast<CUSBAudioAdapter*>(rawAdapter);
  StreamEngine& engine = adapter->engine;
  const RenderRingLayout layout = CaptureLayout(adapter);
  for (ULONG delivered = 0;; ++delivered) {
    if (delivered == kCaptureDeliveriesPerRun) {
      // The rest waits for the next run, behind what other DPCs this processor has queued meanwhile.
      if (CaptureDeliveriesWaiting(engine)) KeInsertQueueDpc(&engine.captureDpc, nullptr, nullptr);
      break;
    }
    KLOCK_QUEUE_HANDLE delivery;
    KeAcquireInStackQueuedSpinLockAtDpcLevel(&engine.captureDeliveryLock, &delivery);
    CaptureTransferBuffer* buffer = nullptr;
    {
      KLOCK_QUEUE_HANDLE lock;
      KeAcquireInStackQueuedSpinLockAtDpcLevel(&engine.captureListLock, &lock);
      if (!IsListEmpty(&engine.captureDoneList))
        buffer = CONTAINING_RECORD(RemoveHeadList(&engine.captureDoneList), CaptureTransferBuffer, link);
      KeReleaseInStackQueuedSpinLockFromDpcLevel(&lock);
    }
    if (buffer == nullptr) {
      KeReleaseInStackQueuedSpinLockFromDpcLevel(&delivery);
      break;
    }
    if (ReadFlag(adapter->captureWdmRunning)) FeedWaveRtCapture(adapter, buffer->data, buffer->length);
    DeliverAsioCapture(adapter, buffer->data, buffer->length, buffer->frameStamp);
    adapter->captureCounter.Add(layout.FramesInBytes(buffer->length));
    CheckWaveRtNotifications(adapter, kDirectionCapture);
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&delivery);

    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLockAtDpcLevel(&engine.captureListLock, &lock);
    InsertTailList(&engine.captureFreeList, &buffer->link);
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&lock);
  }
}

}  // namespace drivers::bulk
