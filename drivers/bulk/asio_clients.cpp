// CUSBAudioAdapter: the IUSBAudioAsio streaming slots and the client rings. The capture DPC converts every
// capture transfer into the ASIO capture ring and fills the clients' READs from it; the render DPC places
// the clients' WRITEs into the render ring, each client's first WRITE asioMargin frames beyond where its
// first READ ended and the rest back to back, so what a client plays answers what it recorded one buffer
// earlier.
#include "drivers/bulk/adapter.h"
#include "drivers/common/client_irp_queue.h"
#include "drivers/bulk/convert_table.h"
#include "drivers/bulk/margin.h"
#include "drivers/bulk/render_ring.h"
#include "drivers/bulk/trace.h"
#include "drivers/common/driver_pool.h"
#include "include/bulk_transfer_geometry.h"

namespace drivers::bulk {

namespace {

CUSBAudioAdapter* AdapterOf(AsioClientContext* client) { return static_cast<CUSBAudioAdapter*>(client->asio); }

void ReadCancel(PDEVICE_OBJECT, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  AsioClientContext* client = RequestClient(irp);
  CUSBAudioAdapter* adapter = AdapterOf(client);
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&client->readQueueLock, &lock);
  RemoveCancelledIrp(irp);
  KeReleaseInStackQueuedSpinLock(&lock);
  adapter->CancelRoutineDone();
  CompleteClientIrp(irp, STATUS_CANCELLED);
}

void WriteCancel(PDEVICE_OBJECT, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  AsioClientContext* client = RequestClient(irp);
  CUSBAudioAdapter* adapter = AdapterOf(client);
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&adapter->renderRingLock, &lock);
  RemoveCancelledIrp(irp);
  KeReleaseInStackQueuedSpinLock(&lock);
  InterlockedExchangeAdd(&client->queuedFrames,
                         -static_cast<LONG>(IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length /
                                            kClientFrame));
  adapter->CancelRoutineDone();
  CompleteClientIrp(irp, STATUS_CANCELLED);
}

// The data of a READ or WRITE: the system buffer under buffered I/O, else the mapping of its MDL.
PUCHAR RequestData(CUSBAudioAdapter* adapter, PIRP irp) {
  if (adapter->functionalDeviceObject != nullptr &&
      (adapter->functionalDeviceObject->Flags & DO_BUFFERED_IO) != 0)
    return static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
  if (irp->MdlAddress == nullptr) return nullptr;
  return static_cast<PUCHAR>(
      MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority | gMappingPriorityFlags));
}

// Requests finished under the locks are completed after them, in the order they were finished.
void Finish(LIST_ENTRY* done, PIRP irp, NTSTATUS status) {
  if (!NT_SUCCESS(status)) irp->IoStatus.Information = 0;
  irp->IoStatus.Status = status;
  InsertTailList(done, &irp->Tail.Overlay.ListEntry);
}

}  // namespace

void CompleteClientRequests(LIST_ENTRY* done) {
  while (!IsListEmpty(done)) {
    PIRP irp = CONTAINING_RECORD(RemoveHeadList(done), IRP, Tail.Overlay.ListEntry);
    IoCompleteRequest(irp, NT_SUCCESS(irp->IoStatus.Status) ? IO_SOUND_INCREMENT : IO_NO_INCREMENT);
  }
}

namespace {

// `frames` device frames (each `step` bytes, `channels` samples of `bytesPerSample`) into client frames at
// the ring's write position, wrapping at its end. Slots beyond the device's channels keep the zeros the
// ring was allocated with.
void WriteAsioCaptureFrames(AsioCaptureRing& ring, const UCHAR* source, ULONG channels, ULONG bytesPerSample,
                            ULONG step, ULONG frames) {
  if (source == nullptr || bytesPerSample < 1 || bytesPerSample > 4 || channels > kClientFrameSlots ||
      ring.data == nullptr || ring.size == 0 || static_cast<ULONGLONG>(frames) * kClientFrame > ring.size)
    return;
  const ULONG roomToEnd = (ring.size - ring.writePosition) / kClientFrame;
  const ULONG head = frames < roomToEnd ? frames : roomToEnd;
  ConvertFrames(ring.data + ring.writePosition, kClientFrameSlots, 4, kClientFrame, source, channels,
                bytesPerSample, step, head);
  ConvertFrames(ring.data, kClientFrameSlots, 4, kClientFrame, source + static_cast<SIZE_T>(head) * step,
                channels, bytesPerSample, step, frames - head);
  ring.writePosition =
      static_cast<ULONG>((ring.writePosition + static_cast<ULONGLONG>(frames) * kClientFrame) % ring.size);
}

// Copies up to `count` bytes from a client's position to the write position; an unplaced position is
// placed at the write position first (the client gets only what is captured from then on).
ULONG ReadAsioCaptureRing(const AsioCaptureRing& ring, PUCHAR destination, ULONG* position, ULONG count) {
  if (count > ring.size || *position >= ring.size) {
    *position = ring.writePosition;
    return 0;
  }
  const ULONG write = ring.writePosition;
  ULONG copied = 0;
  if (*position < write) {
    copied = count < write - *position ? count : write - *position;
    RtlCopyMemory(destination, ring.data + *position, copied);
    *position += copied;
  } else if (*position > write) {
    const ULONG toEnd = ring.size - *position;
    copied = count < toEnd ? count : toEnd;
    RtlCopyMemory(destination, ring.data + *position, copied);
    if (copied < count) {
      ULONG more = count - copied;
      if (more > write) more = write;
      RtlCopyMemory(destination + copied, ring.data, more);
      copied += more;
    }
    *position = static_cast<ULONG>((static_cast<ULONGLONG>(*position) + copied) % ring.size);
  }
  return copied;
}

// The capture frame index of ring offset `position`: an offset past the write position still holds the
// previous lap.
LONG64 CaptureFrameAt(const AsioCaptureRing& ring, ULONG position) {
  LONG64 index = static_cast<LONG64>(ring.framePosition) + position / kClientFrame;
  if (position > ring.writePosition) index -= ring.size / kClientFrame;
  return index;
}

// Client frames into the render ring from ring offset `position` up to the silence fill position; returns
// the frames written.
ULONG WriteRingFrames(CUSBAudioAdapter* adapter, const RenderRingLayout& layout, const UCHAR* source,
                      ULONG frames, ULONG position) {
  const ULONG total = layout.Frames();
  const ULONG channels = adapter->renderActual.channels;
  if (total == 0 || channels == 0) return 0;
  const ULONG bytesPerSample = adapter->renderActual.bytesPerFrame / channels;
  const ULONG first = layout.FrameAtOffset(position);
  const ULONG fill = layout.FrameAtOffset(RingOffset(layout.capacity, adapter->fillPosition));
  const ULONG room = (fill + total - first) % total;
  const ULONG count = frames < room ? frames : room;
  for (ULONG done = 0; done < count;) {
    const ULONG ringFrame = (first + done) % total;
    // Frames are contiguous only within a packet.
    ULONG run = layout.framesPerPacket - ringFrame % layout.framesPerPacket;
    if (run > count - done) run = count - done;
    ConvertFrames(adapter->renderRing + layout.OffsetOfFrame(ringFrame), channels, bytesPerSample,
                  layout.frameBytes, source + static_cast<SIZE_T>(done) * kClientFrame, kClientFrameSlots, 4,
                  kClientFrame, run);
    done += run;
  }
  return count;
}

void CopyClientWriteIrps(CUSBAudioAdapter* adapter, AsioClientContext* client, const RenderRingLayout& layout,
                         LONGLONG position, LONGLONG limit, LIST_ENTRY* done) {
  const bool hasCapture = adapter->usbDevice->GetInterface(kDirectionCapture) != nullptr;
  if (!hasCapture && static_cast<LONGLONG>(client->renderFramePosition) >= limit) return;
  for (;;) {
    PIRP irp = TakeClientIrp(&client->writeQueue);
    if (irp == nullptr) return;
    if (Signalled(&adapter->engine.renderReset) || !layout.Valid()) {
      Finish(done, irp, STATUS_UNSUCCESSFUL);
      continue;
    }
    PUCHAR data = RequestData(adapter, irp);
    if (data == nullptr) {
      Finish(done, irp, STATUS_UNSUCCESSFUL);
      continue;
    }
    const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
    const ULONG remaining = length - static_cast<ULONG>(irp->IoStatus.Information);
    const ULONG frames = remaining / kClientFrame;
    // Frames whose time the device has already played come too late: written, they would sound a ring lap
    // later among newer data. They are dropped (the device played silence there) and the rest lands in time.
    const LONGLONG behind = position - static_cast<LONGLONG>(client->renderFramePosition);
    const ULONG late = behind <= 0 ? 0 : behind < static_cast<LONGLONG>(frames) ? static_cast<ULONG>(behind) : frames;
    const ULONG placeAt =
        layout.OffsetOfFrame(static_cast<ULONGLONG>(layout.FrameAtOffset(client->renderWritePosition)) + late);
    WriteRingFrames(adapter, layout, data + irp->IoStatus.Information + static_cast<SIZE_T>(late) * kClientFrame,
                    frames - late, placeAt);
    // What did not fit is dropped, and the client's place (in frames and in the ring) moves on past it all
    // the same, so the frame position keeps naming the frame at the write position.
    client->renderFramePosition += frames;
    client->renderWritePosition =
        layout.OffsetOfFrame(static_cast<ULONGLONG>(layout.FrameAtOffset(client->renderWritePosition)) + frames);
    irp->IoStatus.Information += remaining;
    Finish(done, irp, STATUS_SUCCESS);
    if (static_cast<LONGLONG>(client->renderFramePosition) >= limit) return;
  }
}

// The capture frame a client's first WRITE goes asioMargin beyond: where its first READ ended, the input
// that WRITE answers. By the time the render DPC runs, the client may have been served several more READs
// out of one capture transfer; placing against the last of them would add a varying share of a transfer to
// the round trip. When the margin is shorter than what a capture transfer holds beyond one buffer, halves
// early in a transfer would be answered after their place: the WRITE then goes against the end of the
// transfer that completed the first READ, a fixed wait the ASIO driver counts in the latency it reports.
// The last READ is taken when that place has already been played (the client wrote late) and the last READ
// ended beyond it; never an earlier one: the end of the first READ's transfer may lie past every READ served
// yet, and going back to the last of them would lose the same output and play all that follows early, a
// round trip shorter than reported. `lateness` is what the render stream's late start takes off every place
// in the ring.
LONG64 FirstWriteAnswers(CUSBAudioAdapter* adapter, AsioClientContext* client, LONGLONG position, LONG64 lateness) {
  const LONG64 last = InterlockedCompareExchange64(&client->captureFramePosition, 0, 0);
  const LONG64 first = InterlockedCompareExchange64(&client->firstReadFramePosition, 0, 0);
  const LONG64 firstEnd = InterlockedCompareExchange64(&client->firstReadCaptureEnd, 0, 0);
  const ULONG transfer = CaptureLayout(adapter).FramesInBytes(adapter->captureTransferBytes);
  const ULONG margin = adapter->asioMargin;
  LONG64 answers = first;
  if (BulkCaptureTransferWait(transfer, adapter->asioBufferFrames, margin) != 0) answers = firstEnd;
  if (first < 0 || answers < 0) return last;
  if (answers + static_cast<LONG64>(margin) - lateness <= position && last > answers) return last;
  return answers;
}

}  // namespace

// Each direction waits once for the device clock before its thread runs, so the first render transfer goes
// out two clock polls after the capture stream began, and ring frame n plays that long after capture frame
// n. Scheduling, or a clock slow to settle, makes the gap longer and different at every start; a client
// placed by capture frames alone would hear its output that much later each time, against a latency
// reported once. Not yet sent: the gap is at least until now (no client is placed before it is known).
LONG64 RenderStartLateness(CUSBAudioAdapter* adapter) {
  const LONG64 capture = InterlockedCompareExchange64(&adapter->engine.captureStartTime, 0, 0);
  LONG64 render = InterlockedCompareExchange64(&adapter->engine.renderStartTime, 0, 0);
  if (capture == 0) return 0;
  if (render == 0) render = static_cast<LONG64>(KeQueryInterruptTime());
  const LONG64 late = render - capture - 2 * kClockPollInterval;
  if (late <= 0) return 0;
  constexpr LONG64 kInterruptTimePerSecond = 10'000'000;
  return late * adapter->captureActual.sampleRate / kInterruptTimePerSecond;
}

NTSTATUS AsioFormatAtRate(CUSBAudioCL* device, UCHAR direction, ULONG rate, PULONG channels, PULONG bits) {
  const NTSTATUS status = device->GetFormatLimitsAtRate(direction, rate, channels, bits);
  if (NT_SUCCESS(status) && *channels > 2) *channels = 2;
  return status;
}

NTSTATUS QueueClientRead(AsioClientContext* client, PIRP irp) {
  irp->IoStatus.Information = 0;
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&client->readQueueLock, &lock);
  // Checked under the queue's lock, under which a stop switches streaming off before it empties the queue:
  // no READ can slip in behind the stop.
  if (client->suspended != 0 || client->streaming == 0) {
    KeReleaseInStackQueuedSpinLock(&lock);
    CompleteClientIrp(irp, STATUS_UNSUCCESSFUL);
    return STATUS_UNSUCCESSFUL;
  }
  SetRequestClient(irp, client);
  const bool queued = QueueClientIrp(&client->readQueue, irp, ReadCancel);
  KeReleaseInStackQueuedSpinLock(&lock);
  if (!queued) {
    CompleteClientIrp(irp, STATUS_CANCELLED);
    return STATUS_PENDING;
  }
  // One capture transfer can bring several buffers: a READ whose data the ring already holds is served
  // now, or a client with its two halves pending would get two of them per transfer and fall behind.
  ServeClientReads(AdapterOf(client));
  return STATUS_PENDING;
}

// --- IUSBAudioAsio ---

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::WriteClientIrp(PIRP irp) {
  irp->IoStatus.Information = 0;
  // The dispatch found the client and holds it until this returns: the removal cannot clear it meanwhile.
  AsioClientContext* client = RequestClient(irp);
  if (!RenderLayout(this).Valid() || Signalled(&engine.renderReset) || client == nullptr) {
    CompleteClientIrp(irp, STATUS_INVALID_PARAMETER);
    return STATUS_INVALID_PARAMETER;
  }
  const ULONG frames = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length / kClientFrame;
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&renderRingLock, &lock);
  if (client->suspended != 0 || client->streaming == 0) {
    KeReleaseInStackQueuedSpinLock(&lock);
    CompleteClientIrp(irp, STATUS_UNSUCCESSFUL);
    return STATUS_UNSUCCESSFUL;
  }
  const bool queued = QueueClientIrp(&client->writeQueue, irp, WriteCancel);
  if (queued) InterlockedExchangeAdd(&client->queuedFrames, static_cast<LONG>(frames));
  KeReleaseInStackQueuedSpinLock(&lock);
  if (!queued) {
    CompleteClientIrp(irp, STATUS_CANCELLED);
    return STATUS_PENDING;
  }
  KeInsertQueueDpc(&engine.renderKickDpc, nullptr, nullptr);
  return STATUS_PENDING;
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::StartAsio() {
  AdapterMutexHold hold(this);
  if (ReadFlag(removed) != 0) return STATUS_DELETE_PENDING;
  if (ReadFlag(captureWdmRunning) != 0 || ReadFlag(renderWdmRunning) != 0) return STATUS_DEVICE_BUSY;
  if (usbDevice == nullptr) return STATUS_DEVICE_NOT_READY;
  const bool hasCapture = usbDevice->GetInterface(kDirectionCapture) != nullptr;
  if (hasCapture && asioCaptureRing.data == nullptr) {
    // Zeroed: slots of channels the device does not carry are never written and must read as silence.
    auto* data = static_cast<PUCHAR>(ExAllocatePoolWithTag(gPoolType, kAsioCaptureRingBytes, kPoolTagDriver));
    if (data == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(data, kAsioCaptureRingBytes);
    asioCaptureRing = {0, 0, data, kAsioCaptureRingBytes};
  }

  const ULONG rate = currentRate != 0 ? currentRate : pendingRate;
  ULONG speed = kBusSpeedOther;
  GetBusSpeed(&speed);
  asioMargin = EvaluateMarginFormula(speed, rate, asioBufferFrames);
  WriteFlag<UCHAR>(resyncPending, 1);
  WriteFlag<UCHAR>(underrun, 0);

  const ULONG formatRate = HasCommonClock() ? currentRate : pendingRate;
  for (UCHAR direction : {kDirectionCapture, kDirectionRender}) {
    if (usbDevice->GetInterface(direction) == nullptr) continue;
    if (usbDevice->GetCurrentAltSetting(direction) != 0) {
      if ((direction ? captureRequested : renderRequested).sampleRate != pendingRate) return STATUS_UNSUCCESSFUL;
      continue;
    }
    ULONG channels = 0;
    ULONG bits = 0;
    NTSTATUS status = AsioFormatAtRate(usbDevice, direction, formatRate, &channels, &bits);
    if (!NT_SUCCESS(status)) return status;
    if (direction == kDirectionRender) {
      KLOCK_QUEUE_HANDLE lock;
      KeAcquireInStackQueuedSpinLock(&renderRingLock, &lock);
      RtlFillMemory(renderRing, sizeof(renderRing), RenderSilenceByte(this));
      KeReleaseInStackQueuedSpinLock(&lock);
    }
    status = OpenStream(direction, 1, channels, bits, rate);
    if (!NT_SUCCESS(status)) return status;
  }
  const NTSTATUS status = StartStreamEngine(this);
  if (!NT_SUCCESS(status)) return status;
  if (hasCapture) KeSetEvent(&engine.captureRun, IO_NO_INCREMENT, FALSE);
  if (usbDevice->GetInterface(kDirectionRender) != nullptr)
    KeSetEvent(&engine.renderRun, IO_NO_INCREMENT, FALSE);
  return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::StopAsio() {
  AdapterMutexHold hold(this);
  if (ReadFlag(removed) != 0) return STATUS_DELETE_PENDING;
  // Only a streaming client holds start references of its own: without one, the engine belongs to Windows
  // audio (a removal stops ASIO this way whoever streams).
  if (ReadFlag(asioStreaming) == 0) return STATUS_SUCCESS;
  return StopStreamEngine(this);
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::SetBufferFrames(ULONG frames) {
  if (frames < kMinBufferFrames || frames > kMaxBufferFrames) return STATUS_INVALID_PARAMETER;
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&clientListLock, &lock);
  bool streaming = false;
  for (LIST_ENTRY* link = clientList.Flink; link != &clientList; link = link->Flink)
    if (CONTAINING_RECORD(link, AsioClientContext, clientLink)->streaming != 0) streaming = true;
  NTSTATUS status = STATUS_SUCCESS;
  if (!streaming)
    asioBufferFrames = frames;
  else if (frames != asioBufferFrames)
    status = STATUS_UNSUCCESSFUL;
  KeReleaseInStackQueuedSpinLock(&lock);
  return status;
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::TakeCounter(PULONG counter) {
  if (counter == nullptr) return STATUS_INVALID_PARAMETER;
  *counter = static_cast<ULONG>(InterlockedExchange(&eventCounter, 0));
  return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::GetMargin(PULONG frames) {
  if (frames == nullptr) return STATUS_INVALID_PARAMETER;
  *frames = asioMargin;
  return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::SetMargin(ULONG frames) {
  if (frames > kMaxAsioMargin) return STATUS_INVALID_PARAMETER;
  asioMargin = frames;
  return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::ReserveStreams(ULONG capture, ULONG playback, USHORT sampleFormat) {
  return AcquireStreams(capture, playback, sampleFormat == kReserveExclusiveFormat ? 1 : 0);
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::ReleaseReservedStreams(ULONG capture, ULONG playback) {
  return ReleaseStreams(capture, playback);
}

// --- the engine's entry points ---

void DeliverAsioCapture(CUSBAudioAdapter* adapter, const UCHAR* data, ULONG bytes, ULONGLONG firstFrame) {
  AsioCaptureRing& ring = adapter->asioCaptureRing;
  const RenderRingLayout layout = CaptureLayout(adapter);
  const ULONG channels = adapter->captureActual.channels;
  if (ring.data == nullptr || !layout.Valid() || channels == 0) return;
  const ULONG bytesPerSample = adapter->captureActual.bytesPerFrame / channels;
  const ULONG frames = layout.FramesInBytes(bytes);
  for (ULONG written = 0, packet = 0; written < frames; ++packet) {
    const ULONG left = frames - written;
    const ULONG inPacket = left < layout.framesPerPacket ? left : layout.framesPerPacket;
    WriteAsioCaptureFrames(ring, data + static_cast<SIZE_T>(packet) * layout.packetBytes, channels,
                           bytesPerSample, layout.frameBytes, inPacket);
    written += inPacket;
  }
  ring.framePosition = firstFrame + frames - ring.writePosition / kClientFrame;
  CompleteClientReads(adapter);
}

void CompleteClientReads(CUSBAudioAdapter* adapter) {
  if (adapter->captureActual.bytesPerFrame == 0) {
    BlkTrace(TRACE_LEVEL_WARNING, "CompleteClientReads: no capture format");
    return;
  }
  const AsioCaptureRing& ring = adapter->asioCaptureRing;
  LIST_ENTRY done;
  InitializeListHead(&done);
  KLOCK_QUEUE_HANDLE listLock;
  KeAcquireInStackQueuedSpinLock(&adapter->clientListLock, &listLock);
  for (LIST_ENTRY* link = adapter->clientList.Flink; link != &adapter->clientList; link = link->Flink) {
    AsioClientContext* client = CONTAINING_RECORD(link, AsioClientContext, clientLink);
    KLOCK_QUEUE_HANDLE readLock;
    KeAcquireInStackQueuedSpinLock(&client->readQueueLock, &readLock);
    while (PIRP irp = TakeClientIrp(&client->readQueue)) {
      PUCHAR data = RequestData(adapter, irp);
      if (data == nullptr || ring.data == nullptr) {
        Finish(&done, irp, STATUS_UNSUCCESSFUL);
        break;
      }
      const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
      const ULONG remaining = length - static_cast<ULONG>(irp->IoStatus.Information);
      irp->IoStatus.Information +=
          ReadAsioCaptureRing(ring, data + irp->IoStatus.Information, &client->captureReadPosition, remaining);
      if (irp->IoStatus.Information < length) {
        if (!RequeueClientIrp(&client->readQueue, irp, ReadCancel)) Finish(&done, irp, STATUS_CANCELLED);
        break;
      }
      Finish(&done, irp, STATUS_SUCCESS);
      const LONG64 endedAt = CaptureFrameAt(ring, client->captureReadPosition);
      InterlockedExchange64(&client->captureFramePosition, endedAt);
      // The transfer's end first: whoever sees the first READ's place sees it too.
      InterlockedCompareExchange64(&client->firstReadCaptureEnd, CaptureFrameAt(ring, ring.writePosition), -1);
      InterlockedCompareExchange64(&client->firstReadFramePosition, endedAt, -1);
    }
    KeReleaseInStackQueuedSpinLock(&readLock);
  }
  KeReleaseInStackQueuedSpinLock(&listLock);
  CompleteClientRequests(&done);
}

void ServeClientReads(CUSBAudioAdapter* adapter) {
  // Without a ring or a capture format the capture DPC serves or fails them, as before.
  if (adapter->asioCaptureRing.data == nullptr || adapter->captureActual.bytesPerFrame == 0) return;
  KLOCK_QUEUE_HANDLE delivery;
  KeAcquireInStackQueuedSpinLock(&adapter->engine.captureDeliveryLock, &delivery);
  CompleteClientReads(adapter);
  KeReleaseInStackQueuedSpinLock(&delivery);
}

void CopyClientWrites(CUSBAudioAdapter* adapter, LONGLONG position, LIST_ENTRY* done) {
  const RenderRingLayout layout = RenderLayout(adapter);
  if (!layout.Valid() || adapter->usbDevice == nullptr) return;
  const LONGLONG limit =
      position + static_cast<LONGLONG>(adapter->renderRequested.sampleRate) * gRenderStopCopyMilliSec / 1000;
  KLOCK_QUEUE_HANDLE listLock;
  KeAcquireInStackQueuedSpinLock(&adapter->clientListLock, &listLock);
  for (LIST_ENTRY* link = adapter->clientList.Flink; link != &adapter->clientList; link = link->Flink) {
    AsioClientContext* client = CONTAINING_RECORD(link, AsioClientContext, clientLink);
    if (IsListEmpty(&client->writeQueue)) continue;
    if (client->renderWritePosition >= layout.capacity || ReadFlag(adapter->resyncPending) != 0) {
      // Until the render stream's first transfer has gone out nobody knows where ring frames will play: the
      // render thread may not have run yet when a client's first WRITE comes. The WRITE waits for a later
      // render pass (the timer runs from the start on); placed against the gap so far, every frame the
      // thread then came later would add to the round trip.
      if (InterlockedCompareExchange64(&adapter->engine.captureStartTime, 0, 0) != 0 &&
          InterlockedCompareExchange64(&adapter->engine.renderStartTime, 0, 0) == 0 &&
          ReadFlag(adapter->renderThread) != nullptr)
        continue;
      // Placed as if the render stream had started on time: the round trip stays what the start is built
      // for, whatever the scheduling made of it.
      const LONG64 lateness = RenderStartLateness(adapter);
      const LONG64 captured = FirstWriteAnswers(adapter, client, position, lateness);
      // A render stream that began later than the margin and the READ cover puts that place before its first
      // frame: the frames there are late like any others (CopyClientWriteIrps reads the position as signed
      // and drops them), not moved up to the first frame, which would play all that follows late.
      const LONG64 place = static_cast<LONG64>(adapter->asioMargin) + captured - lateness;
      const ULONG frames = layout.Frames();
      client->renderFramePosition = static_cast<ULONGLONG>(place);
      client->renderWritePosition = layout.OffsetOfFrame(
          place >= 0 ? static_cast<ULONGLONG>(place) : frames - static_cast<ULONGLONG>(-place) % frames);
      InterlockedExchangeAdd(&client->queuedFrames, static_cast<LONG>(adapter->asioMargin));
      WriteFlag<UCHAR>(adapter->resyncPending, 0);
    }
    CopyClientWriteIrps(adapter, client, layout, position, limit, done);
  }
  KeReleaseInStackQueuedSpinLock(&listLock);
}

void AccountRenderedFrames(CUSBAudioAdapter* adapter, ULONG frames) {
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&adapter->clientListLock, &lock);
  bool negative = false;
  bool any = false;
  for (LIST_ENTRY* link = adapter->clientList.Flink; link != &adapter->clientList; link = link->Flink) {
    AsioClientContext* client = CONTAINING_RECORD(link, AsioClientContext, clientLink);
    negative = InterlockedExchangeAdd(&client->queuedFrames, -static_cast<LONG>(frames)) -
                   static_cast<LONG>(frames) <
               0;
    any = true;
  }
  KeReleaseInStackQueuedSpinLock(&lock);
  if (any) WriteFlag<UCHAR>(adapter->underrun, negative ? 1 : 0);
}

void FreeAsioCaptureRing(CUSBAudioAdapter* adapter) {
  if (adapter->asioCaptureRing.data != nullptr) ExFreePoolWithTag(adapter->asioCaptureRing.data, kPoolTagDriver);
  adapter->asioCaptureRing = {};
}

}  // namespace drivers::bulk
