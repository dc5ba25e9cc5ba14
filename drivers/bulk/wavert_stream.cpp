// CUSBWaveRTStream: format, KS states, positions, the cyclic buffer and its notifications.
//
// The engine's DPCs reach the stream through the miniport under its streamLock (CheckNotifications,
// PumpRender, QueueBytes). Every field they read or write is changed by the port's calls only under that
// lock too, and never while the lock is held across a call into the adapter, which may pump the stream.
#include "drivers/bulk/wavert_stream.h"

#include "drivers/common/pool_new.h"
#include "drivers/bulk/trace.h"
#include "drivers/bulk/wavert_miniport.h"

namespace drivers::bulk {

namespace {

// How far beyond the play position render data is handed to the engine: 1.2 ms.
constexpr ULONG kRenderLeadNumerator = 6;
constexpr ULONG kRenderLeadDenominator = 5000;

// Holds the miniport's streamLock for a scope: the lock the engine's DPCs use the stream under.
class StreamLockHold {
 public:
  explicit StreamLockHold(CUSBWaveRTMiniport* miniport) {
    KeAcquireInStackQueuedSpinLock(&miniport->streamLock, &lock_);
  }
  ~StreamLockHold() { KeReleaseInStackQueuedSpinLock(&lock_); }
  StreamLockHold(const StreamLockHold&) = delete;
  StreamLockHold& operator=(const StreamLockHold&) = delete;

 private:
  KLOCK_QUEUE_HANDLE lock_;
};

}  // namespace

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
      queuedOffset(0),
      portStream(nullptr),
      notificationCount(1),
      startPosition(0),
      lastOffset(0),
      pausedFrames(0),
      lastReadPosition(0),
      lapsBetweenReadings(0),
      positionsHeld(0) {}

CUSBWaveRTStream::~CUSBWaveRTStream() {
  if (miniport != nullptr) {
    // No DPC reaches the stream from here on.
    miniport->ForgetStream(this);
    Adapter()->CloseStream(direction);
    Adapter()->ReleaseStreams(direction ? 1 : 0, direction ? 0 : 1);
  }
}

LONG CUSBWaveRTStream::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  return QueryWaveStream(this, iid, object);
}

IUSBAudioAdapter* CUSBWaveRTStream::Adapter() const { return miniport->Adapter(); }

NTSTATUS CUSBWaveRTStream::OpenDirection() {
  return Adapter()->OpenStream(direction, formatTag, channels, bitsPerSample, sampleRate);
}

// --- format ---

bool CUSBWaveRTStream::GetFormatTag(const WAVEFORMATEX* format, USHORT* tag) { return WaveFormatTag(format, tag); }

NTSTATUS CUSBWaveRTStream::Init(CUSBWaveRTMiniport* owner, PPORTWAVERTSTREAM stream, ULONG pinId,
                                BOOLEAN capture, PKSDATAFORMAT dataFormat) {
  state = KSSTATE_STOP;
  miniport = owner;
  portStream = stream;
  pin = pinId;
  direction = capture ? 1 : 0;
  buffer = nullptr;
  queuedOffset = 0;
  lastOffset = 0;
  pausedFrames = 0;
  WaveStreamFormat format;
  const NTSTATUS read = ReadWaveStreamFormat(dataFormat, &format);
  if (!NT_SUCCESS(read)) return read;
  formatTag = format.tag;
  channels = format.channels;
  bitsPerSample = format.bitsPerSample;
  sampleRate = format.sampleRate;
  blockAlign = format.blockAlign;
  const NTSTATUS status = OpenDirection();
  if (!NT_SUCCESS(status)) return status;
  formatOpen = 1;
  return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUSBWaveRTStream::SetFormat(PKSDATAFORMAT) { return STATUS_NOT_SUPPORTED; }

// --- states ---

STDMETHODIMP_(NTSTATUS) CUSBWaveRTStream::SetState(KSSTATE newState) {
  if (newState == state) return STATUS_SUCCESS;
  NTSTATUS status = STATUS_SUCCESS;
  KSSTATE next = state;
  if (state == KSSTATE_STOP && newState == KSSTATE_ACQUIRE) {
    status = OpenDirection();
    next = KSSTATE_ACQUIRE;  // even when the direction did not open again
  } else if (state == KSSTATE_ACQUIRE && newState == KSSTATE_STOP) {
    next = KSSTATE_STOP;
    pausedFrames = 0;  // positions start from the buffer's beginning again
  } else if (state == KSSTATE_ACQUIRE && newState == KSSTATE_PAUSE) {
    status = Adapter()->StartStream(direction);
    if (!NT_SUCCESS(status)) return status;
    StreamLockHold hold(miniport);
    // The buffer is handed to the engine from where the stream will carry on: its start after STOP.
    queuedOffset = ResumeOffset();
    lastOffset = queuedOffset;
    state = KSSTATE_PAUSE;
    return status;
  } else if (state == KSSTATE_PAUSE && newState == KSSTATE_ACQUIRE) {
    status = Adapter()->StopStream(direction);
    next = KSSTATE_ACQUIRE;
  } else if (state == KSSTATE_PAUSE && newState == KSSTATE_RUN) {
    // The counter may have moved on in PAUSE, or restarted with the engine: the position carries on from
    // where RUN left it, so the client's cursors and the data already handed to the engine still agree.
    const ULONGLONG position = Adapter()->GetStreamPosition(direction);
    {
      StreamLockHold hold(miniport);
      startPosition = position - pausedFrames;
      lastReadPosition = position;
      lapsBetweenReadings = 0;
      positionsHeld = 0;
      state = KSSTATE_RUN;
    }
    // For render this pumps the first data through the miniport; RUN stands even when it fails.
    return Adapter()->ApplyWdmMargin(direction);
  } else if (state == KSSTATE_RUN && newState == KSSTATE_PAUSE) {
    status = Adapter()->ClearWdmRunning(direction);
    if (direction)
      BlkTrace(TRACE_LEVEL_INFORMATION, "wave capture: %llu buffer laps went by between two position readings",
               static_cast<unsigned long long>(lapsBetweenReadings));
    else
      BlkTrace(TRACE_LEVEL_INFORMATION, "wave render: %llu position readings held at the frames taken",
               static_cast<unsigned long long>(positionsHeld));
    const auto frames = static_cast<LONGLONG>(Adapter()->GetStreamPosition(direction) - startPosition);
    pausedFrames = frames > 0 ? static_cast<ULONGLONG>(frames) : 0;
    next = KSSTATE_PAUSE;
  } else {
    return STATUS_INVALID_PARAMETER;
  }
  StreamLockHold hold(miniport);
  state = next;
  return status;
}

// --- positions ---

ULONG CUSBWaveRTStream::ResumeOffset() const {
  if (bufferSize == 0) return 0;
  return static_cast<ULONG>((pausedFrames % bufferSize) * blockAlign % bufferSize);
}

ULONG CUSBWaveRTStream::BufferOffset(ULONGLONG position) const {
  if (bufferSize == 0) return 0;
  const LONGLONG bytes = static_cast<LONGLONG>(position - startPosition) * static_cast<LONGLONG>(blockAlign);
  LONGLONG offset = bytes % static_cast<LONGLONG>(bufferSize);
  // A counter behind the start position (it restarted) still names a place inside the buffer.
  if (offset < 0) offset += bufferSize;
  return static_cast<ULONG>(offset);
}

STDMETHODIMP_(NTSTATUS) CUSBWaveRTStream::GetPosition(PKSAUDIO_POSITION position) {
  if (position == nullptr) return STATUS_INVALID_PARAMETER;
  if (state != KSSTATE_RUN) return STATUS_SUCCESS;
  // Without a buffer there is no place in it to name.
  if (bufferSize == 0) {
    position->PlayOffset = 0;
    position->WriteOffset = 0;
    return STATUS_SUCCESS;
  }
  const ULONGLONG counter = Adapter()->GetStreamPosition(direction);
  const ULONG offset = BufferOffset(counter);
  if (direction && blockAlign != 0 && bufferSize >= blockAlign) {
    const ULONGLONG frames = bufferSize / blockAlign;
    if (counter > lastReadPosition) lapsBetweenReadings += (counter - lastReadPosition) / frames;
    lastReadPosition = counter;
  }
  ULONG played = offset;
  if (!direction) {
    // The play position never passes what the engine's DPC has taken from the buffer. Everything behind
    // the position counts as played, and the client writes its next lap over it: a position that ran on
    // while the DPC was held up would give the client frames the device has yet to get. Taken data lies
    // at most the lead ahead of the position; the nearer way round, it lies behind.
    StreamLockHold hold(miniport);
    const ULONG ahead = queuedOffset >= offset ? queuedOffset - offset : queuedOffset + bufferSize - offset;
    if (ahead > bufferSize / 2) {
      played = queuedOffset;
      ++positionsHeld;
    }
  }
  const ULONG before = played != 0 ? played - 1 : bufferSize - 1;
  const ULONG reported =
      direction ? static_cast<ULONG>((static_cast<ULONGLONG>(before) + blockAlign) % bufferSize) : before;
  position->PlayOffset = reported;
  position->WriteOffset = reported;
  return STATUS_SUCCESS;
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
  if (mdl == nullptr || actualSize == nullptr || offsetFromFirstPage == nullptr || cacheType == nullptr ||
      portStream == nullptr)
    return STATUS_INVALID_PARAMETER;
  CyclicBufferPages pages;
  const NTSTATUS status = AllocateCyclicBuffer(portStream, requestedSize, blockAlign, &pages);
  if (!NT_SUCCESS(status)) return status;
  {
    StreamLockHold hold(miniport);
    buffer = pages.mapped;
    bufferSize = pages.size;
    queuedOffset = 0;
  }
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
  {
    StreamLockHold hold(miniport);
    notificationCount = notifications;
  }
  return AllocateAudioBuffer(requestedSize, mdl, actualSize, offsetFromFirstPage, cacheType);
}

STDMETHODIMP_(void) CUSBWaveRTStream::FreeAudioBuffer(PMDL mdl, ULONG) {
  if (mdl == nullptr || portStream == nullptr) return;
  PUCHAR mapped = nullptr;
  {
    StreamLockHold hold(miniport);
    mapped = buffer;
    buffer = nullptr;
    bufferSize = 0;
    queuedOffset = 0;
    lastOffset = 0;
  }
  FreeCyclicBuffer(portStream, mapped, mdl);
}

STDMETHODIMP_(void) CUSBWaveRTStream::FreeBufferWithNotification(PMDL mdl, ULONG size) {
  FreeAudioBuffer(mdl, size);
}

// --- notification events ---

STDMETHODIMP_(NTSTATUS) CUSBWaveRTStream::RegisterNotificationEvent(PKEVENT event) {
  return notificationEvents.Register(event);
}

STDMETHODIMP_(NTSTATUS) CUSBWaveRTStream::UnregisterNotificationEvent(PKEVENT event) {
  return notificationEvents.Unregister(event);
}

void CUSBWaveRTStream::SignalNotificationEvents() { notificationEvents.Signal(); }

// --- the engine's side ---

void CUSBWaveRTStream::CheckNotifications() {
  if (state != KSSTATE_RUN) return;
  const ULONG previous = lastOffset;
  const ULONG current = BufferOffset(Adapter()->GetStreamPosition(direction));
  lastOffset = current;
  const bool wrapped = current < previous;
  const ULONG half = bufferSize / 2;
  bool signal = false;
  if (notificationCount == 2)
    signal = (previous <= half && half < current) || wrapped;
  else if (notificationCount == 1)
    signal = wrapped;
  if (signal) SignalNotificationEvents();
}

ULONG CUSBWaveRTStream::PumpRender() {
  if (bufferSize == 0) return 0;
  const ULONG offset = BufferOffset(Adapter()->GetStreamPosition(direction));
  const ULONG lead =
      (sampleRate * kRenderLeadNumerator + kRenderLeadDenominator - 1) / kRenderLeadDenominator;
  const ULONG target = static_cast<ULONG>((static_cast<ULONGLONG>(offset) + lead * blockAlign) % bufferSize);
  const ULONG bytes = target >= queuedOffset ? target - queuedOffset : target + bufferSize - queuedOffset;
  QueueBytes(bytes);
  return bytes;
}

void CUSBWaveRTStream::QueueBytes(ULONG bytes) {
  if (buffer == nullptr || bytes == 0) return;
  if (bufferSize == 0) {
    BlkTrace(TRACE_LEVEL_ERROR, "QueueBytes: a buffer of no size");
    return;
  }
  if (bytes > bufferSize) bytes = bufferSize;
  const ULONG head = bytes < bufferSize - queuedOffset ? bytes : bufferSize - queuedOffset;
  IUSBAudioAdapter* adapter = Adapter();
  auto queue = [&](PUCHAR piece, ULONG length) {
    if (direction)
      adapter->QueueCaptureBuffer(piece, length);
    else
      adapter->QueueRenderBuffer(piece, length);
  };
  queue(buffer + queuedOffset, head);
  if (bytes > head) queue(buffer, bytes - head);
  queuedOffset = static_cast<ULONG>((static_cast<ULONGLONG>(queuedOffset) + bytes) % bufferSize);
}

void CUSBWaveRTStream::ReopenAfterPowerUp(DEVICE_POWER_STATE powerState) {
  if (powerState != PowerDeviceD0) return;
  const NTSTATUS status = OpenDirection();
  if (!NT_SUCCESS(status))
    BlkTrace(TRACE_LEVEL_WARNING, "ReopenAfterPowerUp: direction %u 0x%08x", direction, status);
}

// --- DRM ---

STDMETHODIMP_(NTSTATUS) CUSBWaveRTStream::SetContentId(ULONG contentId, PCDRMRIGHTS) {
  return miniport->ForwardDrmContent(direction, contentId);
}

}  // namespace drivers::bulk
