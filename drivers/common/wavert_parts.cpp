/*
 * Holds standalone pieces used by the WaveRT miniports and streams: a device description,
 * subdevice unregistration, a list of notification events, the cyclic buffer's pages, fixed
 * latency figures, the component identifier property, and parsing of a stream's data format.
 * NotificationEventList keeps one pool entry per event, and Register, Unregister and Signal each
 * walk the list under its spin lock. AllocateCyclicBuffer hands back the MDL and mapping that
 * FreeCyclicBuffer later takes. ReadWaveStreamFormat bounds each read by the format's own size
 * before WaveFormatTag maps the tag or subformat.
 */
#include "drivers/common/wavert_parts.h"

#include "drivers/common/driver_pool.h"
#include "drivers/common/driver_trace.h"
#include "drivers/common/property_support.h"

namespace {

// Pages must lie at or below this physical address, matching the 32-bit addressing that the device
// description declares.
constexpr ULONG kBufferHighestAddress = 0xFFFFFFFF;
constexpr KPRIORITY kNotificationIncrement = 8;
constexpr ULONG kFifoSize = 32;
constexpr ULONG kChipsetDelay = 0;
constexpr ULONG kCodecDelay = 4;
constexpr ULONG kComponentIdAccess = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT;

// Manufacturer of both drivers' wave filters.
constexpr GUID kManufacturer = {0xD5A47FA8, 0x6D98, 0x11D1, {0xA2, 0x1A, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
static_assert(sizeof(KSCOMPONENTID) == 72);

}  // namespace

// --- the miniport ---

NTSTATUS FillWaveDeviceDescription(PDEVICE_DESCRIPTION description) {
  if (description == nullptr) {
    DriverTrace(TRACE_LEVEL_WARNING, "GetDeviceDescription: no description to fill");
    return STATUS_SUCCESS;
  }
  RtlZeroMemory(description, sizeof(*description));
  description->Master = TRUE;
  description->ScatterGather = TRUE;
  description->Dma32BitAddresses = TRUE;
  description->InterfaceType = PCIBus;
  description->MaximumLength = 0xFFFFFFFF;
  return STATUS_SUCCESS;
}

// The port's reference is dropped only when unregistration succeeds; on failure the port stays
// held and the pointer stays set.
NTSTATUS UnregisterWaveSubdevice(PPORTWAVERT* port, PDEVICE_OBJECT deviceObject) {
  if (port == nullptr || *port == nullptr) return STATUS_DEVICE_NOT_READY;
  PUNREGISTERSUBDEVICE unregister = nullptr;
  NTSTATUS status = (*port)->QueryInterface(IID_IUnregisterSubdevice, reinterpret_cast<void**>(&unregister));
  if (!NT_SUCCESS(status)) return status;
  status = unregister->UnregisterSubdevice(deviceObject, *port);
  unregister->Release();
  if (NT_SUCCESS(status)) {
    (*port)->Release();
    *port = nullptr;
  }
  return status;
}

// --- notification events ---

NotificationEventList::NotificationEventList() : events_{}, lock_(0) {
  InitializeListHead(&events_);
  KeInitializeSpinLock(&lock_);
}

NotificationEventList::~NotificationEventList() {
  // Events the port left registered.
  while (!IsListEmpty(&events_))
    ExFreePoolWithTag(CONTAINING_RECORD(RemoveHeadList(&events_), Entry, link), kPoolTagDriver);
}

NTSTATUS NotificationEventList::Register(PKEVENT event) {
  // The entry is allocated before the lock is taken. A duplicate's entry is freed only after the
  // lock is released, so no pool call runs under the spin lock.
  auto* entry = static_cast<Entry*>(ExAllocatePoolWithTag(gPoolType, sizeof(Entry), kPoolTagDriver));
  if (entry == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  entry->event = event;
  bool registered = false;
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&lock_, &lock);
  // The walk does not stop at a match; the flag only keeps the new entry out of the list.
  for (LIST_ENTRY* link = events_.Flink; link != &events_; link = link->Flink)
    if (CONTAINING_RECORD(link, Entry, link)->event == event) registered = true;
  if (!registered) InsertTailList(&events_, &entry->link);
  KeReleaseInStackQueuedSpinLock(&lock);
  if (!registered) return STATUS_SUCCESS;
  ExFreePoolWithTag(entry, kPoolTagDriver);
  return STATUS_UNSUCCESSFUL;
}

NTSTATUS NotificationEventList::Unregister(PKEVENT event) {
  Entry* found = nullptr;
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&lock_, &lock);
  for (LIST_ENTRY* link = events_.Flink; link != &events_ && found == nullptr; link = link->Flink) {
    auto* entry = CONTAINING_RECORD(link, Entry, link);
    if (entry->event == event) found = entry;
  }
  if (found != nullptr) RemoveEntryList(&found->link);
  KeReleaseInStackQueuedSpinLock(&lock);
  if (found == nullptr) return STATUS_NOT_FOUND;
  ExFreePoolWithTag(found, kPoolTagDriver);
  return STATUS_SUCCESS;
}

void NotificationEventList::Signal() {
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&lock_, &lock);
  // KeSetEvent with Wait FALSE returns without waiting, so each event can be set while the lock is
  // held.
  for (LIST_ENTRY* link = events_.Flink; link != &events_; link = link->Flink)
    KeSetEvent(CONTAINING_RECORD(link, Entry, link)->event, kNotificationIncrement, FALSE);
  KeReleaseInStackQueuedSpinLock(&lock);
}

// --- the cyclic buffer ---

NTSTATUS AllocateCyclicBuffer(PPORTWAVERTSTREAM portStream, ULONG requestedSize, ULONG blockAlign,
                              CyclicBufferPages* pages) {
  if (portStream == nullptr || pages == nullptr) return STATUS_INVALID_PARAMETER;
  PHYSICAL_ADDRESS highest;
  highest.QuadPart = kBufferHighestAddress;
  PMDL mdl = portStream->AllocatePagesForMdl(highest, requestedSize);
  if (mdl == nullptr) return STATUS_UNSUCCESSFUL;
  auto* mapped = static_cast<PUCHAR>(portStream->MapAllocatedPages(mdl, MmCached));
  if (mapped == nullptr) {
    portStream->FreePagesFromMdl(mdl);
    return STATUS_UNSUCCESSFUL;
  }
  // The pages may cover less than asked; the engine only ever sees whole frames of what is there.
  ULONG size = requestedSize < MmGetMdlByteCount(mdl) ? requestedSize : MmGetMdlByteCount(mdl);
  // A zero blockAlign leaves no whole frame and fails below. For example, 4000 bytes asked with
  // 4096 mapped and blockAlign 6 gives size 4000, which loses 4000 % 6 = 4 and becomes 3996.
  size -= blockAlign != 0 ? size % blockAlign : size;
  // On failure the mapping and then the pages are released, so nothing is kept.
  if (size == 0) {
    portStream->UnmapAllocatedPages(mapped, mdl);
    portStream->FreePagesFromMdl(mdl);
    return STATUS_UNSUCCESSFUL;
  }
  *pages = {mdl, mapped, size};
  return STATUS_SUCCESS;
}

void FreeCyclicBuffer(PPORTWAVERTSTREAM portStream, PUCHAR mapped, PMDL mdl) {
  if (portStream == nullptr || mdl == nullptr) return;
  if (mapped != nullptr) portStream->UnmapAllocatedPages(mapped, mdl);
  portStream->FreePagesFromMdl(mdl);
}

void FillHwLatency(PKSRTAUDIO_HWLATENCY latency) {
  if (latency == nullptr) return;
  latency->FifoSize = kFifoSize;
  latency->ChipsetDelay = kChipsetDelay;
  latency->CodecDelay = kCodecDelay;
}

// --- the component identifier ---

NTSTATUS AnswerComponentId(PPCPROPERTY_REQUEST request, const GUID& product, const GUID& name) {
  if (request == nullptr || request->PropertyItem == nullptr) return STATUS_INVALID_PARAMETER;
  if (request->PropertyItem->Id != KSPROPERTY_GENERAL_COMPONENTID) return STATUS_INVALID_DEVICE_REQUEST;
  // Basic support is answered before any size check of the value.
  if ((request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) != 0)
    return PropertyBasicSupport(request, kComponentIdAccess, kNoPropertyType);
  if (!NT_SUCCESS(ValidatePropertySizes(request, sizeof(KSCOMPONENTID), 0))) return STATUS_INVALID_PARAMETER;
  // Only a get is served, since the access declared above is get and basic support alone.
  if ((request->Verb & KSPROPERTY_TYPE_GET) == 0) return STATUS_INVALID_DEVICE_REQUEST;
  // The fields are the manufacturer, the caller's product and name, no component GUID, version 1
  // and revision 0; the size check above ensures the 72 bytes fit.
  const KSCOMPONENTID id = {kManufacturer, product, GUID_NULL, name, 1, 0};
  RtlCopyMemory(request->Value, &id, sizeof(id));
  request->ValueSize = sizeof(id);
  return STATUS_SUCCESS;
}

// --- the stream's format ---

namespace {

// The DirectSound form puts a buffer description (flags and control, 8 bytes) before the wave format.
constexpr ULONG kDsoundDescriptionBytes = 8;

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

}  // namespace

// A plain format tagged WAVE_FORMAT_PCM gives that tag, and an extensible one with the IEEE float
// subformat gives WAVE_FORMAT_IEEE_FLOAT. Any tag or subformat outside the table gives false.
bool WaveFormatTag(const WAVEFORMATEX* format, USHORT* tag) {
  if (format == nullptr || tag == nullptr) return false;
  if (format->wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
    GUID subFormat;
    // The subformat is copied out rather than read in place, so the GUID need not be aligned
    // within the caller's buffer.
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

NTSTATUS ReadWaveStreamFormat(PKSDATAFORMAT dataFormat, WaveStreamFormat* format) {
  if (dataFormat == nullptr || format == nullptr) return STATUS_INVALID_PARAMETER;
  if (!IsEqualGUID(dataFormat->MajorFormat, KSDATAFORMAT_TYPE_AUDIO)) return STATUS_INVALID_DEVICE_REQUEST;
  ULONG waveOffset = sizeof(KSDATAFORMAT);
  // A DirectSound format's wave data starts 8 bytes further in; any other specifier than these two
  // is refused.
  if (IsEqualGUID(dataFormat->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND))
    waveOffset += kDsoundDescriptionBytes;
  else if (!IsEqualGUID(dataFormat->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX))
    return STATUS_INVALID_DEVICE_REQUEST;

  // Every byte read below lies inside the format, and the format describes whole frames.
  const ULONG formatSize = dataFormat->FormatSize;
  // The checks run in this order so the subtraction cannot wrap. With the 64-byte header, a
  // WAVEFORMATEX specifier needs a FormatSize of at least 82, and a DirectSound one at least 90.
  if (formatSize < waveOffset || formatSize - waveOffset < sizeof(WAVEFORMATEX)) return STATUS_INVALID_PARAMETER;
  const auto* bytes = reinterpret_cast<const UCHAR*>(dataFormat) + waveOffset;
  WAVEFORMATEX wave;
  RtlCopyMemory(&wave, bytes, sizeof(wave));
  // An extensible format must declare and contain the full structure, meaning a FormatSize of at
  // least 104, or 112 with DirectSound, before its subformat is read.
  if (wave.wFormatTag == WAVE_FORMAT_EXTENSIBLE &&
      (wave.cbSize < WAVEFORMATEXTENSIBLE_EXTRA || formatSize - waveOffset < sizeof(WAVEFORMATEXTENSIBLE)))
    return STATUS_INVALID_PARAMETER;
  USHORT tag = 0;
  // The tag is read from the format itself rather than the copy, because an extensible subformat
  // lies past the 18 copied bytes.
  if (!WaveFormatTag(reinterpret_cast<const WAVEFORMATEX*>(bytes), &tag)) return STATUS_INVALID_DEVICE_REQUEST;
  // Frames must match exactly: 2 channels of 16 bits need an nBlockAlign of 4, and any other value
  // is refused.
  if (wave.nChannels == 0 || wave.wBitsPerSample == 0 || wave.nSamplesPerSec == 0 || wave.nBlockAlign == 0 ||
      static_cast<ULONG>(wave.nBlockAlign) != static_cast<ULONG>(wave.nChannels) * wave.wBitsPerSample / 8)
    return STATUS_INVALID_PARAMETER;
  *format = {tag, wave.nChannels, wave.wBitsPerSample, wave.nSamplesPerSec, wave.nBlockAlign};
  return STATUS_SUCCESS;
}
