// The render direction: the thread that keeps render transfers in flight, each sending the next piece of
// the render ring, their completion and resubmission, and the 1 ms render DPC that keeps the ring filled
// ahead of the device's play position and silent behind it.
#include "drivers/bulk/adapter.h"
#include "drivers/bulk/engine.h"
#include "drivers/bulk/render_ring.h"
#include "drivers/bulk/trace.h"

namespace drivers::bulk {

// Sets the first piece of the render ring for each context the direction owns, then runs the
// transfer loop until a stop. After each wake it aborts the pipe and waits for idle, so no
// transfer is still in flight when the thread resets the pipe, clears the ring or returns its
// contexts. A stop settles, stops the device stream and clears the ring; a reset either ends both
// directions, idles this one, or resets the pipe and restarts the render clock.
void RenderThread(PVOID context) {
  auto* adapter = static_cast<CUSBAudioAdapter*>(context);
  StreamEngine& engine = adapter->engine;
  {
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&engine.renderContextLock, &lock);
    // Context i starts at i pieces into the ring: with 4096-byte pieces the contexts begin at
    // offsets 0, 4096 and 8192.
    ULONG i = 0;
    for (LIST_ENTRY* link = engine.renderContextList.Flink; link != &engine.renderContextList;
         link = link->Flink, ++i)
      CONTAINING_RECORD(link, StreamTransferContext, link)->data =
          adapter->renderRing + i * adapter->renderTransferBytes;
    KeReleaseInStackQueuedSpinLock(&lock);
  }

  for (;;) {
    KeClearEvent(&engine.renderReset);
    const NTSTATUS woke = KeepTransfersInFlight(adapter, kDirectionRender);
    // In-flight transfers must end before the idle wait can return, so the pipe is aborted first.
    PipeRequest(adapter, kDirectionRender, false);
    WaitFor(&engine.renderIdle);

    if (woke == STATUS_WAIT_0) {
      if (!ReadFlag(engine.deviceGone) && !ReadFlag(adapter->removed))
        PipeRequest(adapter, kDirectionRender, true);
      // The device plays out what it holds before its interface goes to zero bandwidth.
      LARGE_INTEGER settle;
      // A negative interval is relative: 50 ms in 100 ns units.
      settle.QuadPart = -kRenderStopSettle;
      KeDelayExecutionThread(KernelMode, FALSE, &settle);
      StopDeviceStream(adapter, kDirectionRender);
      ClearRenderRing(adapter);
      KeClearEvent(&engine.renderReset);
      break;
    }

    if (ReadFlag(engine.deviceGone) || ReadFlag(adapter->removed)) {
      // Nothing is sent to a device that is gone or removed: both directions end rather than retry.
      KeSetEvent(&engine.captureStop, IO_NO_INCREMENT, FALSE);
      KeSetEvent(&engine.renderStop, IO_NO_INCREMENT, FALSE);
      // The next pass finds the stop event set, so the loop returns STATUS_WAIT_0 and ends the
      // thread; that path skips the pipe reset for a gone device.
      continue;
    }
    if (MayNotStream(adapter)) {
      // With the run event cleared, the next pass submits nothing until something sets the event
      // again.
      KeClearEvent(&engine.renderRun);
      continue;
    }
    PipeRequest(adapter, kDirectionRender, true);
    // Transfers ended by the abort or the pipe reset may have set the reset event again; clearing
    // it here keeps that from restarting the loop at once.
    KeClearEvent(&engine.renderReset);
    InterlockedIncrement64(&engine.statistics.renderResets);
    KLOCK_QUEUE_HANDLE miniportLock;
    if (IUSBWaveRTMiniport* miniport = adapter->AcquireWaveMiniport(&miniportLock)) {
      // Waits out a transfer set-up in progress before Windows hears the render clock restarts.
      KLOCK_QUEUE_HANDLE contextLock;
      KeAcquireInStackQueuedSpinLock(&engine.renderContextLock, &contextLock);
      KeReleaseInStackQueuedSpinLock(&contextLock);
      miniport->ResetRenderClock(0);
    }
    adapter->ReleaseWaveMiniport(&miniportLock);
  }
  ReturnContexts(engine, kDirectionRender);
  const EngineStatistics& s = engine.statistics;
  BlkTrace(TRACE_LEVEL_INFORMATION,
           "engine render: %lld transfers, %lld bytes, %lld failed, %lld pipe resets, learned rate %lld Hz",
           static_cast<long long>(s.renderTransfers), static_cast<long long>(s.renderBytes),
           static_cast<long long>(s.renderFailures), static_cast<long long>(s.renderResets),
           static_cast<long long>(adapter->renderCounter.Clock().GetRate()));
  PsTerminateSystemThread(STATUS_SUCCESS);
}

// Called by the thread with no context, or by the resubmit DPC with a finished one. Under
// renderContextLock it decides whether the next ring piece goes out. A submitted transfer keeps
// the slot unit and the in-flight count; any other outcome gives both back.
void RunRenderTransfers(CUSBAudioAdapter* adapter, StreamTransferContext* context) {
  StreamEngine& engine = adapter->engine;
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&engine.renderContextLock, &lock);
  // The finished context goes back to the direction's list before any decision, so a skipped
  // submission still leaves it for ReturnContexts.
  if (context != nullptr) InsertTailList(&engine.renderContextList, &context->link);

  bool submit = true;
  // After a stop, Windows audio still queued is sent.
  if (Signalled(&engine.renderStop) && !ListHasEntries(&engine.renderRecords, &engine.renderRecordLock))
    submit = false;
  if (submit && Signalled(&engine.renderReset)) submit = false;
  if (submit && (ReadFlag(engine.deviceGone) || ReadFlag(adapter->removed) || MayNotStream(adapter))) {
    // The loop notices through the reset event and stops or idles the direction.
    KeSetEvent(&engine.renderReset, IO_NO_INCREMENT, FALSE);
    submit = false;
  }
  // A zero piece length is checked here, before it is used as a divisor below.
  if (submit && (IsListEmpty(&engine.renderContextList) || adapter->renderTransferBytes == 0)) submit = false;

  if (submit) {
    StreamTransferContext* next =
        CONTAINING_RECORD(RemoveHeadList(&engine.renderContextList), StreamTransferContext, link);
    const ULONG length = adapter->renderTransferBytes;
    // The slot index only moves under renderContextLock, so pieces go out in ring order: capacity
    // 12288 with 4096-byte pieces sends index 0, 1, 2, then 0 again.
    next->data = adapter->renderRing + static_cast<SIZE_T>(length) * adapter->renderSlotIndex;
    next->mdl = nullptr;
    next->length = length;
    next->adapter = adapter;
    if (++adapter->renderSlotIndex >= adapter->capacity / length) adapter->renderSlotIndex = 0;
    // Only the first transfer after a start stamps the time; the compare-exchange against 0 keeps
    // the earlier stamp when two submissions race.
    if (ReadNoFence64(&engine.renderStartTime) == 0)
      InterlockedCompareExchange64(&engine.renderStartTime, static_cast<LONG64>(KeQueryInterruptTime()), 0);
    const NTSTATUS status =
        adapter->usbDevice->SubmitRenderTransfer(next->data, nullptr, length, RenderCompletion, next);
    if (NT_SUCCESS(status)) {
      // The lock was held through submission, so slot order and submission order stay the same.
      KeReleaseInStackQueuedSpinLock(&lock);
      return;
    }
    BlkTrace(TRACE_LEVEL_ERROR, "RunRenderTransfers: submission failed 0x%08x", status);
    KeSetEvent(&engine.renderReset, IO_NO_INCREMENT, FALSE);
    InsertTailList(&engine.renderContextList, &next->link);
  }

  GiveSlotBack(&engine.renderSlots);
  KeReleaseInStackQueuedSpinLock(&lock);
  DropInFlight(engine, kDirectionRender);
}

// Advances the render counter by the length of the whole piece, whether or not the transfer
// succeeded. It then passes the context to the resubmit DPC and does not submit anything itself.
void RenderCompletion(NTSTATUS status, ULONG bytes, PVOID rawContext, ULONG) {
  auto* context = static_cast<StreamTransferContext*>(rawContext);
  CUSBAudioAdapter* adapter = context->adapter;
  StreamEngine& engine = adapter->engine;
  if (NT_SUCCESS(status)) {
    InterlockedIncrement64(&engine.statistics.renderTransfers);
    InterlockedAdd64(&engine.statistics.renderBytes, bytes);
  } else {
    InterlockedIncrement64(&engine.statistics.renderFailures);
    if (IsDeviceLossStatus(status)) MarkDeviceGone(engine);
    KeSetEvent(&engine.renderReset, IO_NO_INCREMENT, FALSE);
  }
  // Every completion moves the render clock by the frames its piece of the ring carried.
  adapter->renderCounter.Add(RenderLayout(adapter).FramesInBytes(context->length));

  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&engine.renderDoneLock, &lock);
  const bool wasEmpty = IsListEmpty(&engine.renderDoneList);
  InsertTailList(&engine.renderDoneList, &context->link);
  KeReleaseInStackQueuedSpinLock(&lock);
  // Only a completion that finds the list empty queues the DPC, because one DPC run drains the
  // whole list.
  if (wasEmpty) KeInsertQueueDpc(&engine.renderResubmitDpc, nullptr, nullptr);
}

void RenderResubmitDpc(PKDPC, PVOID rawAdapter, PVOID, PVOID) {
  auto* adapter = static_cast<CUSBAudioAdapter*>(rawAdapter);
  StreamEngine& engine = adapter->engine;
  for (;;) {
    StreamTransferContext* context = nullptr;
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLockAtDpcLevel(&engine.renderDoneLock, &lock);
    if (!IsListEmpty(&engine.renderDoneList))
      context = CONTAINING_RECORD(RemoveHeadList(&engine.renderDoneList), StreamTransferContext, link);
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&lock);
    // Each context is accounted for and resubmitted in the order its transfer completed.
    if (context == nullptr) break;
    AccountRenderedFrames(adapter, RenderLayout(adapter).FramesInBytes(context->length));
    RunRenderTransfers(adapter, context);
  }
}

void RenderDpc(PKDPC, PVOID rawAdapter, PVOID, PVOID) {
  auto* adapter = static_cast<CUSBAudioAdapter*>(rawAdapter);
  StreamEngine& engine = adapter->engine;
  // The timer and ASIO writes may queue this on two processors at once: one runs the body.
  if (InterlockedIncrement(&engine.renderDpcActive) == 1) {
    // The position is read before taking the ring lock; a negative one counts as frame 0 below.
    const LONGLONG position = adapter->renderCounter.GetPosition();
    const bool windows = ReadFlag(adapter->renderWdmRunning) != 0;
    KLOCK_QUEUE_HANDLE lock;
    // Windows placement, silence and client copies all use the same position under one hold of
    // renderRingLock.
    KeAcquireInStackQueuedSpinLockAtDpcLevel(&adapter->renderRingLock, &lock);
    const RenderRingLayout layout = RenderLayout(adapter);
    adapter->readPosition =
        static_cast<LONGLONG>(layout.StreamOffsetOfFrame(position > 0 ? static_cast<ULONGLONG>(position) : 0));
    if (windows) PlaceWaveRtRender(adapter, position, true);
    FillRenderSilence(adapter);
    LIST_ENTRY written;
    InitializeListHead(&written);
    CopyClientWrites(adapter, position, &written);
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&lock);
    // The requests gathered under the lock are completed only after it is released.
    CompleteClientRequests(&written);
    if (windows) CheckWaveRtNotifications(adapter, kDirectionRender);
  }
  // The decrement runs even when the body was skipped, so the count returns to 0 once every
  // instance has left.
  InterlockedDecrement(&engine.renderDpcActive);
}

}  // namespace drivers::bulk
