// The engine's state: its set-up and teardown, the Windows buffer records and the feedback check.
#include "drivers/iso/engine.h"

#include "drivers/common/driver_pool.h"
#include "drivers/common/driver_trace.h"
#include "drivers/iso/engine_internal.h"

namespace drivers::iso {

namespace iso_engine {

// `ticks` are 100 ns units, negated to make the wait relative: Delay(250000) sleeps 25 ms.
void Delay(LONGLONG ticks) {
  LARGE_INTEGER interval;
  interval.QuadPart = -ticks;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// The statuses by which a completion learns the device is gone, as opposed to a transfer that
// merely failed.
bool IsDeviceGone(NTSTATUS status) {
  return status == STATUS_DEVICE_NOT_CONNECTED || status == STATUS_NO_SUCH_DEVICE ||
         status == STATUS_DELETE_PENDING;
}

// Count and event change under one lock, so a racing drop cannot set `drained` after an add has
// cleared it. The event is clear exactly while the count is above 0: 0 to 1 clears it, and 1 to 0
// sets it.
void AddInFlight(LONG volatile* count, KSPIN_LOCK* lock, PKEVENT drained) {
  QueuedLockHold guard(lock);
  if (InterlockedIncrement(count) == 1) KeClearEvent(drained);
}

void DropInFlight(LONG volatile* count, KSPIN_LOCK* lock, PKEVENT drained) {
  QueuedLockHold guard(lock);
  if (InterlockedDecrement(count) == 0) KeSetEvent(drained, IO_NO_INCREMENT, FALSE);
}

// The next TakeStartFrame then starts lead frames ahead of the bus instead of continuing the
// schedule.
void Reschedule(IsoStreamEngine::Direction& d) {
  QueuedLockHold guard(&d.scheduleLock);
  d.restart = 1;
  d.nextStartFrame = 0;
}

// With nextStartFrame 100, step 8, now 120 and catchUp, start is 108, which is behind and
// unwrapped, so 120 + lead is returned. With nextStartFrame 0xFFFFFFFC, start wraps to 4. That is
// below nextStartFrame, so it is kept.
ULONG NextStartFrame(const IsoStreamEngine::Direction& d, ULONG now, ULONG step, ULONG lead, bool catchUp) {
  if (d.restart) return now + lead;
  const ULONG start = d.nextStartFrame + step;
  // Behind schedule without the counter having wrapped: start afresh ahead of the bus.
  if (catchUp && start < now && start > d.nextStartFrame) return now + lead;
  return start;
}

// Records the frame it hands out and ends a restart, so consecutive calls advance by `step`.
ULONG TakeStartFrame(IsoStreamEngine::Direction& d, ULONG now, ULONG step, ULONG lead, bool catchUp) {
  const ULONG start = NextStartFrame(d, now, step, lead, catchUp);
  d.restart = 0;
  d.nextStartFrame = start;
  return start;
}

}  // namespace iso_engine

using namespace iso_engine;

namespace {

// `stop` and `drained` begin signalled, since nothing runs or is in flight yet. `restart` makes
// the first transfer start ahead of the bus. The `units` semaphore made here is replaced in Init.
void InitDirection(IsoStreamEngine::Direction& d, PKDEFERRED_ROUTINE dpc, PVOID context) {
  d.starts = 0;
  d.thread = nullptr;
  KeInitializeEvent(&d.stop, NotificationEvent, TRUE);
  KeInitializeEvent(&d.reset, NotificationEvent, FALSE);
  KeInitializeEvent(&d.go, NotificationEvent, FALSE);
  KeInitializeEvent(&d.firstData, NotificationEvent, FALSE);
  KeInitializeEvent(&d.drained, NotificationEvent, TRUE);
  KeInitializeSemaphore(&d.units, 0, 1);
  d.inFlight = 0;
  KeInitializeSpinLock(&d.inFlightLock);
  KeInitializeSpinLock(&d.scheduleLock);
  d.restart = 1;
  d.nextStartFrame = 0;
  d.lastCompletionFrame = 0;
  InitializeListHead(&d.completed);
  KeInitializeSpinLock(&d.completedLock);
  d.draining = false;
  KeInitializeDpc(&d.dpc, dpc, context);
}

void InitRecords(IsoBufferRecordList& list) {
  InitializeListHead(&list.head);
  KeInitializeSpinLock(&list.lock);
  list.count = 0;
}

}  // namespace

IsoStreamEngine::IsoStreamEngine(IsoEngineHost& hostIn) : host(hostIn) {
  InitDirection(capture, CaptureDpc, this);
  InitDirection(render, RenderDpc, this);
  // Starts full: the feedback side may have kFeedbackInFlight transfers out at once.
  KeInitializeSemaphore(&feedbackUnits, kFeedbackInFlight, kFeedbackInFlight);
  KeInitializeEvent(&feedbackRunning, NotificationEvent, FALSE);
  KeInitializeEvent(&feedbackDrained, NotificationEvent, TRUE);
  KeInitializeEvent(&workItemsDone, NotificationEvent, FALSE);
  KeInitializeSpinLock(&feedbackInFlightLock);
  InitializeListHead(&freeRenderRecords);
  KeInitializeSpinLock(&freeRenderLock);
  KeInitializeSpinLock(&extraLock);
  KeInitializeSpinLock(&measurementLock);
  KeInitializeSpinLock(&deviceClockLock);
  KeInitializeSpinLock(&captureWindowsLock);
  KeInitializeEvent(&measurement.done, NotificationEvent, FALSE);
  KeInitializeMutex(&streamMutex, 0);
  ExInitializeNPagedLookasideList(&recordPool, nullptr, nullptr, LookasideFlags(), sizeof(StreamTransferRecord),
                                  kPoolTagDriver, 0);
  ExInitializeNPagedLookasideList(&bufferRecordPool, nullptr, nullptr, LookasideFlags(), sizeof(IsoBufferRecord),
                                  kPoolTagDriver, 0);
  InitRecords(renderRecords);
  InitRecords(captureRecords);
  // Bound to no device until Init supplies the functional device object.
  asioBuffers.Init(nullptr);
  asioSource.Connect(this);
  asioSource.Bind(&asioBuffers);
  waveSource.Connect(this);
}

IsoStreamEngine::~IsoStreamEngine() {
  StopDirectionThread(kIsoRender);
  StopDirectionThread(kIsoCapture);
  // The routine that retired the last transfer signalled it drained and may still be running (letting go
  // of the engine's locks, returning through DrainCompleted and the USB device's completion). Nothing
  // queues another once both threads have ended: the flush waits for every one still running.
  KeFlushQueuedDpcs();
  // Nor does anything queue another work item; the ones queued may still be on their way out.
  if (InterlockedDecrement(&workReferences) != 0) WaitFor(&workItemsDone);
  // Only once no thread, DPC or work item can touch them. The lookaside lists go last, because
  // FreeBuffers returns records into bufferRecordPool.
  asioSource.Stop();
  waveSource.Stop();
  asioBuffers.Free();
  FreeBuffers(kIsoRender);
  FreeBuffers(kIsoCapture);
  ExDeleteNPagedLookasideList(&bufferRecordPool);
  ExDeleteNPagedLookasideList(&recordPool);
}

void IsoStreamEngine::Init(CUSBAudioCL* deviceIn, PDEVICE_OBJECT functionalDeviceIn, const IsoTuning& tuningIn) {
  device = deviceIn;
  functionalDevice = functionalDeviceIn;
  tuning = tuningIn;
  asioBuffers.Init(functionalDevice);
  hasCapture = device != nullptr && device->GetInterface(kIsoCapture) != nullptr;
  hasRender = device != nullptr && device->GetInterface(kIsoRender) != nullptr;
  duplex = hasCapture && hasRender;
  // A device without render keeps open-loop timing.
  timing = hasRender ? device->GetRenderTiming() : RenderTiming::OpenLoop;
  const LONG captureUnits = static_cast<LONG>(tuning.captureTransfers);
  // Capture may submit all its transfers at once. Render starts with no units, at most
  // renderTransfers.
  KeInitializeSemaphore(&capture.units, captureUnits, captureUnits);
  KeInitializeSemaphore(&render.units, 0, static_cast<LONG>(tuning.renderTransfers));
}

bool IsoStreamEngine::QueueWork(StreamTransferRecord* record, PIO_WORKITEM_ROUTINE routine) {
  // No device object or no work item means no reference is taken, and the caller gets false.
  record->workItem = functionalDevice == nullptr ? nullptr : IoAllocateWorkItem(functionalDevice);
  if (record->workItem == nullptr) return false;
  // Counted before queueing, so that teardown cannot miss a routine that is about to run.
  InterlockedIncrement(&workReferences);
  IoQueueWorkItem(record->workItem, routine, DelayedWorkQueue, record);
  return true;
}

void IsoStreamEngine::WorkDone() {
  // Reaches 0 only after the destructor has dropped the engine's own reference, so the event
  // cannot be set while the engine is in use.
  if (InterlockedDecrement(&workReferences) == 0) KeSetEvent(&workItemsDone, IO_NO_INCREMENT, FALSE);
}

void IsoStreamEngine::QueueBuffer(UCHAR direction, PVOID address, ULONG bytes) {
  auto* record = static_cast<IsoBufferRecord*>(ExAllocateFromNPagedLookasideList(&bufferRecordPool));
  // When the pool is exhausted, the buffer is dropped without a record.
  if (record == nullptr) return;
  record->start = record->current = static_cast<PUCHAR>(address);
  record->remaining = bytes;
  IsoBufferRecordList& list = BufferRecords(direction);
  QueuedLockHold guard(&list.lock);
  InsertTailList(&list.head, &record->link);
  ++list.count;
}

void IsoStreamEngine::FreeBuffers(UCHAR direction) {
  IsoBufferRecordList& list = BufferRecords(direction);
  QueuedLockHold guard(&list.lock);
  while (!IsListEmpty(&list.head))
    ReturnBufferRecord(CONTAINING_RECORD(RemoveHeadList(&list.head), IsoBufferRecord, link));
  list.count = 0;
}

void IsoStreamEngine::ReturnBufferRecord(IsoBufferRecord* record) {
  ExFreeToNPagedLookasideList(&bufferRecordPool, record);
}

ULONG IsoStreamEngine::NominalRenderFeedback() const {
  // Per microframe step at high speed whatever the data endpoint's interval: the render packet walk and
  // the device's feedback packets both count samples per microframe.
  return device == nullptr ? 0 : device->GetNominalFeedback(kIsoRender);
}

// 0x10000 is one sample in 16.16. With nominal 0x60000, values 0x50000 to 0x70000 pass and 0x48000
// becomes nominal. A value below one sample never passes.
ULONG IsoStreamEngine::CheckedFeedback(ULONG value) {
  const ULONG nominal = NominalRenderFeedback();
  const ULONG low = nominal > 0x10000 ? nominal - 0x10000 : 0;
  if (value == 0 || value < 0x10000 || value < low || value > nominal + 0x10000) {
    if (value != 0) DriverTrace(TRACE_LEVEL_WARNING, "feedback 0x%x outside nominal 0x%x: nominal used", value, nominal);
    InterlockedIncrement64(&counters.feedbackReplaced);
    return nominal;
  }
  return value;
}

}  // namespace drivers::iso
