// CUSBWaveRTStream of the isochronous driver: format, KS states, the position the engine drives, the
// cyclic buffer and its notifications.
#include "drivers/iso/wavert_stream.h"

#include "drivers/common/driver_trace.h"
#include "drivers/common/pool_new.h"
#include "drivers/iso/adapter.h"
#include "drivers/iso/wavert_miniport.h"

namespace drivers::iso {

CUSBWaveRTStream::CUSBWaveRTStream()
    : CUnknown(nullptr),
      state(KSSTATE_STOP),
      miniport(nullptr),
      pin(0xFFFFFFFF),
      direction(0),
      buffer(nullptr),
      bufferSize(0),
      formatOpen(0),
      formatTag(0),
      channels(0),
      bitsPerSample(0),
      sampleRate(0),
      blockAlign(0),
      captureQueuedOffset(0),
      renderQueuedOffset(0),
      portStream(nullptr),
      notificationCount(1),
      firstAdvance(1) {
  runGuard.Initialise(false);
}

CUSBWaveRTStream::~CUSBWaveRTStream() {
  // Down to STOP one step at a time, with each step's actions: nothing of the engine still uses the stream.
  static constexpr KSSTATE kDown[] = {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP};
  for (KSSTATE next : kDown)
    if (state > next) SetState(next);
  if (miniport != nullptr) {
    if (formatOpen != 0) Adapter()->CloseStream(direction);
    miniport->ClearStreamRef(direction, this);
    // Last: a new stream of the direction is refused until this one is wholly gone.
    Adapter()->ReleaseStreams(direction ? 1 : 0, direction ? 0 : 1);
  }
}

LONG CUSBWaveRTStream::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  return QueryWaveStream(this, iid, object);
}

IUSBAudioAdapter* CUSBWaveRTStream::Adapter() const { return miniport->Adapter(); }

// --- format ---

NTSTATUS CUSBWaveRTStream::Init(CUSBWaveRTMiniport* owner, PPORTWAVERTSTREAM stream, ULONG pinId,
                                BOOLEAN capture, PKSDATAFORMAT dataFormat) {
  // Closing the guard first waits out any engine fill still holding it and leaves the guard
  // closed, so a stream set up here hands out nothing until it reaches RUN.
  runGuard.CloseAndWait();
  state = KSSTATE_STOP;
  miniport = owner;
  portStream = stream;
  pin = pinId;
  direction = capture ? 1 : 0;
  buffer = nullptr;
  captureQueuedOffset = renderQueuedOffset = 0;
  WaveStreamFormat format;
  // A format that cannot be read returns before OpenStream, so formatOpen stays 0 and the
  // destructor does not close a stream that was never opened.
  NTSTATUS status = ReadWaveStreamFormat(dataFormat, &format);
  if (!NT_SUCCESS(status)) return status;
  status = Adapter()->OpenStream(direction, format.tag, format.channels, format.bitsPerSample, format.sampleRate);
  if (!NT_SUCCESS(status)) return status;
  // formatOpen is set only after OpenStream succeeded; the destructor closes the adapter stream
  // only when it is set.
  formatOpen = 1;
  formatTag = format.tag;
  channels = format.channels;
  bitsPerSample = format.bitsPerSample;
  sampleRate = format.sampleRate;
  blockAlign = format.blockAlign;
  // On a fresh stream bufferSize is still 0 here; Rewind later sets the position up again with the
  // size AllocateAudioBuffer chose.
  position.Init(bufferSize);
  return STATUS_SUCCESS;
}

// The format is fixed by Init; a change of format on an open stream is refused.
STDMETHODIMP_(NTSTATUS) CUSBWaveRTStream::SetFormat(PKSDATAFORMAT) { return STATUS_NOT_SUPPORTED; }

// --- states ---

void CUSBWaveRTStream::Rewind() {
  captureQueuedOffset = renderQueuedOffset = 0;
  position.Init(bufferSize);
}

// Runs on ACQUIRE to PAUSE. firstAdvance is set again so that the first advance after the start,
// whose previous position is 0, is not counted as an end of the buffer.
NTSTATUS CUSBWaveRTStream::Start() {
  firstAdvance.store(1);
  Rewind();
  // If the stream does not start, nothing else was taken, so there is nothing to undo.
  NTSTATUS status = Adapter()->StartStream(direction);
  if (!NT_SUCCESS(status)) return status;
  status = Adapter()->StartRenderSource(direction, bufferSize);
  if (!NT_SUCCESS(status)) {
    Adapter()->StopRenderSource(direction);
    // Only the start this stream took is given back: a start that failed took none, and stopping then
    // would end a start of the private channel's.
    Adapter()->StopStream(direction);
  }
  // On failure SetState returns before recording the new state, so the stream stays in ACQUIRE.
  return status;
}

// The stream's buffers are freed even when StopStream fails, and that failure is the one returned.
NTSTATUS CUSBWaveRTStream::Stop() {
  Adapter()->StopRenderSource(direction);
  const NTSTATUS status = Adapter()->StopStream(direction);
  if (direction)
    Adapter()->FreeCaptureBuffers();
  else
    Adapter()->FreeRenderBuffers();
  return status;
}

// Only moves between neighbouring states are carried out; any other pair, such as STOP to PAUSE,
// returns STATUS_INVALID_PARAMETER and leaves the state as it was.
STDMETHODIMP_(NTSTATUS) CUSBWaveRTStream::SetState(KSSTATE newState) {
  if (newState == state) return STATUS_SUCCESS;
  NTSTATUS status = STATUS_SUCCESS;
  if ((state == KSSTATE_STOP && newState == KSSTATE_ACQUIRE) ||
      (state == KSSTATE_ACQUIRE && newState == KSSTATE_STOP)) {
    Rewind();
  } else if (state == KSSTATE_ACQUIRE && newState == KSSTATE_PAUSE) {
    status = Start();
    if (!NT_SUCCESS(status)) return status;
  } else if (state == KSSTATE_PAUSE && newState == KSSTATE_ACQUIRE) {
    // A failing Stop still moves the state to ACQUIRE, and SetState returns the failure.
    status = Stop();
  } else if (state == KSSTATE_PAUSE && newState == KSSTATE_RUN) {
    position.Unfreeze();
    runGuard.Open();
  } else if (state == KSSTATE_RUN && newState == KSSTATE_PAUSE) {
    position.Freeze();
    // A fill or read of the engine in progress finishes first.
    runGuard.CloseAndWait();
  } else {
    return STATUS_INVALID_PARAMETER;
  }
  state = newState;
  return status;
}

// --- positions ---

STDMETHODIMP_(NTSTATUS) CUSBWaveRTStream::GetPosition(PKSAUDIO_POSITION reported) {
  // Example: with bufferSize 960, position 0 is read as 960 and reported as 959, and position 100
  // is reported as 99.
  if (reported == nullptr) return STATUS_INVALID_PARAMETER;
  ULONG p = position.GetPosition();
  if (p == 0) p = bufferSize;
  // One byte behind the engine's offset; a stream without a buffer reports 0xFFFFFFFF.
  const ULONG before = p - 1;
  reported->PlayOffset = before;
  reported->WriteOffset = before;
  return STATUS_SUCCESS;
}

void CUSBWaveRTStream::AdvancePosition(ULONG bytes) {
  // An empty advance leaves firstAdvance set, so the first advance that carries bytes is still
  // treated as the first.
  if (bytes == 0) return;
  position.Advance(bytes);
  const ULONG previous = position.GetPreviousPosition();
  const ULONG current = position.GetPosition();
  const ULONG half = bufferSize / 2;
  bool signal = false;
  // Example: with bufferSize 960 and notificationCount 2, previous 320 and current 640 signal the
  // half (320 <= 480 < 640), and previous 640 and current 160 signal the end (160 < 640).
  if (notificationCount == 2 && previous <= half && half < current) signal = true;
  // A current of 0 is not counted as a wrap; the next advance counts it instead, because its
  // previous is 0 once firstAdvance has been cleared. Any other notificationCount signals nothing.
  if ((notificationCount == 1 || notificationCount == 2) &&
      ((current != 0 && current < previous) || (firstAdvance.load() == 0 && previous == 0)))
    signal = true;
  firstAdvance.store(0);
  if (signal) notificationEvents.Signal();
}

STDMETHODIMP_(void) CUSBWaveRTStream::GetHWLatency(PKSRTAUDIO_HWLATENCY latency) { FillHwLatency(latency); }

STDMETHODIMP_(NTSTATUS) CUSBWaveRTStream::GetPositionRegister(PKSRTAUDIO_HWREGISTER) {
  return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) CUSBWaveRTStream::GetClockRegister(PKSRTAUDIO_HWREGISTER) {
  return STATUS_NOT_IMPLEMENTED;
}

// --- the cyclic buffer ---

STDMETHODIMP_(NTSTATUS)
CUSBWaveRTStream::AllocateAudioBuffer(ULONG requestedSize, PMDL* mdl, ULONG* actualSize,
                                      ULONG* offsetFromFirstPage, MEMORY_CACHING_TYPE* cacheType) {
  // Every out-parameter must be present, and nothing is allocated otherwise.
  if (mdl == nullptr || actualSize == nullptr || offsetFromFirstPage == nullptr || cacheType == nullptr)
    return STATUS_INVALID_PARAMETER;
  CyclicBufferPages pages;
  const NTSTATUS status = AllocateCyclicBuffer(portStream, requestedSize, blockAlign, &pages);
  if (!NT_SUCCESS(status)) return status;
  buffer = pages.mapped;
  // The size the pages came back with is kept and returned, and it can differ from requestedSize.
  bufferSize = pages.size;
  // Only the offset of this stream's direction starts again from the beginning of the new buffer.
  QueuedOffset() = 0;
  *mdl = pages.mdl;
  *actualSize = pages.size;
  *offsetFromFirstPage = 0;
  *cacheType = MmCached;
  return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS)
CUSBWaveRTStream::AllocateBufferWithNotification(ULONG notifications, ULONG requestedSize, PMDL* mdl,
                                                 ULONG* actualSize, ULONG* offsetFromFirstPage,
                                                 MEMORY_CACHING_TYPE* cacheType) {
  const NTSTATUS status = AllocateAudioBuffer(requestedSize, mdl, actualSize, offsetFromFirstPage, cacheType);
  // The count is taken only when the buffer was allocated; otherwise it keeps its old value, 1
  // from the constructor.
  if (NT_SUCCESS(status)) notificationCount = notifications;
  return status;
}

STDMETHODIMP_(void) CUSBWaveRTStream::FreeAudioBuffer(PMDL mdl, ULONG) {
  // Without an MDL nothing is cleared or freed.
  if (mdl == nullptr) return;
  // The fields are cleared before the pages are freed, so that QueueBytes, which checks buffer for
  // null, finds no buffer.
  PUCHAR mapped = buffer;
  buffer = nullptr;
  bufferSize = 0;
  captureQueuedOffset = renderQueuedOffset = 0;
  FreeCyclicBuffer(portStream, mapped, mdl);
}

STDMETHODIMP_(void) CUSBWaveRTStream::FreeBufferWithNotification(PMDL mdl, ULONG size) {
  FreeAudioBuffer(mdl, size);
}

STDMETHODIMP_(NTSTATUS) CUSBWaveRTStream::RegisterNotificationEvent(PKEVENT event) {
  return notificationEvents.Register(event);
}

STDMETHODIMP_(NTSTATUS) CUSBWaveRTStream::UnregisterNotificationEvent(PKEVENT event) {
  return notificationEvents.Unregister(event);
}

// --- the engine's side ---

void CUSBWaveRTStream::QueueBytes(ULONG bytes) {
  // The guard refuses unless the stream is in RUN; that path returns without a Release, because
  // nothing was acquired.
  if (!runGuard.TryAcquire()) return;
  // A running stream has a buffer; without one there is nothing to hand out.
  if (buffer != nullptr) {
    // A request larger than the whole buffer is cut to one full pass: 2000 bytes of a 960-byte
    // buffer queue 960.
    if (bytes > bufferSize) {
      DriverTrace(TRACE_LEVEL_WARNING, "QueueBytes: %u bytes of a %u-byte buffer", bytes, bufferSize);
      bytes = bufferSize;
    }
    ULONG& offset = QueuedOffset();
    auto queue = [&](PUCHAR piece, ULONG length) {
      if (direction)
        Adapter()->QueueCaptureBuffer(piece, length);
      else
        Adapter()->QueueRenderBuffer(piece, length);
    };
    // Example: bufferSize 960, offset 800, bytes 320: 160 bytes are queued at offset 800, then 160
    // at offset 0, and the offset becomes 1120 - 960 = 160.
    if (bytes <= bufferSize - offset) {
      queue(buffer + offset, bytes);
    } else {
      queue(buffer + offset, bufferSize - offset);
      queue(buffer, bytes - (bufferSize - offset));
    }
    offset += bytes;
    // bytes is at most bufferSize and offset stays below it, so one subtraction keeps the offset
    // within [0, bufferSize).
    if (offset >= bufferSize) offset -= bufferSize;
  }
  runGuard.Release();
}

// --- DRM ---

STDMETHODIMP_(NTSTATUS) CUSBWaveRTStream::SetContentId(ULONG contentId, PCDRMRIGHTS) {
  // The rights argument is not used; only the content id is passed to the miniport for this
  // stream's direction.
  return miniport->ForwardDrmContent(direction, contentId);
}

}  // namespace drivers::iso
