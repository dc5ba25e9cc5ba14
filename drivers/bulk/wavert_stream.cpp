// CUSBWaveRTStream: format, KS states, positions, the cyclic buffer and its notifications.
//
// The engine's DPCs reach the stream through the miniport under its streamLock (CheckNotifications,
// PumpRender, QueueBytes). Every field they read or write is changed by the port's calls only under that
// lock too, and never while the lock is held across a call into the adapter, which may pump the stream.
#include "drivers/bulk/wavert_stream.h"

#include "drivers/common/pool_new.h"
#include "drivers/bulk/trace.h"
#include "drivers/bulk/wavert_miniport.h"

namespace {

// The DirectSound form puts a buffer description (flags and control, 8 bytes) before the wave format.
constexpr ULONG kDsoundDescriptionBytes = 8;
constexpr ULONG kBufferHighestAddress = 0xFFFFFFFF;
// KSRTAUDIO_HWLATENCY the stream reports: a 32-byte FIFO and 4 units of codec delay.
constexpr ULONG kFifoSize = 32;
constexpr ULONG kChipsetDelay = 0;
constexpr ULONG kCodecDelay = 4;
// How far beyond the play position render data is handed to the engine: 1.2 ms.
constexpr ULONG kRenderLeadNumerator = 6;
constexpr ULONG kRenderLeadDenominator = 5000;
constexpr KPRIORITY kNotificationIncrement = 8;

struct SubFormatTag {
  const GUID* subFormat;
  USHORT tag;
};
constexpr SubFormatTag kSubFormatTags[] = {
    {&KSDATAFORMAT_SUBTYPE_PCM, WAVE_FORMAT_PCM},
    {&KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, WAVE_FORMAT_IEEE_FLOAT},
    {&KSDATAFORMAT_SUBTYPE_ALAW, WAVE_FORMAT_ALAW},
    {&KSDATAFORMAT_SUBTYPE_MULAW, WAVE_FORMAT_MULAW},
};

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
      notificationEvents{},
      notificationLock(0),
      startPosition(0),
      lastOffset(0),
      pausedFrames(0) {
  InitializeListHead(&notificationEvents);
  KeInitializeSpinLock(&notificationLock);
}

CUSBWaveRTStream::~CUSBWaveRTStream() {
  if (miniport != nullptr) {
    // No DPC reaches the stream from here on.
    miniport->ForgetStream(this);
    Adapter()->CloseStream(direction);
    Adapter()->ReleaseStreams(direction ? 1 : 0, direction ? 0 : 1);
  }
  // Events the port left registered.
  while (!IsListEmpty(&notificationEvents))
    ExFreePoolWithTag(CONTAINING_RECORD(RemoveHeadList(&notificationEvents), NotificationEventEntry, link),
                      kPoolTagDriver);
}

LONG CUSBWaveRTStream::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (object == nullptr) return STATUS_INVALID_PARAMETER;
  if (IsEqualGUID(iid, IID_IUnknown)) {
    *object = NonDelegatingUnknown();
  } else if (IsEqualGUID(iid, IID_IMiniportWaveRTStream) ||
             IsEqualGUID(iid, IID_IMiniportWaveRTStreamNotification)) {
    *object = static_cast<IMiniportWaveRTStreamNotification*>(this);
  } else if (IsEqualGUID(iid, IID_IDrmAudioStream)) {
    *object = static_cast<IDrmAudioStream*>(this);
  } else {
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  static_cast<IUnknown*>(*object)->AddRef();
  return STATUS_SUCCESS;
}

IUSBAudioAdapter* CUSBWaveRTStream::Adapter() const { return miniport->Adapter(); }

NTSTATUS CUSBWaveRTStream::OpenDirection() {
  return Adapter()->OpenStream(direction, formatTag, channels, bitsPerSample, sampleRate);
}

// --- format ---

bool CUSBWaveRTStream::GetFormatTag(const WAVEFORMATEX* format, USHORT* tag) {
  if (format == nullptr || tag == nullptr) return false;
  if (format->wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
    GUID subFormat;
    RtlCopyMemory(&subFormat, &reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(format)->SubFormat,
                  sizeof(subFormat));
    for (const SubFormatTag& row : kSubFormatTags) {
      if (IsEqualGUID(subFormat, *row.subFormat)) {
        *tag = row.tag;
        return true;
      }
    }
    return false;
  }
  for (const SubFormatTag& row : kSubFormatTags) {
    if (format->wFormatTag == row.tag) {
      *tag = row.tag;
      return true;
    }
  }
  return false;
}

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
  if (dataFormat == nullptr) return STATUS_INVALID_PARAMETER;
  if (!IsEqualGUID(dataFormat->MajorFormat, KSDATAFORMAT_TYPE_AUDIO)) return STATUS_INVALID_DEVICE_REQUEST;
  ULONG waveOffset = sizeof(KSDATAFORMAT);
  if (IsEqualGUID(dataFormat->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND))
    waveOffset += kDsoundDescriptionBytes;
  else if (!IsEqualGUID(dataFormat->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX))
    return STATUS_INVALID_DEVICE_REQUEST;

  // Every byte read below lies inside the format, and the format describes whole frames.
  const ULONG formatSize = dataFormat->FormatSize;
  if (formatSize < waveOffset || formatSize - waveOffset < sizeof(WAVEFORMATEX))
    return STATUS_INVALID_PARAMETER;
  WAVEFORMATEX wave;
  RtlCopyMemory(&wave, reinterpret_cast<const UCHAR*>(dataFormat) + waveOffset, sizeof(wave));
  if (wave.wFormatTag == WAVE_FORMAT_EXTENSIBLE &&
      (wave.cbSize < WAVEFORMATEXTENSIBLE_EXTRA || formatSize - waveOffset < sizeof(WAVEFORMATEXTENSIBLE)))
    return STATUS_INVALID_PARAMETER;
  USHORT tag = 0;
  if (!GetFormatTag(
          reinterpret_cast<const WAVEFORMATEX*>(reinterpret_cast<const UCHAR*>(dataFormat) + waveOffset),
          &tag))
    return STATUS_INVALID_DEVICE_REQUEST;
  if (wave.nChannels == 0 || wave.wBitsPerSample == 0 || wave.nSamplesPerSec == 0 || wave.nBlockAlign == 0 ||
      static_cast<ULONG>(wave.nBlockAlign) != static_cast<ULONG>(wave.nChannels) * wave.wBitsPerSample / 8)
    return STATUS_INVALID_PARAMETER;

  formatTag = tag;
  channels = wave.nChannels;
  bitsPerSample = wave.wBitsPerSample;
  sampleRate = wave.nSamplesPerSec;
  blockAlign = wave.nBlockAlign;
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
      state = KSSTATE_RUN;
    }
    // For render this pumps the first data through the miniport; RUN stands even when it fails.
    return Adapter()->ApplyWdmMargin(direction);
  } else if (state == KSSTATE_RUN && newState == KSSTATE_PAUSE) {
    status = Adapter()->ClearWdmRunning(direction);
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
  const ULONG offset = BufferOffset(Adapter()->GetStreamPosition(direction));
  const ULONG before = offset != 0 ? offset - 1 : bufferSize - 1;
  const ULONG reported =
      direction ? static_cast<ULONG>((static_cast<ULONGLONG>(before) + blockAlign) % bufferSize) : before;
  position->PlayOffset = reported;
  position->WriteOffset = reported;
  return STATUS_SUCCESS;
}

STDMETHODIMP_(void) CUSBWaveRTStream::GetHWLatency(PKSRTAUDIO_HWLATENCY latency) {
  if (latency == nullptr) return;
  latency->FifoSize = kFifoSize;
  latency->ChipsetDelay = kChipsetDelay;
  latency->CodecDelay = kCodecDelay;
}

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
  PHYSICAL_ADDRESS highest;
  highest.QuadPart = kBufferHighestAddress;
  PMDL pages = portStream->AllocatePagesForMdl(highest, requestedSize);
  if (pages == nullptr) return STATUS_UNSUCCESSFUL;
  auto* mapped = static_cast<PUCHAR>(portStream->MapAllocatedPages(pages, MmCached));
  if (mapped == nullptr) {
    portStream->FreePagesFromMdl(pages);
    return STATUS_UNSUCCESSFUL;
  }
  // The pages may cover less than asked; the engine only ever sees whole frames of what is there.
  ULONG size = requestedSize < MmGetMdlByteCount(pages) ? requestedSize : MmGetMdlByteCount(pages);
  size -= blockAlign != 0 ? size % blockAlign : size;
  if (size == 0) {
    portStream->UnmapAllocatedPages(mapped, pages);
    portStream->FreePagesFromMdl(pages);
    return STATUS_UNSUCCESSFUL;
  }
  {
    StreamLockHold hold(miniport);
    buffer = mapped;
    bufferSize = size;
    queuedOffset = 0;
  }
  *mdl = pages;
  *actualSize = size;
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
  if (mapped != nullptr) portStream->UnmapAllocatedPages(mapped, mdl);
  portStream->FreePagesFromMdl(mdl);
}

STDMETHODIMP_(void) CUSBWaveRTStream::FreeBufferWithNotification(PMDL mdl, ULONG size) {
  FreeAudioBuffer(mdl, size);
}

// --- notification events ---

STDMETHODIMP_(NTSTATUS) CUSBWaveRTStream::RegisterNotificationEvent(PKEVENT event) {
  auto* entry = static_cast<NotificationEventEntry*>(
      ExAllocatePoolWithTag(gPoolType, sizeof(NotificationEventEntry), kPoolTagDriver));
  if (entry == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  entry->event = event;
  bool registered = false;
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&notificationLock, &lock);
  for (LIST_ENTRY* link = notificationEvents.Flink; link != &notificationEvents; link = link->Flink)
    if (CONTAINING_RECORD(link, NotificationEventEntry, link)->event == event) registered = true;
  if (!registered) InsertTailList(&notificationEvents, &entry->link);
  KeReleaseInStackQueuedSpinLock(&lock);
  if (!registered) return STATUS_SUCCESS;
  ExFreePoolWithTag(entry, kPoolTagDriver);
  return STATUS_UNSUCCESSFUL;
}

STDMETHODIMP_(NTSTATUS) CUSBWaveRTStream::UnregisterNotificationEvent(PKEVENT event) {
  NotificationEventEntry* found = nullptr;
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&notificationLock, &lock);
  for (LIST_ENTRY* link = notificationEvents.Flink; link != &notificationEvents && found == nullptr;
       link = link->Flink) {
    auto* entry = CONTAINING_RECORD(link, NotificationEventEntry, link);
    if (entry->event == event) found = entry;
  }
  if (found != nullptr) RemoveEntryList(&found->link);
  KeReleaseInStackQueuedSpinLock(&lock);
  if (found == nullptr) return STATUS_NOT_FOUND;
  ExFreePoolWithTag(found, kPoolTagDriver);
  return STATUS_SUCCESS;
}

void CUSBWaveRTStream::SignalNotificationEvents() {
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&notificationLock, &lock);
  for (LIST_ENTRY* link = notificationEvents.Flink; link != &notificationEvents; link = link->Flink)
    KeSetEvent(CONTAINING_RECORD(link, NotificationEventEntry, link)->event, kNotificationIncrement, FALSE);
  KeReleaseInStackQueuedSpinLock(&lock);
}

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
