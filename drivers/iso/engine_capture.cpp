// The capture side: its thread keeps the capture transfers in flight; each completion goes through the
// capture DPC, which hands the data on and resubmits the transfer at once.
#include "drivers/common/capture_convert.h"
#include "drivers/common/driver_pool.h"
#include "drivers/common/driver_trace.h"
#include "drivers/common/trace_hex.h"
#include "drivers/iso/driver.h"
#include "drivers/iso/engine.h"
#include "drivers/iso/engine_internal.h"

namespace drivers::iso {

using namespace iso_engine;

namespace iso_engine {

// Entry point of the capture system thread: the context must be the engine, and the thread ends
// itself once CaptureLoop returns.
void CaptureThread(PVOID context) {
  static_cast<IsoStreamEngine*>(context)->CaptureLoop();
  PsTerminateSystemThread(STATUS_SUCCESS);
}

// Runs when the bus finishes a capture transfer: the record carries its engine, so the completion
// only stamps the record and queues it for the capture DPC.
void CaptureCompletion(NTSTATUS status, ULONG bytes, ULONG startFrame, PVOID context, ULONG /*duration*/) {
  auto* record = static_cast<StreamTransferRecord*>(context);
  record->owner->Completed(record->owner->capture, record, status, bytes, startFrame);
}

// Hands every queued capture completion, one at a time and in arrival order, to
// ProcessCaptureTransfer.
void CaptureDpc(PKDPC /*dpc*/, PVOID context, PVOID, PVOID) {
  auto& engine = *static_cast<IsoStreamEngine*>(context);
  engine.DrainCompleted(engine.capture, &IsoStreamEngine::ProcessCaptureTransfer);
}

}  // namespace iso_engine

// Gives 0 when the bus interface offers no QueryBusTime, so every frame taken from it then reads
// 0.
ULONG IsoStreamEngine::CurrentFrame() {
  ULONG frame = 0;
  const USB_BUS_INTERFACE_USBDI_V1& bus = device->BusInterface();
  if (bus.QueryBusTime != nullptr) bus.QueryBusTime(bus.BusContext, &frame);
  return frame;
}

// Stamps the record with its arrival frame and result and appends it to the direction's completed
// list. A DPC is queued only for the first record on an empty list with no drain running: a queued
// DPC or a running drain picks up the later ones, so three completions before the DPC runs queue
// it once.
void IsoStreamEngine::Completed(Direction& d, StreamTransferRecord* record, NTSTATUS status, ULONG bytes,
                                ULONG startFrame) {
  record->completionFrame = CurrentFrame();
  record->status = status;
  record->bytesTransferred = bytes;
  record->busStartFrame = startFrame;
  bool queue;
  {
    QueuedLockHold guard(&d.completedLock);
    // Decided under the same lock in which DrainCompleted tests for an empty list and clears
    // draining, so each record is either seen by the running drain or queues a new DPC.
    queue = IsListEmpty(&d.completed) && !d.draining;
    InsertTailList(&d.completed, &record->completedLinks);
    // KeepWindowsCaptureInTime reads this to tell completions held up behind a late DPC from
    // capture that has really stopped.
    d.lastArrivalFrame = record->completionFrame;
  }
  if (queue) KeInsertQueueDpc(&d.dpc, nullptr, nullptr);
}

// Only one drain runs per direction; a second call returns at once. Each record is processed
// outside the lock, so completions arriving meanwhile are appended and taken by the same loop.
void IsoStreamEngine::DrainCompleted(Direction& d, void (IsoStreamEngine::*process)(StreamTransferRecord*)) {
  {
    QueuedLockHold guard(&d.completedLock);
    if (d.draining) return;
    d.draining = true;
  }
  for (;;) {
    StreamTransferRecord* record;
    {
      QueuedLockHold guard(&d.completedLock);
      if (IsListEmpty(&d.completed)) {
        d.draining = false;
        return;
      }
      record = CONTAINING_RECORD(RemoveHeadList(&d.completed), StreamTransferRecord, completedLinks);
    }
    (this->*process)(record);
  }
}

// Takes a record from the lookaside list and zeroes it, so its status, links and work item start
// empty. Gives null when the list cannot supply one. The record only points at the buffer: callers
// free the buffer themselves.
StreamTransferRecord* IsoStreamEngine::NewRecord(PUCHAR buffer, ULONG length) {
  auto* record = static_cast<StreamTransferRecord*>(ExAllocateFromNPagedLookasideList(&recordPool));
  if (record == nullptr) return nullptr;
  RtlZeroMemory(record, sizeof(*record));
  record->buffer = buffer;
  record->length = length;
  record->owner = this;
  return record;
}

void IsoStreamEngine::FreeRecord(StreamTransferRecord* record) { ExFreeToNPagedLookasideList(&recordPool, record); }

// Each pass takes one unit from capture.units before looking at the events, so the semaphore's
// count bounds the transfers in flight. Stop returns the unit and ends the loop, reset restarts
// the pipe, and go turns the unit into a transfer.
void IsoStreamEngine::CaptureLoop() {
  // A reset left over from an earlier run would otherwise send the first pass straight into the
  // reset path.
  KeClearEvent(&capture.reset);
  PVOID unitOrStop[2] = {&capture.units, &capture.stop};
  PVOID events[3] = {&capture.stop, &capture.reset, &capture.go};
  for (;;) {
    // Stop ends the wait for a unit too: a device that no longer completes must not hold the thread.
    if (KeWaitForMultipleObjects(2, unitOrStop, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr) !=
        STATUS_WAIT_0)
      break;
    // WaitAny reports the lowest signalled index, so stop wins over reset and reset wins over go.
    const NTSTATUS which =
        KeWaitForMultipleObjects(3, events, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
    if (which == STATUS_WAIT_0) {
      GiveUnit(&capture.units);
      break;
    }
    // Aborting the pipe makes the in-flight transfers complete; with reset still set,
    // SubmitNextCapture refuses each one and drops it, so drained is set once they are all back.
    // Only then is the pipe reset.
    if (which == STATUS_WAIT_1) {
      GiveUnit(&capture.units);
      StreamingInterface* si = device->GetInterface(kIsoCapture);
      if (si != nullptr && si->pipe != nullptr) device->AbortPipe(si->pipe);
      WaitFor(&capture.drained);
      if (si != nullptr && si->pipe != nullptr) device->ResetPipe(si->pipe);
      Reschedule(capture);
      // Clearing firstData makes the next completion set it again rather than measure a gap from a
      // completion before the reset.
      KeClearEvent(&capture.firstData);
      // Reset is cleared only after the drain, so no completion can resubmit while the pipe is
      // being reset.
      KeClearEvent(&capture.reset);
      // Tells the first good completion after the reset to count the frames lost and to fill the
      // Windows stream with silence for them.
      InterlockedExchange(&captureResumed, 1);
      InterlockedIncrement64(&counters.captureResets);
      const bool asioDriven = asioSource.CaptureDriven();
      // A render side timed by the capture clock, or driven by capture through ASIO, loses its
      // timing with this reset, so it resets too.
      if (timing == RenderTiming::CaptureClocked || asioDriven) KeSetEvent(&render.reset, IO_NO_INCREMENT, FALSE);
      if (asioDriven) asioBuffers.Abort();
      continue;
    }
    AddInFlight(&capture.inFlight, &capture.inFlightLock, &capture.drained);
    SubmitNextCapture(nullptr, nullptr);
  }
  // After stop, every transfer must be back before the pipe is reset.
  WaitFor(&capture.drained);
  StreamingInterface* si = device->GetInterface(kIsoCapture);
  if (si != nullptr && si->pipe != nullptr) device->ResetPipe(si->pipe);
}

// Called with nulls for a new transfer, and with the completed record and its buffer to resubmit.
// On refusal or a failed submission, the unit goes back, the record and buffer are freed and the
// transfer leaves the in-flight count.
void IsoStreamEngine::SubmitNextCapture(PUCHAR buffer, StreamTransferRecord* record) {
  bool refused = Signalled(&capture.stop) || Signalled(&capture.reset) ||
                 (timing != RenderTiming::CaptureClocked && !Signalled(&capture.go));
  const ULONG largest = captureActive.largestTransferBytes;
  if (!refused && buffer == nullptr) {
    buffer = largest == 0 ? nullptr : static_cast<PUCHAR>(ExAllocatePoolWithTag(gPoolType, largest, kPoolTagDriver));
    // Counted before the result is known, so failed allocations count too.
    InterlockedIncrement64(&counters.recordAllocations);
    refused = buffer == nullptr;
  }
  if (!refused && record == nullptr) {
    record = NewRecord(buffer, largest);
    refused = record == nullptr;
  }
  if (!refused) {
    // A resubmitted record asks for the largest transfer again, whatever its last one delivered.
    record->length = largest;
    NTSTATUS status;
    {
      // The start frame is taken and submitted under one hold of scheduleLock, so transfers reach
      // the bus in the order of their start frames.
      QueuedLockHold schedule(&capture.scheduleLock);
      const ULONG start = TakeStartFrame(capture, CurrentFrame(), tuning.captureMs, kCaptureStartLead, true);
      record->startFrame = start;
      status = device->SubmitCaptureTransfer(buffer, record->length, CaptureCompletion, record, start);
    }
    if (NT_SUCCESS(status)) return;
    DriverTrace(TRACE_LEVEL_ERROR, "capture submission refused 0x%08x", status);
    // Setting reset makes the loop's reset path drain and reschedule capture.
    KeSetEvent(&capture.reset, IO_NO_INCREMENT, FALSE);
  }
  GiveUnit(&capture.units);
  if (record != nullptr) FreeRecord(record);
  if (buffer != nullptr) ExFreePoolWithTag(buffer, kPoolTagDriver);
  DropInFlight(&capture.inFlight, &capture.inFlightLock, &capture.drained);
}

// Measures the bus frames since the direction's previous completion. A gap of at least step ×
// inFlight turns a good status into an error to force a reset. With step 2 and inFlight 4: 8
// frames or more resets, 3 to 7 only trace, and 2 or fewer pass silently. The unsigned subtraction
// stays right across the frame counter's wrap.
NTSTATUS IsoStreamEngine::GapChecked(Direction& d, const StreamTransferRecord* record, ULONG step,
                                     ULONG inFlight) {
  NTSTATUS status = record->status;
  const ULONG frame = record->completionFrame;
  const char* name = &d == &capture ? "capture" : "render";
  // The first completion after a start or reset has no previous completion to measure from.
  if (Signalled(&d.firstData)) {
    const ULONG gap = frame - d.lastCompletionFrame;
    if (gap >= step * inFlight && NT_SUCCESS(status)) {
      // As long as every transfer in flight: the schedule has been lost.
      DriverTrace(TRACE_LEVEL_WARNING, "%s completions %u frames apart: reset", name, gap);
      if (&d == &capture) InterlockedIncrement64(&counters.captureGapResets);
      status = STATUS_UNEXPECTED_IO_ERROR;
    } else if (gap > step) {
      DriverTrace(TRACE_LEVEL_INFORMATION, "%s completions %u frames apart", name, gap);
    }
  } else {
    // The first data the start waits for, even when this transfer failed.
    KeSetEvent(&d.firstData, IO_NO_INCREMENT, FALSE);
  }
  // Updated for failed transfers as well, so the next gap is measured from this one.
  d.lastCompletionFrame = frame;
  return status;
}

void IsoStreamEngine::ProcessCaptureTransfer(StreamTransferRecord* record) {
  NTSTATUS status = GapChecked(capture, record, tuning.captureMs, tuning.captureTransfers);
  // A transfer that came back whole but after the schedule was lost still holds the device's frames in
  // their place: they are delivered before the reset, so that a stall loses only what the device could
  // not hand over meanwhile.
  const bool lateButWhole = !NT_SUCCESS(status) && NT_SUCCESS(record->status);
  // The late transfer is handled as a success here, and the reset it calls for is raised at the
  // end of this path.
  if (lateButWhole) status = record->status;
  if (!NT_SUCCESS(status)) {
    InterlockedIncrement64(&counters.captureFailures);
    // A device that is gone also stops capture, so the loop ends instead of resetting over and
    // over.
    if (IsDeviceGone(status)) {
      KeSetEvent(&capture.stop, IO_NO_INCREMENT, FALSE);
      host.MarkRemoved();
    }
    KeSetEvent(&capture.reset, IO_NO_INCREMENT, FALSE);
  } else {
    const ULONG bytes = record->bytesTransferred;
    InterlockedIncrement64(&counters.captureTransfers);
    InterlockedAdd64(&counters.captureBytes, bytes);
    const ULONG endFrame = record->busStartFrame + tuning.captureMs;
    asioSource.CaptureTimedMix(bytes, endFrame);
    waveSource.CaptureTimedMix(bytes, endFrame);
    TakeCaptureMeasure(*this, bytes);
    const ULONG frameBytes = captureActive.bytesPerFrame;
    // Frames above the nominal transfer feed the render side's extra. With nominal 96 bytes,
    // 4-byte frames and 100 bytes received, extra is 1; 98 bytes gives 0 because the signed
    // division truncates. Values outside the format's low–high range are ignored.
    if (timing == RenderTiming::CaptureClocked && Signalled(&render.firstData) && frameBytes != 0) {
      const LONG extra = (static_cast<LONG>(bytes) - static_cast<LONG>(captureActive.nominalTransferBytes)) /
                         static_cast<LONG>(frameBytes);
      if (extra >= captureActive.extraFramesLow && extra <= captureActive.extraFramesHigh) {
        QueuedLockHold guard(&extraLock);
        // A transfer that came after its time was stood in for by the device's clock.
        if (static_cast<LONG>(record->busStartFrame - extraCreditEnd) >= 0) extraFrames += extra;
      }
    }
    // The device's frames a reset lost count with those delivered.
    const bool resumed = InterlockedExchange(&captureResumed, 0) != 0;
    const ULONGLONG lostFrames = resumed ? DeviceFrames(kIsoCapture, captureDataEnd, record->busStartFrame) : 0;
    {
      QueuedLockHold guard(&deviceClockLock);
      const ULONG frames = frameBytes == 0 ? 0 : bytes / frameBytes;
      captureClock.Observe(record->busStartFrame, endFrame, frames);
      // captureCount is the running total of device frames, and CaptureCount extrapolates from it
      // and captureDataEnd.
      captureCount += lostFrames + frames;
      captureDataEnd = endFrame;  // with the count: the render thread reads both under this lock
    }
    // Capture-clocked capture also runs before go, but nothing is delivered until go is set.
    if (Signalled(&capture.go)) {
      if (asioBuffers.HasCaptureRing()) asioBuffers.CaptureRing().Write(record->buffer, bytes, false);
      asioBuffers.DeliverCapture();
      DeliverWindowsCaptureAt(record, resumed);
    }
    KeepWindowsRenderInTime(endFrame);
    if (lateButWhole) {
      InterlockedIncrement64(&counters.captureFailures);
      KeSetEvent(&capture.reset, IO_NO_INCREMENT, FALSE);
    }
  }
  // Every path resubmits with the same record and buffer; if SubmitNextCapture refuses, it frees
  // them.
  SubmitNextCapture(record->buffer, record);
}

// captureWindowsEnd is the bus frame up to which the Windows stream holds data or silence. A
// transfer starting before it loses its covered head: the covered bytes are clamped to the
// transfer, so one that is wholly covered delivers nothing. After a reset the gap is filled with
// silence first. The end only moves forward.
void IsoStreamEngine::DeliverWindowsCaptureAt(const StreamTransferRecord* record, bool resumed) {
  const ULONG start = record->busStartFrame;
  const ULONG end = start + tuning.captureMs;
  ULONG bytes = record->bytesTransferred;
  const UCHAR* data = record->buffer;
  QueuedLockHold guard(&captureWindowsLock);
  if (static_cast<LONG>(captureWindowsEnd - start) > 0) {
    // Silence already stands for the start of this transfer, which came after its time: only what lies
    // beyond it is new.
    const ULONGLONG covered = DeviceFrames(kIsoCapture, start, captureWindowsEnd) * captureActive.bytesPerFrame;
    const ULONG dropped = covered < bytes ? static_cast<ULONG>(covered) : bytes;
    data += dropped;
    bytes -= dropped;
  } else if (resumed) {
    // A Windows capture position that stood still through a reset would lag the device by the frames lost,
    // and a client that slept through it could take laps for them and read the lap before as new: the lost
    // frames are recorded as silence.
    SkipWindowsFrames(kIsoCapture, DeviceFrames(kIsoCapture, captureWindowsEnd, start));
  }
  DeliverWindowsCapture(data, bytes);
  if (static_cast<LONG>(end - captureWindowsEnd) > 0) captureWindowsEnd = end;
}

// Called from good render completions. When no capture completion has arrived for captureMs ×
// captureTransfers frames, the Windows stream is filled with silence up to that far behind now.
// With 2 and 4 the limit is 8: at frame 1000, with the last arrival at 990, silence runs up to
// 992.
void IsoStreamEngine::KeepWindowsCaptureInTime() {
  if (!hasCapture || !Signalled(&capture.go)) return;
  const ULONG overdue = tuning.captureMs * tuning.captureTransfers;
  const ULONG now = CurrentFrame();
  {
    // Completions that came and wait for a DPC held up are not overdue: their data is on its way.
    QueuedLockHold guard(&capture.completedLock);
    if (now - capture.lastArrivalFrame < overdue) return;
  }
  const ULONG to = now - overdue;
  QueuedLockHold guard(&captureWindowsLock);
  if (static_cast<LONG>(to - captureWindowsEnd) <= 0) return;
  SkipWindowsFrames(kIsoCapture, DeviceFrames(kIsoCapture, captureWindowsEnd, to));
  captureWindowsEnd = to;
}

// Converts whole device frames to the client's format and writes them into the queued buffer
// records in order. With 6-byte device frames, 24 bytes give 4 frames; with 4-byte Windows frames,
// a record with 10 bytes left takes 2 frames and, with 2 bytes left, is returned; the next record
// takes the rest. With no records queued, the data is dropped and the position synced.
void IsoStreamEngine::DeliverWindowsCapture(const UCHAR* data, ULONG bytes) {
  const ULONG deviceFrame = captureActive.bytesPerFrame;
  if (deviceFrame == 0 || !host.AcquireRunning(kIsoCapture)) return;
  const IsoFormat requested = host.RequestedFormat(kIsoCapture);
  const ULONG sampleBytes = requested.bits / 8;
  const ULONG windowsFrame = requested.channels * sampleBytes;
  ULONG frames = bytes / deviceFrame;
  if (windowsFrame != 0) {
    host.QueueBytes(kIsoCapture, frames * windowsFrame);
    ULONG delivered = 0;
    {
      QueuedLockHold guard(&captureRecords.lock);
      if (IsListEmpty(&captureRecords.head)) {
        host.SyncRunning(kIsoCapture);
      } else {
        const UCHAR* source = data;
        while (frames != 0 && !IsListEmpty(&captureRecords.head)) {
          auto* record = CONTAINING_RECORD(captureRecords.head.Flink, IsoBufferRecord, link);
          ULONG fit = record->remaining / windowsFrame;
          if (fit > frames) fit = frames;
          ConvertCaptureFrames(record->current, requested.channels, sampleBytes, source, captureActive.channels,
                               captureActive.bits / 8, deviceFrame, fit);
          if (gDumpCapture == kDumpCapture) DumpHex(record->current, fit * windowsFrame);
          record->current += fit * windowsFrame;
          record->remaining -= fit * windowsFrame;
          delivered += fit * windowsFrame;
          source += fit * deviceFrame;
          frames -= fit;
          // A record with less than a frame left is done with.
          if (record->remaining < windowsFrame) {
            RemoveEntryList(&record->link);
            --captureRecords.count;
            ReturnBufferRecord(record);
          }
        }
        host.AdvancePosition(kIsoCapture, delivered);
      }
    }
  }
  host.ReleaseRunning(kIsoCapture);
}

// The capture clock serves capture, and render as well when render follows the capture clock.
ULONGLONG IsoStreamEngine::DeviceFrames(UCHAR direction, ULONG from, ULONG to) {
  QueuedLockHold guard(&deviceClockLock);
  const bool captureClocked = direction == kIsoCapture || timing == RenderTiming::CaptureClocked;
  return (captureClocked ? captureClock : renderClock).FramesBetween(from, to);
}

// Extrapolates the device frame count from its value at captureDataEnd, forward or backward. With
// 1000 frames at frame 500, frame 503 gives 1000 plus the frames the clock puts between 500 and
// 503. The clock is called directly, not through DeviceFrames, which takes the same lock.
LONGLONG IsoStreamEngine::CaptureCount(ULONG frame) {
  QueuedLockHold guard(&deviceClockLock);
  const LONGLONG count = static_cast<LONGLONG>(captureCount);
  if (static_cast<LONG>(frame - captureDataEnd) >= 0)
    return count + static_cast<LONGLONG>(captureClock.FramesBetween(captureDataEnd, frame));
  return count - static_cast<LONGLONG>(captureClock.FramesBetween(frame, captureDataEnd));
}

// Writes silence for the given frames into every queued buffer record and advances the position.
// When a pass silences less than it queued, that amount is the buffer's size. With 10,000 bytes
// left and 4,000 silenced, 6,000 % 4,000 leaves 2,000 for the next pass.
void IsoStreamEngine::SkipWindowsFrames(UCHAR direction, ULONGLONG frames) {
  if (frames == 0 || !host.AcquireRunning(direction)) return;
  const IsoFormat requested = host.RequestedFormat(direction);
  const ULONG windowsFrame = requested.channels * (requested.bits / 8);
  ULONGLONG left = frames * windowsFrame;
  IsoBufferRecordList& records = BufferRecords(direction);
  // Whole laps of the buffer need no writing: once its size shows, only the rest is written.
  constexpr ULONG kPiece = 1u << 20;
  while (left != 0 && windowsFrame != 0) {
    const ULONG piece = left < kPiece ? static_cast<ULONG>(left) : kPiece / windowsFrame * windowsFrame;
    host.QueueBytes(direction, piece);
    ULONG silenced = 0;
    {
      QueuedLockHold guard(&records.lock);
      while (!IsListEmpty(&records.head)) {
        auto* record = CONTAINING_RECORD(RemoveHeadList(&records.head), IsoBufferRecord, link);
        --records.count;
        host.FillSilence(direction, record->current, record->remaining);
        silenced += record->remaining;
        ReturnBufferRecord(record);
      }
      host.AdvancePosition(direction, silenced);
    }
    // No records are queued, so nothing more can be written now.
    if (silenced == 0) break;
    left -= silenced;
    if (silenced < piece) left %= silenced;  // the buffer is `silenced` bytes long
  }
  host.ReleaseRunning(direction);
}

}  // namespace drivers::iso
