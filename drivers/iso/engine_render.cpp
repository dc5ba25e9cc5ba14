// The render side: its thread keeps render (and, with explicit feedback, feedback) transfers in flight;
// each render completion goes through the render DPC, which retires the transfer from the render sources
// and sends the record out again with fresh data.
#include <numeric>

#include "drivers/common/driver_pool.h"
#include "drivers/common/driver_trace.h"
#include "drivers/common/trace_hex.h"
#include "drivers/iso/driver.h"
#include "drivers/iso/engine.h"
#include "drivers/iso/engine_internal.h"

namespace drivers::iso {

using namespace iso_engine;

namespace {

constexpr LONGLONG kRenderResetPause = 25 * kMillisecond;

void ResubmitWork(PDEVICE_OBJECT /*device*/, PVOID context) {
  auto* record = static_cast<StreamTransferRecord*>(context);
  IsoStreamEngine& engine = *record->owner;
  PIO_WORKITEM item = record->workItem;
  record->workItem = nullptr;
  IoFreeWorkItem(item);
  engine.SubmitNextRender(record);
  engine.WorkDone();
}

}  // namespace

namespace iso_engine {

void RenderThread(PVOID context) {
  static_cast<IsoStreamEngine*>(context)->RenderThreadBody();
  PsTerminateSystemThread(STATUS_SUCCESS);
}

void RenderCompletion(NTSTATUS status, ULONG bytes, ULONG startFrame, PVOID context, ULONG /*duration*/) {
  auto* record = static_cast<StreamTransferRecord*>(context);
  IsoStreamEngine& engine = *record->owner;
  InterlockedDecrement(&engine.renderTransfersInFlight);
  engine.Completed(engine.render, record, status, bytes, startFrame);
}

void RenderDpc(PKDPC /*dpc*/, PVOID context, PVOID, PVOID) {
  auto& engine = *static_cast<IsoStreamEngine*>(context);
  engine.DrainCompleted(engine.render, &IsoStreamEngine::ProcessRenderTransfer);
}

void TakeCaptureMeasure(IsoStreamEngine& engine, ULONG captureBytes) {
  QueuedLockHold guard(&engine.measurementLock);
  IsoStreamEngine::Measurement& m = engine.measurement;
  if (m.armed == 0) return;
  const IsoActiveFormat& capture = engine.ActiveFormat(kIsoCapture);
  const IsoActiveFormat& render = engine.ActiveFormat(kIsoRender);
  if (capture.bytesPerFrame == 0) return;
  LIST_ENTRY* entry = engine.freeRenderRecords.Flink;
  for (ULONG i = 0; i < m.index && entry != &engine.freeRenderRecords; ++i) entry = entry->Flink;
  if (entry == &engine.freeRenderRecords) {
    m.armed = 0;
    KeSetEvent(&m.done, IO_NO_INCREMENT, FALSE);
    return;
  }
  auto* record = CONTAINING_RECORD(entry, StreamTransferRecord, freeLinks);
  record->length += captureBytes / capture.bytesPerFrame * render.bytesPerFrame;
  const ULONG perRender = engine.Tuning().captureMs == 0 ? 1 : engine.Tuning().renderMs / engine.Tuning().captureMs;
  if (++m.counted < (perRender == 0 ? 1 : perRender)) return;
  m.counted = 0;
  ++m.index;
  if (entry->Flink == &engine.freeRenderRecords) {
    // The last record measured: what it holds beyond nominal is the first extra the stream owes.
    if (render.bytesPerFrame != 0) {
      QueuedLockHold extra(&engine.extraLock);
      engine.extraFrames = (static_cast<LONG>(record->length) - static_cast<LONG>(render.nominalTransferBytes)) /
                           static_cast<LONG>(render.bytesPerFrame);
    }
    m.armed = 0;
    KeSetEvent(&m.done, IO_NO_INCREMENT, FALSE);
  }
}

}  // namespace iso_engine

void IsoStreamEngine::RenderThreadBody() {
  const ULONG largest = renderActive.largestTransferBytes;
  for (ULONG i = 0; i < tuning.renderTransfers && largest != 0; ++i) {
    auto* buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(gPoolType, largest, kPoolTagDriver));
    PMDL mdl = buffer == nullptr ? nullptr : IoAllocateMdl(buffer, largest, FALSE, FALSE, nullptr);
    StreamTransferRecord* record = mdl == nullptr ? nullptr : NewRecord(buffer, 0);
    if (record == nullptr) {
      if (mdl != nullptr) IoFreeMdl(mdl);
      if (buffer != nullptr) ExFreePoolWithTag(buffer, kPoolTagDriver);
      continue;
    }
    MmBuildMdlForNonPagedPool(mdl);
    record->mdl = mdl;
    QueuedLockHold guard(&freeRenderLock);
    InsertTailList(&freeRenderRecords, &record->freeLinks);
  }
  RenderLoop();
  // Transfers the loop gave up on never reached their completion's retirement: no source keeps them.
  asioSource.ForgetInFlight();
  waveSource.ForgetInFlight();
  QueuedLockHold guard(&freeRenderLock);
  while (!IsListEmpty(&freeRenderRecords)) {
    auto* record = CONTAINING_RECORD(RemoveHeadList(&freeRenderRecords), StreamTransferRecord, freeLinks);
    IoFreeMdl(record->mdl);
    ExFreePoolWithTag(record->buffer, kPoolTagDriver);
    FreeRecord(record);
  }
}

void IsoStreamEngine::BeginRenderRun() {
  if (timing == RenderTiming::CaptureClocked)
    MeasureRenderLengths();
  else if (timing == RenderTiming::ExplicitFeedback)
    KeSetEvent(&feedbackRunning, IO_NO_INCREMENT, FALSE);
}

void IsoStreamEngine::DrainRender() {
  WaitFor(&render.drained);
  if (timing == RenderTiming::ExplicitFeedback) {
    KeClearEvent(&feedbackRunning);
    WaitFor(&feedbackDrained);
  }
}

void IsoStreamEngine::RenderLoop() {
  KeClearEvent(&render.reset);
  BeginRenderRun();
  PVOID units[3] = {&render.units, &feedbackUnits, &render.stop};
  PVOID events[3] = {&render.stop, &render.reset, &render.go};
  for (;;) {
    const NTSTATUS unit =
        KeWaitForMultipleObjects(3, units, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
    if (unit == STATUS_WAIT_0 + 2) break;
    PKSEMAPHORE held = unit == STATUS_WAIT_0 ? &render.units : &feedbackUnits;
    const NTSTATUS which =
        KeWaitForMultipleObjects(3, events, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
    if (which == STATUS_WAIT_0) {
      GiveUnit(held);
      break;
    }
    if (which == STATUS_WAIT_1) {
      GiveUnit(held);
      ResetRender();
      continue;
    }
    if (held == &render.units) {
      AddInFlight(&render.inFlight, &render.inFlightLock, &render.drained);
      SubmitNextRender(nullptr);
    } else {
      AddInFlight(&feedbackInFlight, &feedbackInFlightLock, &feedbackDrained);
      QueueFeedbackTransfer(*this, nullptr, nullptr);
    }
  }
  DrainRender();
}

void IsoStreamEngine::ResetRender() {
  InterlockedIncrement64(&counters.renderResets);
  {
    // No Windows data goes out from here to the run's first data transfer: capture completions keep the
    // position moving meanwhile.
    QueuedLockHold guard(&freeRenderLock);
    renderResumed = renderDataSent;
  }
  DrainRender();
  StreamingInterface* si = device->GetInterface(kIsoRender);
  if (si != nullptr && si->pipe != nullptr) device->ResetPipe(si->pipe);
  if (timing == RenderTiming::ExplicitFeedback) {
    if (si != nullptr && si->feedbackPipe != nullptr) device->ResetPipe(si->feedbackPipe);
    if (renderDataFlowing != 0) {
      LARGE_INTEGER now{};
      for (ULONG i = 0; i < tuning.renderTransfers; ++i)
        KeWaitForSingleObject(&render.units, Executive, KernelMode, FALSE, &now);
      renderDataFlowing = 0;
    }
  }
  KeClearEvent(&render.reset);
  Delay(kRenderResetPause);
  {
    QueuedLockHold guard(&freeRenderLock);
    Reschedule(render);
    KeClearEvent(&render.firstData);
    asioSource.ResetOffset();
    waveSource.ResetOffset();
    shortfallBeforeReset = RunShortfall(renderDataEnd);
  }
  BeginRenderRun();
  if (asioSource.CaptureDriven()) asioBuffers.Abort();
}

void IsoStreamEngine::MeasureRenderLengths() {
  {
    QueuedLockHold guard(&freeRenderLock);
    for (LIST_ENTRY* e = freeRenderRecords.Flink; e != &freeRenderRecords; e = e->Flink)
      CONTAINING_RECORD(e, StreamTransferRecord, freeLinks)->length = 0;
  }
  {
    QueuedLockHold guard(&measurementLock);
    measurement.index = 0;
    measurement.counted = 0;
    KeClearEvent(&measurement.done);
    measurement.armed = 1;
  }
  PVOID objects[3] = {&measurement.done, &capture.stop, &render.stop};
  const NTSTATUS which = KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
  if (which == STATUS_WAIT_0) return;
  if (which == STATUS_WAIT_1) KeSetEvent(&render.stop, IO_NO_INCREMENT, FALSE);
  QueuedLockHold guard(&measurementLock);
  measurement.armed = 0;
}

ULONG IsoStreamEngine::RenderLength(StreamTransferRecord* record) {
  if (timing != RenderTiming::CaptureClocked) {
    ULONG value = 0;
    StreamingInterface* si = device->GetInterface(kIsoRender);
    if (timing == RenderTiming::ExplicitFeedback && si != nullptr) {
      QueuedLockHold guard(&si->feedbackLock);
      si->feedbackInUse = si->feedbackLatest;
      value = si->feedbackInUse;
    }
    record->feedbackValue = value;
    return device->GetRenderTransferBytes(tuning.renderMs, value);
  }
  if (!Signalled(&render.firstData)) return record->length;
  CreditOverdueCapture();
  LONG taken;
  {
    QueuedLockHold guard(&extraLock);
    taken = extraFrames;
    if (taken < renderActive.extraFramesLow) taken = renderActive.extraFramesLow;
    if (taken > renderActive.extraFramesHigh) taken = renderActive.extraFramesHigh;
    extraFrames -= taken;
  }
  const LONG length = static_cast<LONG>(renderActive.nominalTransferBytes) +
                      taken * static_cast<LONG>(renderActive.bytesPerFrame);
  return length < 0 ? 0 : static_cast<ULONG>(length);
}

void IsoStreamEngine::CreditOverdueCapture() {
  const ULONG frameBytes = captureActive.bytesPerFrame;
  if (frameBytes == 0 || tuning.captureMs == 0) return;
  const ULONG to = CurrentFrame() - tuning.captureMs * tuning.captureTransfers;
  ULONG from;
  {
    QueuedLockHold guard(&deviceClockLock);
    from = captureDataEnd;
  }
  {
    QueuedLockHold guard(&extraLock);
    if (static_cast<LONG>(extraCreditEnd - from) > 0) from = extraCreditEnd;
  }
  if (static_cast<LONG>(to - from) <= 0) return;
  // Without it render would send its lowest length for as long as capture is missing and drain the
  // device's buffer: the device would then fall silent and play everything after it late.
  const LONGLONG nominal =
      static_cast<LONGLONG>(captureActive.nominalTransferBytes / frameBytes) * (to - from) / tuning.captureMs;
  const LONGLONG extra = static_cast<LONGLONG>(DeviceFrames(kIsoCapture, from, to)) - nominal;
  QueuedLockHold guard(&extraLock);
  extraFrames += static_cast<LONG>(extra);
  extraCreditEnd = to;
}

void IsoStreamEngine::SubmitNextRender(StreamTransferRecord* returned) {
  QueuedLockHold guard(&freeRenderLock);
  const bool fromCompletion = returned != nullptr;
  if (returned != nullptr) {
    returned->length = 0;
    InsertTailList(&freeRenderRecords, &returned->freeLinks);
  }
  bool idle = !Signalled(&render.go) || Signalled(&render.reset) || IsListEmpty(&freeRenderRecords);
  if (!idle && Signalled(&render.stop)) {
    QueuedLockHold records(&renderRecords.lock);
    idle = IsListEmpty(&renderRecords.head);
  }
  if (idle) {
    // Nothing goes out: the transfer's unit returns and it counts as in flight no more.
    GiveUnit(&render.units);
    DropInFlight(&render.inFlight, &render.inFlightLock, &render.drained);
    return;
  }
  auto* record = CONTAINING_RECORD(RemoveHeadList(&freeRenderRecords), StreamTransferRecord, freeLinks);
  bool sent = false;
  const ULONG length = RenderLength(record);
  if (length == 0) {
    // Capture-clocked only: no measured length, the render side starts again.
    KeSetEvent(&render.reset, IO_NO_INCREMENT, FALSE);
  } else if (length > renderActive.largestTransferBytes) {
    // Sound behaviour for a length no packet plan can hold: reset rather than retaking the record at once.
    DriverTrace(TRACE_LEVEL_WARNING, "render length %u above the largest transfer %u: reset", length,
                renderActive.largestTransferBytes);
    InterlockedIncrement64(&counters.renderOverlong);
    KeSetEvent(&render.reset, IO_NO_INCREMENT, FALSE);
  } else {
    record->length = length;
    RtlFillMemory(record->buffer, length, asioBuffers.IdleByte());
    if (fromCompletion) {
      if (!asioSource.CaptureDriven()) asioSource.BuildTimeMix(record);
      if (!waveSource.CaptureDriven()) {
        CatchUpWindowsRender();
        waveSource.BuildTimeMix(record);
      }
    }
    if (gDumpCapture == kDumpRender) DumpHex(record->buffer, length);
    // Listed before it goes out: its completion may come, and be retired, before the submission returns.
    asioSource.RecordInFlight(record);
    waveSource.RecordInFlight(record);
    InterlockedIncrement(&renderTransfersInFlight);
    NTSTATUS status;
    if (duplex) {
      QueuedLockHold schedule(&render.scheduleLock);
      const bool runStarts = render.restart != 0;
      const ULONG now = CurrentFrame();
      const ULONG lead = runStarts ? kRenderStartLead + RunPhaseDelay(now + kRenderStartLead) : kRenderStartLead;
      const ULONG start = TakeStartFrame(render, now, tuning.renderMs, lead, false);
      if (runStarts && !runPhaseKnown) {
        runPhaseFrame = start;
        runPhaseKnown = timing == RenderTiming::CaptureClocked;
      }
      record->startFrame = start;
      status = device->BuildRenderTransferAtFrame(record->buffer, record->mdl, length, tuning.renderMs,
                                                  RenderCompletion, record, start, &record->packed);
      if (runStarts) {
        runStartCount = timing == RenderTiming::CaptureClocked ? CaptureCount(start) : 0;
        runSent = 0;
      }
      if (NT_SUCCESS(status) && renderActive.bytesPerFrame != 0) runSent += length / renderActive.bytesPerFrame;
      if (NT_SUCCESS(status) && fromCompletion) {
        renderDataEnd = renderPositionFrame = start + tuning.renderMs;
        renderDataSent = true;
      }
    } else {
      status = device->BuildRenderTransfer(record->buffer, record->mdl, length, tuning.renderMs, RenderCompletion,
                                           record, &record->packed);
    }
    if (NT_SUCCESS(status)) {
      sent = true;
    } else {
      asioSource.WithdrawInFlight(record);
      waveSource.WithdrawInFlight(record);
      InterlockedDecrement(&renderTransfersInFlight);
      DriverTrace(TRACE_LEVEL_ERROR, "render submission refused 0x%08x", status);
      KeSetEvent(&render.reset, IO_NO_INCREMENT, FALSE);
    }
  }
  if (sent) return;
  record->length = 0;
  InsertHeadList(&freeRenderRecords, &record->freeLinks);
  GiveUnit(&render.units);
  DropInFlight(&render.inFlight, &render.inFlightLock, &render.drained);
}

ULONG IsoStreamEngine::RunPhaseDelay(ULONG first) {
  if (!runPhaseKnown) return 0;
  // The device starts playing once its buffer holds its start level, which it sees a packet at a time: the
  // frames that time holds depend on the clock's phase where the run starts. A run that starts in the first
  // run's phase fills it in the same time and the same frames, so the data the position places goes on at
  // its very frame. A clock that drifts has no such frame: the run starts at once.
  const ULONGLONG rate = renderActive.rate;
  // A locked clock comes back to a phase every 1000 / gcd(rate, 1000) bus frames.
  const ULONG period = 1000 / std::gcd(renderActive.rate, ULONG{1000});
  for (ULONG delay = 0; delay < period; ++delay) {
    const ULONG frame = first + delay;
    if (static_cast<LONG>(frame - runPhaseFrame) <= 0) return 0;
    if (DeviceFrames(kIsoRender, runPhaseFrame, frame) * 1000 == static_cast<ULONGLONG>(frame - runPhaseFrame) * rate)
      return delay;
  }
  return 0;
}

void IsoStreamEngine::CatchUpWindowsRender() {
  if (!renderResumed) return;
  renderResumed = false;
  // Only a schedule of start frames says when the transfer plays; without one the data goes on late.
  if (!duplex) return;
  ULONG start;
  {
    QueuedLockHold schedule(&render.scheduleLock);
    start = NextStartFrame(render, CurrentFrame(), tuning.renderMs, kRenderStartLead, false);
  }
  // The Windows position stood for renderPositionFrame (the last data before the reset, or where capture
  // completions moved it since); the device's time went on to this transfer's start. A render side that
  // follows the capture clock also sent short while capture data was missing (the device's buffer drained),
  // and its buffer fills again at the restart: the position skips that shortfall too, so that the data goes
  // on where the device had played up to, and it takes off what this run's own first transfers sent short.
  const LONGLONG span = static_cast<LONG>(start - renderPositionFrame) >= 0
                            ? static_cast<LONGLONG>(DeviceFrames(kIsoRender, renderPositionFrame, start))
                            : -static_cast<LONGLONG>(DeviceFrames(kIsoRender, start, renderPositionFrame));
  const LONGLONG skip = span + shortfallBeforeReset - RunShortfall(start);
  SkipWindowsFrames(kIsoRender, skip < 0 ? 0 : static_cast<ULONGLONG>(skip));
}

void IsoStreamEngine::KeepWindowsRenderInTime(ULONG captureEnd) {
  if (!duplex) return;
  QueuedLockHold guard(&freeRenderLock);
  if (!renderDataSent || (!renderResumed && !Signalled(&render.reset))) return;
  // Running, render's data reaches (transfers in flight - 1) transfers past the capture data at the least;
  // one transfer less keeps this short of where the run's first data transfer starts, whatever it is.
  const ULONG ahead = tuning.renderTransfers > 2 ? (tuning.renderTransfers - 2) * tuning.renderMs : 0;
  const ULONG frame = captureEnd + ahead;
  if (static_cast<LONG>(frame - renderPositionFrame) <= 0) return;
  SkipWindowsFrames(kIsoRender, DeviceFrames(kIsoRender, renderPositionFrame, frame));
  renderPositionFrame = frame;
}

LONGLONG IsoStreamEngine::RunShortfall(ULONG frame) {
  if (timing != RenderTiming::CaptureClocked) return 0;
  return CaptureCount(frame) - runStartCount - static_cast<LONGLONG>(runSent);
}

void IsoStreamEngine::ProcessRenderTransfer(StreamTransferRecord* record) {
  const NTSTATUS status = GapChecked(render, record, tuning.renderMs, tuning.renderTransfers);
  const ULONG endFrame = record->busStartFrame + tuning.renderMs;
  asioSource.Retire(record, record->bytesTransferred, endFrame);
  waveSource.Retire(record, record->bytesTransferred, endFrame);
  // No source mixes into the transfer any more, and the bus is done with it.
  CUSBAudioCL::FreePackedCopy(InterlockedExchangePointer(&record->packed, nullptr));

  bool failed = !NT_SUCCESS(status);
  if (failed) {
    InterlockedIncrement64(&counters.renderFailures);
    if (IsDeviceGone(status)) {
      KeSetEvent(&render.stop, IO_NO_INCREMENT, FALSE);
      host.MarkRemoved();
    }
  } else if (record->bytesTransferred != record->length) {
    DriverTrace(TRACE_LEVEL_WARNING, "render transfer sent %u of %u bytes", record->bytesTransferred,
                record->length);
    failed = true;
  } else {
    InterlockedIncrement64(&counters.renderTransfers);
    InterlockedAdd64(&counters.renderBytes, record->bytesTransferred);
    const ULONG frameBytes = renderActive.bytesPerFrame;
    QueuedLockHold guard(&deviceClockLock);
    renderClock.Observe(record->busStartFrame, endFrame, frameBytes == 0 ? 0 : record->bytesTransferred / frameBytes);
  }
  if (!failed) KeepWindowsCaptureInTime();
  if (failed) {
    Reschedule(render);
    KeSetEvent(&render.reset, IO_NO_INCREMENT, FALSE);
    if (QueueWork(record, ResubmitWork)) return;
    {
      QueuedLockHold guard(&freeRenderLock);
      record->length = 0;
      InsertTailList(&freeRenderRecords, &record->freeLinks);
    }
    GiveUnit(&render.units);
    DropInFlight(&render.inFlight, &render.inFlightLock, &render.drained);
    return;
  }
  SubmitNextRender(record);
}

}  // namespace drivers::iso
