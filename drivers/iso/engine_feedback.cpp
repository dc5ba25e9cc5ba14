// Explicit feedback: feedback transfers stay in flight beside the render data, and each completion's value
// becomes the render interface's latest feedback. Render data starts with the first good feedback.
#include "drivers/common/driver_pool.h"
#include "drivers/common/driver_trace.h"
#include "drivers/iso/engine.h"
#include "drivers/iso/engine_internal.h"

namespace drivers::iso {

using namespace iso_engine;

namespace {

// Keeps the bus start frame on the record and hands the feedback value and status to
// ProcessFeedback.
void FeedbackCompletion(NTSTATUS status, ULONG value, ULONG startFrame, PVOID context, ULONG /*duration*/) {
  auto* record = static_cast<StreamTransferRecord*>(context);
  record->busStartFrame = startFrame;
  record->owner->ProcessFeedback(status, value, record);
}

// Resubmits a failed feedback transfer from a work item. The item is detached from the record and
// freed first, so the record can take a new one later; WorkDone comes last.
void ResubmitFeedbackWork(PDEVICE_OBJECT /*device*/, PVOID context) {
  auto* record = static_cast<StreamTransferRecord*>(context);
  IsoStreamEngine& engine = *record->owner;
  PIO_WORKITEM item = record->workItem;
  record->workItem = nullptr;
  IoFreeWorkItem(item);
  QueueFeedbackTransfer(engine, record->buffer, record);
  engine.WorkDone();
}

}  // namespace

namespace iso_engine {

// Sends only while render is not resetting and feedback is running, allocating the buffer and
// record on first use. Any refusal frees both, returns the unit and drops the in-flight count, so
// DrainRender's wait on feedbackDrained can end.
void QueueFeedbackTransfer(IsoStreamEngine& engine, PUCHAR buffer, StreamTransferRecord* record) {
  bool sent = false;
  CUSBAudioCL* device = engine.Device();
  if (!Signalled(&engine.render.reset) && Signalled(&engine.feedbackRunning)) {
    const ULONG bytes = device->GetFeedbackTransferBytes();
    if (buffer == nullptr && bytes != 0)
      buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(gPoolType, bytes, kPoolTagDriver));
    if (buffer != nullptr && record == nullptr) record = engine.NewRecord(buffer, bytes);
    if (buffer != nullptr && record != nullptr) {
      record->length = bytes;
      sent = NT_SUCCESS(device->RecvFeedback(buffer, bytes, FeedbackCompletion, record));
    }
  }
  if (sent) return;
  if (record != nullptr) engine.FreeRecord(record);
  if (buffer != nullptr) ExFreePoolWithTag(buffer, kPoolTagDriver);
  GiveUnit(&engine.feedbackUnits);
  DropInFlight(&engine.feedbackInFlight, &engine.feedbackInFlightLock, &engine.feedbackDrained);
}

}  // namespace iso_engine

// A failure resets render and resubmits through a work item. A good value is checked and stored as
// the latest feedback under feedbackLock, where RenderLength reads it.
void IsoStreamEngine::ProcessFeedback(NTSTATUS status, ULONG value, StreamTransferRecord* record) {
  if (!NT_SUCCESS(status)) {
    if (IsDeviceGone(status)) host.MarkRemoved();
    KeSetEvent(&render.reset, IO_NO_INCREMENT, FALSE);
  } else {
    InterlockedIncrement64(&counters.feedbackTransfers);
    const ULONG checked = CheckedFeedback(value);
    if (StreamingInterface* si = device->GetInterface(kIsoRender)) {
      QueuedLockHold guard(&si->feedbackLock);
      si->feedbackLatest = checked;
    }
  }
  if (record == nullptr) return;
  if (!NT_SUCCESS(status)) {
    // With no work item, the transfer is dropped as in QueueFeedbackTransfer's refusal.
    if (QueueWork(record, ResubmitFeedbackWork)) return;
    PUCHAR buffer = record->buffer;
    FreeRecord(record);
    if (buffer != nullptr) ExFreePoolWithTag(buffer, kPoolTagDriver);
    GiveUnit(&feedbackUnits);
    DropInFlight(&feedbackInFlight, &feedbackInFlightLock, &feedbackDrained);
    KeSetEvent(&render.reset, IO_NO_INCREMENT, FALSE);
    return;
  }
  // The first good feedback of a run releases all the render units at once; the compare-exchange
  // lets this happen once, until ResetRender takes the units back and clears the flag.
  if (InterlockedCompareExchange(reinterpret_cast<LONG volatile*>(&renderDataFlowing), 1, 0) == 0)
    KeReleaseSemaphore(&render.units, IO_NO_INCREMENT, static_cast<LONG>(tuning.renderTransfers), FALSE);
  QueueFeedbackTransfer(*this, record->buffer, record);
}

}  // namespace drivers::iso
