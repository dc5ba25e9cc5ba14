// CUSBWaveRTMiniport: the object, its binding to the port and the adapter, data-range intersection,
// stream creation, power, and the slots the adapter's engine calls. The filter's property handlers are
// in wavert_properties.cpp.
#include "drivers/bulk/wavert_miniport.h"

#include "drivers/bulk/adapter.h"
#include "drivers/common/pool_new.h"
#include "drivers/bulk/trace.h"
#include "drivers/bulk/trace_dump.h"
#include "drivers/bulk/wavert_stream.h"

namespace {

// A KSDATAFORMAT header followed by a WAVEFORMATEXTENSIBLE: what an intersection produces.
constexpr ULONG kIntersectionBytes = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEXTENSIBLE);
static_assert(kIntersectionBytes == 104);
// The fields of a KSDATARANGE_AUDIO, without the padding its 8-byte alignment adds.
constexpr ULONG kAudioRangeBytes = offsetof(KSDATARANGE_AUDIO, MaximumSampleFrequency) + sizeof(ULONG);
static_assert(kAudioRangeBytes == 84);
constexpr ULONG kFrontLeftRight = 0x3;

// Runs `use` on the direction's stream, if there is one, under the miniport's streamLock.
template <typename Use>
void WithStream(CUSBWaveRTMiniport* miniport, UCHAR direction, Use use) {
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&miniport->streamLock, &lock);
  if (CUSBWaveRTStream* stream = direction ? miniport->captureStream : miniport->renderStream) use(stream);
  KeReleaseInStackQueuedSpinLock(&lock);
}

template <typename T>
T Smaller(T a, T b) {
  return a < b ? a : b;
}
template <typename T>
T Larger(T a, T b) {
  return a > b ? a : b;
}

}  // namespace

NTSTATUS CreateWaveRTMiniport(PUNKNOWN* unknown, REFCLSID, PUNKNOWN outerUnknown, POOL_TYPE poolType) {
  if (unknown == nullptr) return STATUS_INVALID_PARAMETER;
  *unknown = nullptr;
  auto* miniport = new (poolType, kPoolTagAdapter) CUSBWaveRTMiniport(outerUnknown);
  if (miniport == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  *unknown = miniport->NonDelegatingUnknown();
  miniport->NonDelegatingAddRef();
  return STATUS_SUCCESS;
}

CUSBWaveRTMiniport::CUSBWaveRTMiniport(PUNKNOWN outerUnknown)
    : CUnknown(outerUnknown),
      adapter(nullptr),
      filterDescriptor{},
      port(nullptr),
      captureStream(nullptr),
      renderStream(nullptr),
      streamLock(0),
      powerState(kPowerD0),
      drmPort(nullptr) {
  KeInitializeSpinLock(&streamLock);
}

CUSBWaveRTMiniport::~CUSBWaveRTMiniport() {
  if (adapter != nullptr) {
    adapter->FreeFilterDescriptor(&filterDescriptor);
    // The engine's DPCs stop reaching this object before its memory goes.
    adapter->ForgetWaveMiniport(this);
    adapter->Release();
    adapter = nullptr;
  }
  if (drmPort != nullptr) drmPort->Release();
  if (port != nullptr) port->Release();
}

LONG CUSBWaveRTMiniport::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (object == nullptr) return STATUS_INVALID_PARAMETER;
  if (IsEqualGUID(iid, IID_IUnknown)) {
    *object = NonDelegatingUnknown();
  } else if (IsEqualGUID(iid, IID_IMiniport) || IsEqualGUID(iid, IID_IMiniportWaveRT) ||
             IsEqualGUID(iid, IID_IUSBWaveRTMiniport)) {
    *object = static_cast<IUSBWaveRTMiniport*>(this);
  } else if (IsEqualGUID(iid, IID_IPowerNotify)) {
    *object = static_cast<IPowerNotify*>(this);
  } else if (IsEqualGUID(iid, IID_IMiniportAudioSignalProcessing)) {
    *object = static_cast<IMiniportAudioSignalProcessing*>(this);
  } else {
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  static_cast<IUnknown*>(*object)->AddRef();
  return STATUS_SUCCESS;
}

// --- binding ---

STDMETHODIMP_(NTSTATUS)
CUSBWaveRTMiniport::Init(PUNKNOWN adapterUnknown, PRESOURCELIST, PPORTWAVERT newPort) {
  if (newPort == nullptr || adapterUnknown == nullptr) return STATUS_INVALID_PARAMETER;
  newPort->AddRef();
  port = newPort;
  NTSTATUS status = adapterUnknown->QueryInterface(IID_IUSBAudioAdapter, reinterpret_cast<void**>(&adapter));
  if (!NT_SUCCESS(status)) {
    adapter = nullptr;
    port->Release();
    port = nullptr;
    return status;
  }
  captureStream = nullptr;
  renderStream = nullptr;
  powerState = kPowerD0;
  adapter->SetWaveMiniport(this);
  // The filter's and nodes' property tables are ours; the device's filter build links them in.
  CUSBAudioCL* device = static_cast<CUSBAudioAdapter*>(adapter)->usbDevice;
  if (device != nullptr)
    device->SetAutomationTables({&kWaveFilterAutomation, &kMuteNodeAutomation, &kVolumeNodeAutomation});
  status = adapter->BuildFilterDescriptor(&filterDescriptor);
  if (!NT_SUCCESS(status)) {
    BlkTrace(TRACE_LEVEL_ERROR, "CUSBWaveRTMiniport::Init: no filter descriptor 0x%08x", status);
    adapter->ForgetWaveMiniport(this);
    adapter->Release();
    adapter = nullptr;
    port->Release();
    port = nullptr;
    return status;
  }
  if (!NT_SUCCESS(port->QueryInterface(IID_IDrmPort2, reinterpret_cast<void**>(&drmPort)))) drmPort = nullptr;
  return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUSBWaveRTMiniport::GetDescription(PPCFILTER_DESCRIPTOR* description) {
  if (description == nullptr) return STATUS_INVALID_PARAMETER;
  *description = &filterDescriptor;
  return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUSBWaveRTMiniport::GetDeviceDescription(PDEVICE_DESCRIPTION description) {
  if (description == nullptr) {
    BlkTrace(TRACE_LEVEL_WARNING, "GetDeviceDescription: no description to fill");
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

// --- formats ---

STDMETHODIMP_(NTSTATUS)
CUSBWaveRTMiniport::DataRangeIntersection(ULONG pin, PKSDATARANGE clientRange, PKSDATARANGE myRange,
                                          ULONG outputLength, PVOID resultantFormat,
                                          PULONG resultantFormatLength) {
  if (clientRange == nullptr || myRange == nullptr || resultantFormatLength == nullptr)
    return STATUS_INVALID_PARAMETER;
  if (IsEqualGUID(clientRange->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND)) return STATUS_NOT_SUPPORTED;
  // Only an audio range with a wave format (or any format) has the channel, bit and rate limits read
  // below; anything shorter would be read past its end.
  if (clientRange->FormatSize < kAudioRangeBytes ||
      !(IsEqualGUID(clientRange->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) ||
        IsEqualGUID(clientRange->Specifier, KSDATAFORMAT_SPECIFIER_WILDCARD)))
    return STATUS_NO_MATCH;
  if (outputLength == 0 || resultantFormat == nullptr) {
    *resultantFormatLength = kIntersectionBytes;
    return STATUS_BUFFER_OVERFLOW;
  }
  if (outputLength < kIntersectionBytes) return STATUS_BUFFER_TOO_SMALL;
  const auto* client = reinterpret_cast<const KSDATARANGE_AUDIO*>(clientRange);
  const auto* mine = reinterpret_cast<const KSDATARANGE_AUDIO*>(myRange);
  if (client->MaximumChannels < 2) return STATUS_NO_MATCH;

  auto* result = static_cast<UCHAR*>(resultantFormat);
  auto* header = reinterpret_cast<KSDATAFORMAT*>(result);
  auto* wave = reinterpret_cast<WAVEFORMATEXTENSIBLE*>(result + sizeof(KSDATAFORMAT));
  RtlCopyMemory(header, myRange, sizeof(KSDATAFORMAT));
  header->FormatSize = kIntersectionBytes;
  wave->Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;

  ULONG channels = Smaller(client->MaximumChannels, mine->MaximumChannels);
  ULONG maxRate = Smaller(client->MaximumSampleFrequency, mine->MaximumSampleFrequency);
  ULONG minRate = Larger(client->MinimumSampleFrequency, mine->MinimumSampleFrequency);
  ULONG maxBits = Smaller(client->MaximumBitsPerSample, mine->MaximumBitsPerSample);
  ULONG minBits = Larger(client->MinimumBitsPerSample, mine->MinimumBitsPerSample);
  if (!NT_SUCCESS(adapter->GetFormatRange(pin, &channels, &minBits, &maxBits, &minRate, &maxRate)))
    return STATUS_NO_MATCH;
  if (maxRate < minRate || maxBits < minBits) return STATUS_NO_MATCH;

  DumpDataRange(client);
  DumpDataRange(mine);
  wave->Format.nChannels = static_cast<USHORT>(channels);
  wave->Format.nSamplesPerSec = maxRate;
  wave->Format.wBitsPerSample = static_cast<USHORT>(maxBits);
  wave->Samples.wValidBitsPerSample = static_cast<USHORT>(maxBits);
  wave->Format.nBlockAlign = static_cast<USHORT>(static_cast<USHORT>(maxBits * channels) / 8);
  wave->Format.nAvgBytesPerSec = maxRate * wave->Format.nBlockAlign;
  wave->Format.cbSize = WAVEFORMATEXTENSIBLE_EXTRA;
  wave->dwChannelMask = channels == 2 ? kFrontLeftRight : 0;
  wave->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  header->SampleSize = wave->Format.nBlockAlign;
  DumpWaveFormat(&wave->Format);
  *resultantFormatLength = kIntersectionBytes;
  return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUSBWaveRTMiniport::GetModes(ULONG pin, GUID* modes, ULONG* count) {
  return adapter != nullptr ? adapter->GetSignalProcessingModes(pin, modes, count) : STATUS_DEVICE_NOT_READY;
}

// --- streams ---

STDMETHODIMP_(NTSTATUS)
CUSBWaveRTMiniport::NewStream(PMINIPORTWAVERTSTREAM* stream, PPORTWAVERTSTREAM portStream, ULONG pin,
                              BOOLEAN capture, PKSDATAFORMAT dataFormat) {
  if (stream == nullptr || adapter == nullptr) return STATUS_INVALID_PARAMETER;
  *stream = nullptr;
  CUSBWaveRTStream*& slot = capture ? captureStream : renderStream;
  if (slot != nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = adapter->AcquireStreams(capture ? 1 : 0, capture ? 0 : 1, 0);
  if (!NT_SUCCESS(status)) return status;

  auto* created = new (gPoolType, kPoolTagDriver) CUSBWaveRTStream();
  if (created == nullptr) {
    // Nothing will give the direction back later: no stream exists to go away.
    adapter->ReleaseStreams(capture ? 1 : 0, capture ? 0 : 1);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  created->NonDelegatingAddRef();
  status = created->Init(this, portStream, pin, capture, dataFormat);
  if (NT_SUCCESS(status)) {
    // Published once whole: the engine's DPCs may use it from here on.
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&streamLock, &lock);
    slot = created;
    KeReleaseInStackQueuedSpinLock(&lock);
    created->NonDelegatingAddRef();
    *stream = static_cast<IMiniportWaveRTStreamNotification*>(created);
  }
  // The last release of a failed stream runs its destructor, which closes the direction and gives the
  // reservation back.
  created->NonDelegatingRelease();
  return status;
}

void CUSBWaveRTMiniport::ForgetStream(CUSBWaveRTStream* stream) {
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&streamLock, &lock);
  if (captureStream == stream) captureStream = nullptr;
  if (renderStream == stream) renderStream = nullptr;
  KeReleaseInStackQueuedSpinLock(&lock);
}

NTSTATUS CUSBWaveRTMiniport::ForwardDrmContent(UCHAR direction, ULONG contentId) {
  if (drmPort == nullptr || adapter == nullptr) return STATUS_UNSUCCESSFUL;
  DRMFORWARD forward{};
  const NTSTATUS status = adapter->GetDrmForward(direction, &forward);
  if (!NT_SUCCESS(status)) return status;
  return drmPort->ForwardContentToDeviceObject(contentId, nullptr, &forward);
}

// --- power ---

STDMETHODIMP_(void) CUSBWaveRTMiniport::PowerChangeNotify(POWER_STATE powerStateNew) {
  const ULONG state = static_cast<ULONG>(powerStateNew.DeviceState);
  if (state == powerState) return;
  if (state < PowerDeviceD0 || state > PowerDeviceD3) {
    BlkTrace(TRACE_LEVEL_WARNING, "PowerChangeNotify: device state %u ignored", state);
    return;
  }
  // Each direction is open again with its stream's format before the adapter resumes its ASIO clients.
  for (CUSBWaveRTStream* stream : {captureStream, renderStream})
    if (stream != nullptr) stream->ReopenAfterPowerUp(powerStateNew.DeviceState);
  if (adapter != nullptr) adapter->NotifyPowerState(powerStateNew.DeviceState);
  powerState = state;
}

// --- subdevice ---

STDMETHODIMP_(NTSTATUS) CUSBWaveRTMiniport::UnregisterSubdevice(PDEVICE_OBJECT deviceObject) {
  if (port == nullptr) return STATUS_DEVICE_NOT_READY;
  PUNREGISTERSUBDEVICE unregister = nullptr;
  NTSTATUS status = port->QueryInterface(IID_IUnregisterSubdevice, reinterpret_cast<void**>(&unregister));
  if (!NT_SUCCESS(status)) return status;
  status = unregister->UnregisterSubdevice(deviceObject, port);
  unregister->Release();
  if (NT_SUCCESS(status)) {
    port->Release();
    port = nullptr;
  }
  return status;
}

// --- the engine's slots ---

STDMETHODIMP_(void) CUSBWaveRTMiniport::TraceStream(UCHAR direction) {
  BlkTrace(TRACE_LEVEL_VERBOSE, "TraceStream: direction %u", direction);
}

STDMETHODIMP_(void) CUSBWaveRTMiniport::Nop() {}

STDMETHODIMP_(void) CUSBWaveRTMiniport::TraceBufferUse(UCHAR direction, ULONG first, ULONG second) {
  BlkTrace(TRACE_LEVEL_VERBOSE, "TraceBufferUse: direction %u, %u, %u", direction, first, second);
}

STDMETHODIMP_(void) CUSBWaveRTMiniport::ResetRenderClock(ULONG value) {
  BlkTrace(TRACE_LEVEL_INFORMATION, "ResetRenderClock: %u", value);
}

// The engine's DPCs reach a stream only under streamLock, so a stream leaving (its destructor clears its
// pointer under the same lock) is never used half gone.
STDMETHODIMP_(void) CUSBWaveRTMiniport::CheckNotifications(UCHAR direction) {
  WithStream(this, direction, [](CUSBWaveRTStream* stream) { stream->CheckNotifications(); });
}

STDMETHODIMP_(ULONG) CUSBWaveRTMiniport::PumpRender(UCHAR direction) {
  ULONG bytes = 0;
  WithStream(this, direction, [&](CUSBWaveRTStream* stream) { bytes = stream->PumpRender(); });
  return bytes;
}

STDMETHODIMP_(void) CUSBWaveRTMiniport::QueueBytes(UCHAR direction, ULONG bytes) {
  WithStream(this, direction, [=](CUSBWaveRTStream* stream) { stream->QueueBytes(bytes); });
}
