// The engine's start and stop: start references per direction, the system threads that carry the
// transfers, the clock wait, the 1 ms render timer, and stopping a direction's device stream.
#include "drivers/bulk/adapter.h"
#include "drivers/bulk/engine.h"
#include "drivers/bulk/render_ring.h"
#include "drivers/bulk/trace.h"

namespace drivers::bulk {

namespace {

// The stop event for a direction: nonzero picks capture and zero picks render. It is set when the
// direction's last start reference is given back.
KEVENT* StopEvent(StreamEngine& engine, UCHAR direction) {
  return direction ? &engine.captureStop : &engine.renderStop;
}

// Returns the direction's start count by reference so callers can change it in place; every caller
// here holds streamsLock while doing so.
LONG& Streams(CUSBAudioAdapter* adapter, UCHAR direction) {
  return direction ? adapter->captureStreams : adapter->renderStreams;
}

// The count is read under streamsLock, but it can change as soon as the lock is released, so
// callers get only a snapshot.
LONG ReadStreams(CUSBAudioAdapter* adapter, UCHAR direction) {
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&adapter->streamsLock, &lock);
  const LONG streams = Streams(adapter, direction);
  KeReleaseInStackQueuedSpinLock(&lock);
  return streams;
}

// Used while stopping a direction so that transfers still pending on its pipe can end. A missing
// pipe or a failed abort is only traced, and the stop goes on.
void AbortDirectionPipe(CUSBAudioAdapter* adapter, UCHAR direction) {
  PUSBD_PIPE_INFORMATION pipe = PipeOf(adapter, direction);
  if (pipe == nullptr) {
    BlkTrace(TRACE_LEVEL_WARNING, "StopStreamThreads: direction %u has no pipe to abort", direction);
    return;
  }
  const NTSTATUS status = adapter->usbDevice->AbortPipe(pipe);
  if (!NT_SUCCESS(status))
    BlkTrace(TRACE_LEVEL_WARNING, "StopStreamThreads: abort %u failed 0x%08x", direction, status);
}

// Takes up to `limit` contexts from the pool for a starting direction; how many it got.
ULONG TakeContexts(StreamEngine& engine, UCHAR direction, ULONG limit) {
  LIST_ENTRY* list = direction ? &engine.captureContextList : &engine.renderContextList;
  PKSPIN_LOCK lock = direction ? &engine.captureContextLock : &engine.renderContextLock;
  ULONG taken = 0;
  // Each attempt takes at most one context, and a failed allocation is skipped rather than
  // retried. With a limit of 8 and two failed allocations, 6 contexts are listed and 6 is recorded
  // as the direction's count.
  for (ULONG attempt = 0; attempt < limit; ++attempt) {
    auto* context =
        static_cast<StreamTransferContext*>(ExAllocateFromNPagedLookasideList(&engine.transferContextPool));
    if (context == nullptr) continue;
    ++taken;
    // The context is zeroed before its adapter is set, so every other field starts at zero.
    RtlZeroMemory(context, sizeof(*context));
    context->adapter = engine.adapter;
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(lock, &handle);
    // The context is listed under the direction's context lock, the same lock ReturnContexts holds
    // while it drains this list.
    InsertTailList(list, &context->link);
    KeReleaseInStackQueuedSpinLock(&handle);
  }
  (direction ? engine.captureContexts : engine.renderContexts) = taken;
  // The count stored just above equals the number of contexts listed, so the semaphore
  // CreateStreamThread sets up matches the list.
  if (taken < limit)
    BlkTrace(TRACE_LEVEL_WARNING, "CreateStreamThread(%u): %u of %u transfer contexts", direction, taken,
             limit);
  return taken;
}

}  // namespace

// Gives every context on the direction's list back to the pool and sets its count to 0, all under
// the context lock. On an empty list only the count is reset.
void ReturnContexts(StreamEngine& engine, UCHAR direction) {
  LIST_ENTRY* list = direction ? &engine.captureContextList : &engine.renderContextList;
  PKSPIN_LOCK lock = direction ? &engine.captureContextLock : &engine.renderContextLock;
  KLOCK_QUEUE_HANDLE handle;
  KeAcquireInStackQueuedSpinLock(lock, &handle);
  while (!IsListEmpty(list))
    ExFreeToNPagedLookasideList(&engine.transferContextPool,
                                CONTAINING_RECORD(RemoveHeadList(list), StreamTransferContext, link));
  (direction ? engine.captureContexts : engine.renderContexts) = 0;
  KeReleaseInStackQueuedSpinLock(&handle);
}

// The count is only lowered while it is above zero, so a release with no reference left changes
// nothing and returns false. Only the caller that takes the count from 1 to 0 gets true, and that
// caller also stops the direction's counter, outside the lock. For example, 2 becomes 1 and
// returns false, 1 becomes 0 and returns true.
bool ReleaseStartReference(CUSBAudioAdapter* adapter, UCHAR direction) {
  bool last = false;
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&adapter->streamsLock, &lock);
  LONG& streams = Streams(adapter, direction);
  if (streams > 0) last = --streams == 0;
  // Whenever no reference remains the direction counts as stopped, whoever gave the last one back.
  if (last) KeSetEvent(StopEvent(adapter->engine, direction), IO_NO_INCREMENT, FALSE);
  KeReleaseInStackQueuedSpinLock(&lock);
  if (!last) return false;
  if (direction)
    adapter->captureCounter.Stop();
  else
    adapter->renderCounter.Stop();
  return true;
}

// Polls IsClockStable once every kClockPollInterval until it reports stable or the one-shot timer
// expires. The negated values make both the timeout and the poll interval relative times in 100 ns
// units. The timer is checked before each sleep, so the poll that follows the last sleep still
// counts even if the timer expired during that sleep.
bool WaitClockStable(CUSBAudioAdapter* adapter, LONGLONG timeout) {
  KTIMER limit;
  KeInitializeTimer(&limit);
  LARGE_INTEGER due;
  due.QuadPart = -timeout;
  KeSetTimer(&limit, due, nullptr);
  // The render direction's clock answers for the device; a device without render has only capture's.
  const UCHAR clock =
      adapter->usbDevice->GetInterface(kDirectionRender) != nullptr ? kDirectionRender : kDirectionCapture;
  bool stable = false;
  for (;;) {
    // A timer becomes signaled once its due time passes, so reading its state checks the deadline
    // without waiting on it.
    if (KeReadStateTimer(&limit)) break;
    LARGE_INTEGER step;
    step.QuadPart = -kClockPollInterval;
    KeDelayExecutionThread(KernelMode, FALSE, &step);
    if (adapter->usbDevice->IsClockStable(clock)) {
      stable = true;
      break;
    }
  }
  // The timer lives on this stack frame, so it must not stay queued after the function returns.
  KeCancelTimer(&limit);
  return stable;
}

// Raises the system timer resolution, then arms renderTimer to fire first after
// kRenderTimerPeriodMs and again every kRenderTimerPeriodMs, queuing renderTimerDpc each time. One
// millisecond is 10,000 units of 100 ns, so a period of 1 gives a due time of -10000.
void StartPeriodicTimer(CUSBAudioAdapter* adapter) {
  ExSetTimerResolution(kRenderTimerResolution, TRUE);
  LARGE_INTEGER due;
  due.QuadPart = -static_cast<LONGLONG>(kRenderTimerPeriodMs) * 10'000;
  KeSetTimerEx(&adapter->engine.renderTimer, due, kRenderTimerPeriodMs, &adapter->engine.renderTimerDpc);
}

// The timer is cancelled first so it can queue no new DPC, and KeFlushQueuedDpcs then waits for
// any DPC already queued. Only after that is the timer resolution request withdrawn.
void StopPeriodicTimer(CUSBAudioAdapter* adapter) {
  KeCancelTimer(&adapter->engine.renderTimer);
  KeFlushQueuedDpcs();
  ExSetTimerResolution(0, FALSE);
}

// Selects a format of all zeros with no outputs, which is how this engine ends the direction's
// stream on the device. A failure is traced and returned.
NTSTATUS StopDeviceStream(CUSBAudioAdapter* adapter, UCHAR direction) {
  if (adapter->usbDevice == nullptr) return STATUS_DEVICE_NOT_READY;
  const NTSTATUS status =
      adapter->usbDevice->SelectStreamingFormat(direction, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr);
  if (!NT_SUCCESS(status)) BlkTrace(TRACE_LEVEL_WARNING, "StopDeviceStream(%u): 0x%08x", direction, status);
  return status;
}

// A direction with no interface counts as started with nothing to do. Only the call that raises
// the count to 1 starts the direction; later calls only add a reference. Each failure after the
// increment gives that reference back through ReleaseStartReference.
NTSTATUS CreateStreamThread(CUSBAudioAdapter* adapter, UCHAR direction) {
  StreamEngine& engine = adapter->engine;
  if (adapter->usbDevice == nullptr || adapter->usbDevice->GetInterface(direction) == nullptr)
    return STATUS_SUCCESS;
  LONG streams;
  {
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&adapter->streamsLock, &lock);
    streams = ++Streams(adapter, direction);
    // The stop event is set in ReleaseStartReference and cleared here, each under streamsLock
    // together with the count change. Its state therefore follows the count as it moves between 0
    // and 1.
    if (streams == 1) KeClearEvent(StopEvent(engine, direction));
    KeReleaseInStackQueuedSpinLock(&lock);
  }
  if (streams != 1) return STATUS_SUCCESS;

  // The capture frame count is reset under captureListLock, the lock StartStreamEngine holds while
  // it moves entries between the capture lists.
  if (direction) {
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&engine.captureListLock, &lock);
    engine.captureFrameCount = 0;
    KeReleaseInStackQueuedSpinLock(&lock);
  }

  if (!WaitClockStable(adapter, kClockStableTimeout)) {
    BlkTrace(TRACE_LEVEL_ERROR, "CreateStreamThread(%u): device clock not stable", direction);
    ReleaseStartReference(adapter, direction);
    return STATUS_UNSUCCESSFUL;
  }

  // The contexts come from the pool now, not in the streaming path: a direction starts with fewer when
  // the pool is short, and not at all without any.
  const LONG limit = direction ? kCaptureSlotLimit : kRenderSlotLimit;
  const ULONG contexts = TakeContexts(engine, direction, static_cast<ULONG>(limit));
  if (contexts == 0) {
    ReleaseStartReference(adapter, direction);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The semaphore starts at the number of contexts actually taken, with `limit` as its maximum. If
  // 6 of 8 were taken, it starts at 6 with a maximum of 8.
  KeInitializeSemaphore(direction ? &engine.captureSlots : &engine.renderSlots, static_cast<LONG>(contexts),
                        limit);

  KeClearEvent(direction ? &engine.captureReset : &engine.renderReset);
  HANDLE handle = nullptr;
  NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                         direction ? CaptureThread : RenderThread, adapter);
  if (!NT_SUCCESS(status)) {
    BlkTrace(TRACE_LEVEL_ERROR, "CreateStreamThread(%u): thread not created 0x%08x", direction, status);
    ReturnContexts(engine, direction);
    ReleaseStartReference(adapter, direction);
    return status;
  }
  PVOID thread = nullptr;
  // The referenced object stays usable after the handle is closed below; StopStreamThreads waits
  // on this object and later drops the reference.
  status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr);
  if (!NT_SUCCESS(status)) {
    // No stop could wait for a thread it has no object of: this one ends now, waited for by its handle. It
    // has not been told to run, so it only goes through its stop.
    BlkTrace(TRACE_LEVEL_ERROR, "CreateStreamThread(%u): thread object not referenced 0x%08x", direction,
             status);
    ReleaseStartReference(adapter, direction);
    // The wait has no timeout and ends only when the thread exits.
    ZwWaitForSingleObject(handle, FALSE, nullptr);
    ZwClose(handle);
    return status;
  }
  // Only the object reference is kept from here on.
  ZwClose(handle);
  // Published as the stop takes it back: interlocked, since others look at it while it streams.
  InterlockedExchangePointer(
      reinterpret_cast<PVOID volatile*>(direction ? &adapter->captureThread : &adapter->renderThread), thread);

  // The counter is started with the negotiated sample rate and with the number of frames that one
  // transfer's byte count holds under the direction's layout.
  if (direction) {
    adapter->captureCounter.Start(adapter->captureActual.sampleRate,
                                  CaptureLayout(adapter).FramesInBytes(adapter->captureTransferBytes));
  } else {
    adapter->renderCounter.Start(adapter->renderActual.sampleRate,
                                 RenderLayout(adapter).FramesInBytes(adapter->renderTransferBytes));
    // The fill counts from the same start as the render position, before the timer's render DPC moves it.
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&adapter->renderRingLock, &lock);
    RestartRenderFill(adapter);
    KeReleaseInStackQueuedSpinLock(&lock);
    StartPeriodicTimer(adapter);
  }
  // The run event is set last: after the thread object is published, the counter is started and,
  // for render, the fill is restarted and the timer armed. The 8 is the priority increment for
  // threads woken by the event.
  KeSetEvent(direction ? &engine.captureRun : &engine.renderRun, 8, FALSE);
  return STATUS_SUCCESS;
}

void CUSBAudioAdapter::StopStreamThreads() {
  // A direction is torn down only when its count is zero and a thread is published. The
  // interlocked exchange hands the thread to just one caller; any other caller gets null and skips
  // the teardown.
  if (ReadStreams(this, kDirectionCapture) == 0 && ReadFlag(captureThread) != nullptr) {
    auto* thread = static_cast<PKTHREAD>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&captureThread), nullptr));
    if (thread != nullptr) {
      // No reference is left: the direction is stopped, whoever gave the last one back.
      KeSetEvent(&engine.captureStop, IO_NO_INCREMENT, FALSE);
      KeClearEvent(&engine.captureRun);
      // The capture pipe is aborted before an untimed wait, so that a thread held up by transfers
      // can return.
      AbortDirectionPipe(this, kDirectionCapture);
      KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
      ObDereferenceObject(thread);
      // The capture DPC hands the last completions on before anything it uses may go.
      FlushCaptureDeliveries(engine);
      CloseStream(kDirectionCapture);
    }
  }
  if (ReadStreams(this, kDirectionRender) == 0 && ReadFlag(renderThread) != nullptr) {
    auto* thread = static_cast<PKTHREAD>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&renderThread), nullptr));
    if (thread != nullptr) {
      KeSetEvent(&engine.renderStop, IO_NO_INCREMENT, FALSE);
      KeClearEvent(&engine.renderRun);
      // The render thread is waited for in steps of kRenderThreadStopStep, and its pipe is aborted
      // only after a step times out. This repeats until the thread ends.
      for (;;) {
        LARGE_INTEGER step;
        step.QuadPart = -kRenderThreadStopStep;
        if (KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &step) != STATUS_TIMEOUT) break;
        BlkTrace(TRACE_LEVEL_WARNING, "StopStreamThreads: render thread still running, aborting its pipe");
        AbortDirectionPipe(this, kDirectionRender);
      }
      ObDereferenceObject(thread);
      // The periodic timer is stopped only once the render thread has ended, and before the stream
      // is closed.
      StopPeriodicTimer(this);
      CloseStream(kDirectionRender);
    }
  }
}

// The reference is given back only when the interface exists, the same test under which
// CreateStreamThread takes one. StopStreamThreads can then tear down either direction whose count
// is zero. The asked direction's buffer records are freed either way, and renderTransferBytes is
// cleared only when no thread of either direction is left.
NTSTATUS StopDirection(CUSBAudioAdapter* adapter, UCHAR direction) {
  if (adapter->usbDevice != nullptr && adapter->usbDevice->GetInterface(direction) != nullptr)
    ReleaseStartReference(adapter, direction);
  adapter->StopStreamThreads();
  if (direction)
    FreeCaptureBufferRecords(adapter);
  else
    FreeRenderBufferRecords(adapter, true);
  if (ReadFlag(adapter->captureThread) == nullptr && ReadFlag(adapter->renderThread) == nullptr)
    adapter->renderTransferBytes = 0;
  return STATUS_SUCCESS;
}

// Stops render first and then capture; the result returned is capture's.
NTSTATUS StopStreamEngine(CUSBAudioAdapter* adapter) {
  const NTSTATUS render = StopDirection(adapter, kDirectionRender);
  if (!NT_SUCCESS(render)) BlkTrace(TRACE_LEVEL_WARNING, "StopStreamEngine: render stop 0x%08x", render);
  return StopDirection(adapter, kDirectionCapture);
}

NTSTATUS StartStreamEngine(CUSBAudioAdapter* adapter) {
  StreamEngine& engine = adapter->engine;
  CUSBAudioCL* device = adapter->usbDevice;
  if (device == nullptr) return STATUS_DEVICE_NOT_READY;
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  // Marks the directions for which this call's CreateStreamThread succeeded, that is, the
  // directions that hold a reference this call must give back on failure.
  bool began[2] = {false, false};

  // The exchange both reads and clears the pending flag, so the clock is applied again at most
  // once per request. The flag is cleared even when there is no common clock.
  if (InterlockedExchange(&adapter->clockResumePending, 0) != 0 && adapter->HasCommonClock()) {
    const NTSTATUS applied = device->ApplySampleRate(true);
    if (!NT_SUCCESS(applied))
      BlkTrace(TRACE_LEVEL_WARNING, "StartStreamEngine: clock not set again 0x%08x", applied);
  }
  const bool hasCapture = device->GetInterface(kDirectionCapture) != nullptr;
  const bool hasRender = device->GetInterface(kDirectionRender) != nullptr;
  // With no capture reference left, the finished capture entries go back on the free list, so a
  // new start begins with all of them free.
  if (hasCapture && ReadStreams(adapter, kDirectionCapture) == 0) {
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&engine.captureListLock, &lock);
    while (!IsListEmpty(&engine.captureDoneList))
      InsertTailList(&engine.captureFreeList, RemoveHeadList(&engine.captureDoneList));
    KeReleaseInStackQueuedSpinLock(&lock);
  }

  for (UCHAR direction : {kDirectionCapture, kDirectionRender}) {
    // Formats are applied only to directions whose interface is at alternate setting 0, the
    // zero-bandwidth setting; a direction already at a streaming setting is skipped.
    if (device->GetInterface(direction) == nullptr || device->GetCurrentAltSetting(direction) != 0) continue;
    status = adapter->ApplyStreamFormat(direction);
    if (!NT_SUCCESS(status)) {
      adapter->CloseStream(direction);
      goto failed;
    }
  }

  if (hasCapture) {
    status = CreateStreamThread(adapter, kDirectionCapture);
    if (!NT_SUCCESS(status)) goto failed;
    began[kDirectionCapture] = true;
  }
  if (hasRender) {
    status = CreateStreamThread(adapter, kDirectionRender);
    if (!NT_SUCCESS(status)) goto failed;
    began[kDirectionRender] = true;
  }
  // When neither interface exists, status keeps its initial STATUS_UNSUCCESSFUL and the start
  // takes the failure path.
  if (NT_SUCCESS(status)) return status;

failed:
  // Whatever this start began is stopped again; a direction that was already streaming keeps going.
  for (UCHAR direction : {kDirectionCapture, kDirectionRender})
    if (began[direction]) ReleaseStartReference(adapter, direction);
  // After this call's references are given back, any direction left with a count of zero has its
  // thread stopped.
  adapter->StopStreamThreads();
  for (UCHAR direction : {kDirectionCapture, kDirectionRender}) {
    // A direction whose interface is at a nonzero setting but has no thread, such as one formatted
    // above whose start failed, is stopped on the device.
    const bool running = ReadFlag(direction ? adapter->captureThread : adapter->renderThread) != nullptr;
    if (device->GetInterface(direction) != nullptr && device->GetCurrentAltSetting(direction) != 0 &&
        !running)
      StopDeviceStream(adapter, direction);
  }
  BlkTrace(TRACE_LEVEL_ERROR, "StartStreamEngine: 0x%08x", status);
  return status;
}

}  // namespace drivers::bulk
