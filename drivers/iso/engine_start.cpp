// Starting and stopping a direction: format selection, threads, the first-data wait and the stop's drain.
#include "drivers/common/driver_trace.h"
#include "drivers/iso/engine.h"
#include "drivers/iso/engine_internal.h"
#include "drivers/iso/thread_ref.h"

namespace drivers::iso {

using namespace iso_engine;

namespace {

// Each limit is negated where it is used, because a negative due time counts from now rather than
// from an absolute time; a start gets up to 10 000 ms to see its first data before it fails.
constexpr LONGLONG kFirstDataTimeout = 10'000 * kMillisecond;
// The polling limit in WaitClockStable, and the 100 ms named in its error trace.
constexpr LONGLONG kClockStableTimeout = 100 * kMillisecond;
// Used only for render, as the longest that StopDirectionThread waits on `drained` before it waits
// for the thread itself.
constexpr LONGLONG kRenderDrainTimeout = 1'000 * kMillisecond;
// A single-direction device gets this long to play out what it holds before its interface goes idle.
constexpr LONGLONG kSingleDirectionStopPause = 50 * kMillisecond;

// Waits on the mutex when built and releases it when destroyed, so every early return in
// StartStream, StartBothDirections and StopStream lets go of streamMutex; copying is deleted so
// the release happens exactly once.
class MutexHeld {
 public:
  explicit MutexHeld(PKMUTEX mutex) : held(mutex) { WaitFor(held); }
  ~MutexHeld() { KeReleaseMutex(held, FALSE); }
  MutexHeld(const MutexHeld&) = delete;
  MutexHeld& operator=(const MutexHeld&) = delete;

 private:
  PKMUTEX held;
};

}  // namespace

// Direction 0 is render and any other value is capture. The source format is either the host's
// requested format or formatTag 1 at the host's selection rate, with channels and bits taken from
// the device. The device then picks a streaming setting for that format and the tuned ms. The
// results are written into the direction's active format only when every device call succeeds.
NTSTATUS IsoStreamEngine::SelectStreamingFormat(UCHAR direction) {
  if (device == nullptr) return STATUS_DEVICE_NOT_READY;
  const bool clocked = timing == RenderTiming::CaptureClocked;
  IsoFormat format{};
  // The requested format is used only for an opened direction, and never for render under
  // CaptureClocked timing; for example, an opened render under CaptureClocked falls to the else
  // branch.
  if (host.IsOpened(direction) && (!direction || !clocked)) {
    format = host.RequestedFormat(direction);
  } else {
    format.formatTag = 1;
    format.rate = host.SelectionRate();
    const NTSTATUS status = device->GetRateFormat(direction, 1, format.rate, &format.channels, &format.bits);
    if (!NT_SUCCESS(status)) return status;
  }
  const ULONG ms = direction ? tuning.captureMs : tuning.renderMs;
  ULONG channels = 0, bits = 0, largest = 0, nominal = 0;
  LONG low = 0, high = 0;
  NTSTATUS status;
  if (clocked)
    status = device->SelectStreamingFormat(direction, format.formatTag, format.channels, format.bits, format.rate,
                                           ms, &channels, &bits, &nominal, &low, &high, &largest);
  else
    status = device->SelectStreamingFormat(direction, format.formatTag, format.channels, format.bits, format.rate,
                                           ms, &channels, &bits, &largest);
  if (!NT_SUCCESS(status)) return status;
  IsoActiveFormat& active = direction ? captureActive : renderActive;
  active.formatTag = format.formatTag;
  active.rate = format.rate;
  active.channels = channels;
  active.bits = bits;
  // Integer division, for example 2 channels at 24 bits gives 2 * 3 = 6 bytes.
  active.bytesPerFrame = channels * (bits / 8);
  active.largestTransferBytes = largest;
  // In the unclocked branch these three stay at the 0 they were set to above.
  active.nominalTransferBytes = nominal;
  active.extraFramesLow = low;
  active.extraFramesHigh = high;
  // The setting just selected decides how render is timed; the render side is stopped meanwhile.
  if (!direction) timing = device->GetRenderTiming();
  return STATUS_SUCCESS;
}

// Asks the device for an all-zero format and 0 ms, discarding both the status and the outputs. It
// does nothing when the direction has no interface.
void IsoStreamEngine::SelectZeroBandwidth(UCHAR direction) {
  if (device == nullptr || device->GetInterface(direction) == nullptr) return;
  ULONG channels = 0, bits = 0, largest = 0, nominal = 0;
  LONG low = 0, high = 0;
  if (timing == RenderTiming::CaptureClocked)
    device->SelectStreamingFormat(direction, 0, 0, 0, 0, 0, &channels, &bits, &nominal, &low, &high, &largest);
  else
    device->SelectStreamingFormat(direction, 0, 0, 0, 0, 0, &channels, &bits, &largest);
}

// With explicit feedback, the feedback units start full and render.units starts at 0 of a limit of
// renderTransfers, so render waits on releases. Otherwise the render units start full (for example
// 8 of 8) and the feedback units start at 0.
void IsoStreamEngine::InitRenderUnits() {
  const LONG transfers = static_cast<LONG>(tuning.renderTransfers);
  if (timing == RenderTiming::ExplicitFeedback) {
    KeInitializeSemaphore(&feedbackUnits, kFeedbackInFlight, kFeedbackInFlight);
    KeInitializeSemaphore(&render.units, 0, transfers);
    renderDataFlowing = 0;
  } else {
    KeInitializeSemaphore(&feedbackUnits, 0, kFeedbackInFlight);
    KeInitializeSemaphore(&render.units, transfers, transfers);
    renderDataFlowing = 1;
  }
}

// Polls the device every millisecond against a one-shot 100 ms timer. The timer sits on the stack,
// so it is cancelled before a true return; on a false return it has already expired.
bool IsoStreamEngine::WaitClockStable(UCHAR direction) {
  KTIMER limit;
  KeInitializeTimer(&limit);
  LARGE_INTEGER due;
  due.QuadPart = -kClockStableTimeout;
  KeSetTimer(&limit, due, nullptr);
  for (;;) {
    if (device->IsClockStable(direction)) {
      KeCancelTimer(&limit);
      return true;
    }
    if (KeReadStateTimer(&limit)) return false;
    Delay(kMillisecond);
  }
}

// Clears stop before the thread starts so it is not seen as an old stop. Every failure sets stop
// again, so the direction is left stopped.
NTSTATUS IsoStreamEngine::CreateStreamThread(UCHAR direction) {
  Direction& d = direction ? capture : render;
  KeClearEvent(&d.stop);
  // Zeroed before the render thread exists, so the thread starts from no transfers in flight.
  if (!direction) renderTransfersInFlight = 0;
  if (!WaitClockStable(direction)) {
    DriverTrace(TRACE_LEVEL_ERROR, "direction %u: clock not valid within 100 ms", direction);
    KeSetEvent(&d.stop, IO_NO_INCREMENT, FALSE);
    return STATUS_UNSUCCESSFUL;
  }
  PKTHREAD thread = nullptr;
  const NTSTATUS status =
      StartReferencedThread(direction ? CaptureThread : RenderThread, this, &d.stop, &thread);
  if (!NT_SUCCESS(status)) {
    KeSetEvent(&d.stop, IO_NO_INCREMENT, FALSE);
    return status;
  }
  // Published atomically; StopDirectionThread swaps it back out, so only one caller ever gets this
  // thread to wait on.
  InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&d.thread), thread);
  return STATUS_SUCCESS;
}

// Success when firstData is signalled, STATUS_CANCELLED when stop is set first, and
// STATUS_UNSUCCESSFUL after 10 000 ms or on any other wait result.
NTSTATUS IsoStreamEngine::FirstDataWait(UCHAR direction) {
  Direction& d = direction ? capture : render;
  PVOID objects[2] = {&d.firstData, &d.stop};
  LARGE_INTEGER timeout;
  timeout.QuadPart = -kFirstDataTimeout;
  const NTSTATUS wait =
      KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &timeout, nullptr);
  if (wait == STATUS_WAIT_0) return STATUS_SUCCESS;
  if (wait == STATUS_WAIT_1) return STATUS_CANCELLED;
  return STATUS_UNSUCCESSFUL;
}

void IsoStreamEngine::StopDirectionThread(UCHAR direction) {
  Direction& d = direction ? capture : render;
  // Taking the pointer and nulling it in one step makes a second or concurrent call return early
  // at the next line.
  auto* thread =
      static_cast<PKTHREAD>(InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&d.thread), nullptr));
  if (thread == nullptr) return;
  KeSetEvent(&d.stop, IO_NO_INCREMENT, FALSE);
  KeClearEvent(&d.go);
  // A nonzero timed wait needs an IRQL below DISPATCH_LEVEL, so at dispatch the drain wait is
  // skipped and only the thread wait remains.
  if (!direction && KeGetCurrentIrql() < DISPATCH_LEVEL) {
    LARGE_INTEGER timeout;
    timeout.QuadPart = -kRenderDrainTimeout;
    KeWaitForSingleObject(&d.drained, Executive, KernelMode, FALSE, &timeout);
  }
  WaitReferencedThread(thread);
  // Cleared after the thread has ended, so the next start's FirstDataWait cannot take this run's
  // signal.
  KeClearEvent(&d.firstData);
}

void IsoStreamEngine::Go(UCHAR direction) {
  Direction& d = direction ? capture : render;
  // Cleared before go is set, so only data from this run can satisfy FirstDataWait.
  KeClearEvent(&d.firstData);
  Reschedule(d);
  // A start has no lost frames to make up, and its format's clock is learnt afresh.
  {
    QueuedLockHold guard(&deviceClockLock);
    (direction ? captureClock : renderClock).Start(ActiveFormat(direction).rate);
  }
  if (direction) {
    InterlockedExchange(&captureResumed, 0);
    // One frame reading serves both capture windows below, so they start at the same frame.
    const ULONG now = CurrentFrame();
    {
      QueuedLockHold guard(&captureWindowsLock);
      captureWindowsEnd = now;
    }
    {
      // The first transfer is due a start lead from now, not overdue since an earlier run.
      QueuedLockHold guard(&capture.completedLock);
      capture.lastArrivalFrame = now;
    }
    QueuedLockHold guard(&deviceClockLock);
    captureCount = 0;
  }
  if (!direction) {
    {
      QueuedLockHold guard(&freeRenderLock);
      // Reset under freeRenderLock before go is set, so the thread never sees flags left from an
      // earlier run.
      renderDataSent = renderResumed = runPhaseKnown = false;
    }
    const ULONG now = CurrentFrame();
    QueuedLockHold guard(&extraLock);
    extraFrames = 0;
    // The extra-frame credit starts empty, with its window beginning at this start's frame.
    extraCreditEnd = now;
  }
  // Set last, after every per-run value above has been reset.
  KeSetEvent(&d.go, IO_NO_INCREMENT, FALSE);
}

// Both threads are stopped, render first, before either interface is put to zero bandwidth.
void IsoStreamEngine::StopBoth() {
  StopDirectionThread(kIsoRender);
  StopDirectionThread(kIsoCapture);
  SelectZeroBandwidth(kIsoRender);
  SelectZeroBandwidth(kIsoCapture);
}

// Counts starts per direction, and only the first start does any work. A duplex device always
// starts both directions together. On any failure the thread is stopped, the bandwidth is
// released, and the count stays 0.
NTSTATUS IsoStreamEngine::StartStream(UCHAR direction) {
  if (duplex) return StartBothDirections();
  MutexHeld held(&streamMutex);
  Direction& d = direction ? capture : render;
  if (d.starts != 0) {
    ++d.starts;
    return STATUS_SUCCESS;
  }
  // Ends any thread still recorded for this direction before a new one is created.
  StopDirectionThread(direction);
  if (host.RemovalPending()) return STATUS_DELETE_PENDING;
  Reschedule(d);
  NTSTATUS status = STATUS_SUCCESS;
  // A format is selected only when the interface is at setting 0, so an interface that is already
  // streaming keeps its setting.
  if (device->GetCurrentAltSetting(direction) == 0) status = SelectStreamingFormat(direction);
  if (NT_SUCCESS(status)) {
    // Set before the thread exists, using the timing that the render format selection may just
    // have changed.
    if (!direction) InitRenderUnits();
    status = CreateStreamThread(direction);
  }
  if (NT_SUCCESS(status)) {
    Go(direction);
    status = FirstDataWait(direction);
  }
  if (NT_SUCCESS(status)) {
    ++d.starts;
    return STATUS_SUCCESS;
  }
  StopDirectionThread(direction);
  SelectZeroBandwidth(direction);
  return status;
}

// Both counts must move together; if they differ, both directions are stopped and the call fails
// without changing either count. Capture's format is selected before render's, so render's
// selection sets the timing that InitRenderUnits then reads. Render is released only after capture
// has delivered its first data.
NTSTATUS IsoStreamEngine::StartBothDirections() {
  MutexHeld held(&streamMutex);
  if (capture.starts != render.starts) {
    StopBoth();
    return STATUS_UNSUCCESSFUL;
  }
  if (capture.starts != 0) {
    ++capture.starts;
    ++render.starts;
    return STATUS_SUCCESS;
  }
  StopDirectionThread(kIsoRender);
  StopDirectionThread(kIsoCapture);
  if (host.RemovalPending()) return STATUS_DELETE_PENDING;
  Reschedule(capture);
  Reschedule(render);
  NTSTATUS status = SelectStreamingFormat(kIsoCapture);
  if (NT_SUCCESS(status)) status = SelectStreamingFormat(kIsoRender);
  if (NT_SUCCESS(status)) {
    InitRenderUnits();
    status = CreateStreamThread(kIsoCapture);
  }
  if (NT_SUCCESS(status)) status = CreateStreamThread(kIsoRender);
  if (NT_SUCCESS(status)) {
    Go(kIsoCapture);
    status = FirstDataWait(kIsoCapture);
  }
  if (NT_SUCCESS(status)) {
    Go(kIsoRender);
    status = FirstDataWait(kIsoRender);
  }
  if (NT_SUCCESS(status)) {
    ++capture.starts;
    ++render.starts;
    return STATUS_SUCCESS;
  }
  StopBoth();
  return status;
}

// A stop with a count of 0 succeeds and does nothing. Only the stop that brings the count to 0
// ends the threads, releases bandwidth and frees buffers.
NTSTATUS IsoStreamEngine::StopStream(UCHAR direction) {
  MutexHeld held(&streamMutex);
  if (duplex) {
    // Counts that differ make the stop fail without changing either count.
    if (capture.starts != render.starts) return STATUS_UNSUCCESSFUL;
    if (capture.starts == 0) return STATUS_SUCCESS;
    --capture.starts;
    --render.starts;
    if (capture.starts == 0) {
      StopBoth();
      FreeBuffers(kIsoCapture);
      FreeBuffers(kIsoRender);
    }
    return STATUS_SUCCESS;
  }
  Direction& d = direction ? capture : render;
  if (d.starts == 0) return STATUS_SUCCESS;
  if (--d.starts == 0) {
    StopDirectionThread(direction);
    Delay(kSingleDirectionStopPause);
    SelectZeroBandwidth(direction);
    FreeBuffers(direction);
  }
  return STATUS_SUCCESS;
}

}  // namespace drivers::iso
