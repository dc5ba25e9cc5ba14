// CUSBAudioAdapter: the streaming engine's slots (opening, starting and stopping directions, the Windows
// audio buffer exchange, the ASIO streaming side) and what the rest of the adapter needs of the engine.
// The engine itself is engine.h; the ASIO client side is asio_clients.cpp.
#include "drivers/bulk/adapter.h"
#include "drivers/bulk/margin.h"
#include "drivers/bulk/render_ring.h"
#include "drivers/bulk/trace.h"

namespace drivers::bulk {

namespace {

ULONG MarginMilliseconds(CUSBAudioAdapter* adapter) {
  ULONG busSpeed = kBusSpeedOther;
  adapter->GetBusSpeed(&busSpeed);
  if (busSpeed == kBusSpeedSuper) return adapter->wdmMarginSs;
  if (busSpeed == kBusSpeedHigh) return adapter->wdmMarginHs;
  return adapter->wdmMarginFs;
}

WaveRtBufferRecord* NewRecord(StreamEngine& engine, PVOID buffer, ULONG bytes) {
  auto* record = static_cast<WaveRtBufferRecord*>(ExAllocateFromNPagedLookasideList(&engine.recordPool));
  if (record == nullptr) {
    BlkTrace(TRACE_LEVEL_ERROR, "buffer record: none left, %u bytes of Windows audio lost", bytes);
    return nullptr;
  }
  record->start = static_cast<PUCHAR>(buffer);
  record->current = record->start;
  record->remaining = bytes;
  return record;
}

}  // namespace

// --- IUSBAudioAdapter stream slots ---

STDMETHODIMP_(NTSTATUS)
CUSBAudioAdapter::OpenStream(UCHAR direction, USHORT formatTag, ULONG channels, ULONG bits, ULONG rate) {
  AdapterMutexHold hold(this);
  if (usbDevice == nullptr) return STATUS_DEVICE_NOT_READY;
  if (currentRate != 0 && currentRate != rate) return STATUS_INVALID_PARAMETER;
  FormatRecord& requested = direction ? captureRequested : renderRequested;
  UCHAR& open = direction ? captureOpen : renderOpen;
  // Only the very format already asked for is taken as it stands: another tag of the same shape (float
  // where the record holds PCM) is checked against the device like any new format.
  if (requested.formatTag == formatTag && requested.channels == channels && requested.bitsPerSample == bits &&
      requested.sampleRate == rate) {
    open = 1;
    return STATUS_SUCCESS;
  }
  PKEVENT stop = direction ? &engine.captureStop : &engine.renderStop;
  if (rate != requested.sampleRate && KeReadStateEvent(stop) == 0) return STATUS_UNSUCCESSFUL;
  const UCHAR other = direction ? kDirectionRender : kDirectionCapture;
  FormatRecord& otherRequested = other ? captureRequested : renderRequested;
  const UCHAR otherOpen = other ? captureOpen : renderOpen;
  if (otherOpen && otherRequested.sampleRate != rate) return STATUS_UNSUCCESSFUL;

  NTSTATUS status = usbDevice->IsFormatSupported(direction, formatTag, channels, bits, rate);
  if (!NT_SUCCESS(status)) return status;
  const bool followOther = usbDevice->GetInterface(other) != nullptr && !otherOpen;
  FormatRecord otherRecord{};
  if (followOther) {
    // Both directions stream whenever the engine runs: the other one follows at this rate.
    ULONG otherChannels = 0;
    ULONG otherBits = 0;
    USHORT otherTag = 1;
    status = AsioFormatAtRate(usbDevice, other, rate, &otherChannels, &otherBits);
    if (!NT_SUCCESS(status)) {
      otherTag = formatTag;
      status = usbDevice->MatchFormat(other, formatTag, channels, bits, rate, &otherChannels, &otherBits);
    }
    if (!NT_SUCCESS(status)) return status;
    otherRecord = {otherTag, otherChannels, otherBits, rate, otherChannels * otherBits / 8};
  }
  // The engine may already stream: the render DPC reads the records under the ring lock.
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&renderRingLock, &lock);
  if (followOther) otherRequested = otherRecord;
  requested = {formatTag, channels, bits, rate, channels * bits / 8};
  KeReleaseInStackQueuedSpinLock(&lock);
  open = 1;
  return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS)
CUSBAudioAdapter::ReopenStream(UCHAR direction, USHORT formatTag, ULONG channels, ULONG bits, ULONG rate) {
  FreeRenderBufferRecords(this, true);
  return OpenStream(direction, formatTag, channels, bits, rate);
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::CloseStream(UCHAR direction) {
  AdapterMutexHold hold(this);
  (direction ? captureOpen : renderOpen) = 0;
  return STATUS_SUCCESS;
}

// The engine always starts every direction the device has, whichever one asks.
STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::StartStream(UCHAR) {
  if (ReadFlag(asioStreaming) != 0) return STATUS_DEVICE_BUSY;
  AdapterMutexHold hold(this);
  return StartStreamEngine(this);
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::StopStream(UCHAR) {
  AdapterMutexHold hold(this);
  return StopStreamEngine(this);
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::ApplyWdmMargin(UCHAR direction) {
  if (ReadFlag(asioStreaming) != 0) return STATUS_DEVICE_BUSY;
  if (direction) {
    WriteFlag<UCHAR>(captureWdmRunning, 1);
    return STATUS_SUCCESS;
  }
  const LONGLONG position = renderCounter.GetPosition();
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&renderRingLock, &lock);
  // One margin for the whole driver: the last render start decides it. Set under the ring lock, under
  // which the render DPC reads it.
  gWdmMarginFrames = (renderRequested.sampleRate * MarginMilliseconds(this) + 999) / 1000;
  StartWindowsRenderAt(this, position);
  PlaceWaveRtRender(this, position, false);
  KeReleaseInStackQueuedSpinLock(&lock);
  WriteFlag<UCHAR>(renderWdmRunning, 1);
  return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::ClearWdmRunning(UCHAR direction) {
  WriteFlag<UCHAR>(direction ? captureWdmRunning : renderWdmRunning, 0);
  return STATUS_SUCCESS;
}

STDMETHODIMP_(void) CUSBAudioAdapter::QueueRenderBuffer(PVOID buffer, ULONG bytes) {
  if (buffer == nullptr || bytes == 0) return;
  WaveRtBufferRecord* record = NewRecord(engine, buffer, bytes);
  if (record == nullptr) return;
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&engine.renderRecordLock, &lock);
  InsertTailList(&engine.renderRecords, &record->link);
  KeReleaseInStackQueuedSpinLock(&lock);
}

// Reached only through the miniport's QueueBytes from FeedWaveRtCapture, which holds captureRecordLock.
STDMETHODIMP_(void) CUSBAudioAdapter::QueueCaptureBuffer(PVOID buffer, ULONG bytes) {
  if (buffer == nullptr || bytes == 0) return;
  WaveRtBufferRecord* record = NewRecord(engine, buffer, bytes);
  if (record == nullptr) return;
  InsertTailList(&engine.captureRecords, &record->link);
}

STDMETHODIMP_(ULONG) CUSBAudioAdapter::GetTransferBytes(UCHAR direction) {
  if (direction)
    return CaptureLayout(this).FramesInBytes(captureTransferBytes) * captureRequested.bytesPerFrame;
  return RenderLayout(this).FramesInBytes(renderTransferBytes) * renderRequested.bytesPerFrame;
}

// --- IUSBAudioAsio: the client list's streaming summary (the streaming slots: asio_clients.cpp) ---

STDMETHODIMP_(void) CUSBAudioAdapter::IsAnyClientStreaming() {
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&clientListLock, &lock);
  UCHAR any = 0;
  for (LIST_ENTRY* link = clientList.Flink; link != &clientList; link = link->Flink)
    if (CONTAINING_RECORD(link, AsioClientContext, clientLink)->streaming != 0) any = 1;
  asioStreaming = any;
  KeReleaseInStackQueuedSpinLock(&lock);
}

// --- what the adapter's own operations need of the engine ---

bool CUSBAudioAdapter::EngineThreadExists() const {
  return ReadFlag(captureThread) != nullptr || ReadFlag(renderThread) != nullptr;
}

void CUSBAudioAdapter::DropStartReference(UCHAR direction) { ReleaseStartReference(this, direction); }

}  // namespace drivers::bulk
