// What both drivers' WaveRT miniports and streams do alike: their interfaces, the device description and
// the subdevice's unregistration, the cyclic buffer's pages, the list of notification events, the stream's
// format, the component identifier of the wave filter, the automation tables and the miniport a property
// request is for, and DRM content handed on to the device object below a direction's pipe.
#pragma once

#include "drivers/common/driver_pool.h"
#include "drivers/common/driver_trace.h"
#include "drivers/common/pool_new.h"
#include "platform/km/wdm.h"
#include "platform/ks/drmk.h"
#include "platform/portcls/portcls.h"
#include "platform/portcls/property_request.h"

// NonDelegatingQueryInterface of a wave miniport (`Miniport` derives from its private interface `Main`,
// IPowerNotify and the signal-processing modes interface) and of a stream.
template <typename Main, typename Miniport>
NTSTATUS QueryWaveMiniport(Miniport* miniport, const GUID& privateIid, REFIID iid, PVOID* object) {
  if (object == nullptr) return STATUS_INVALID_PARAMETER;
  if (IsEqualGUID(iid, IID_IUnknown)) {
    *object = miniport->NonDelegatingUnknown();
  } else if (IsEqualGUID(iid, IID_IMiniport) || IsEqualGUID(iid, IID_IMiniportWaveRT) ||
             IsEqualGUID(iid, privateIid)) {
    *object = static_cast<Main*>(miniport);
  } else if (IsEqualGUID(iid, IID_IPowerNotify)) {
    *object = static_cast<IPowerNotify*>(miniport);
  } else if (IsEqualGUID(iid, IID_IMiniportAudioSignalProcessing)) {
    *object = static_cast<IMiniportAudioSignalProcessing*>(miniport);
  } else {
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  static_cast<IUnknown*>(*object)->AddRef();
  return STATUS_SUCCESS;
}

template <typename Stream>
NTSTATUS QueryWaveStream(Stream* stream, REFIID iid, PVOID* object) {
  if (object == nullptr) return STATUS_INVALID_PARAMETER;
  if (IsEqualGUID(iid, IID_IUnknown)) {
    *object = stream->NonDelegatingUnknown();
  } else if (IsEqualGUID(iid, IID_IMiniportWaveRTStream) ||
             IsEqualGUID(iid, IID_IMiniportWaveRTStreamNotification)) {
    *object = static_cast<IMiniportWaveRTStreamNotification*>(stream);
  } else if (IsEqualGUID(iid, IID_IDrmAudioStream)) {
    *object = static_cast<IDrmAudioStream*>(stream);
  } else {
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  static_cast<IUnknown*>(*object)->AddRef();
  return STATUS_SUCCESS;
}

// A wave miniport's create routine: a new `Miniport` from `poolType` (tag 'PcCr'), handed out through its
// non-delegating IUnknown with one reference.
template <typename Miniport>
NTSTATUS CreateWaveMiniport(PUNKNOWN* unknown, PUNKNOWN outerUnknown, POOL_TYPE poolType) {
  if (unknown == nullptr) return STATUS_INVALID_PARAMETER;
  *unknown = nullptr;
  auto* miniport = new (poolType, kPoolTagAdapter) Miniport(outerUnknown);
  if (miniport == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  *unknown = miniport->NonDelegatingUnknown();
  miniport->NonDelegatingAddRef();
  return STATUS_SUCCESS;
}

// Init of a wave miniport: holds `newPort` and the adapter behind `adapterUnknown` (its `adapterIid`), no
// streams, in D0; then `attach`, the driver's binding to the adapter and its filter build. When that
// fails, `detach` undoes the binding and neither reference is kept. The DRM port is optional.
template <typename Miniport, typename Attach, typename Detach>
NTSTATUS InitWaveMiniport(Miniport* miniport, PUNKNOWN adapterUnknown, const GUID& adapterIid,
                          PPORTWAVERT newPort, Attach attach, Detach detach) {
  if (newPort == nullptr || adapterUnknown == nullptr) return STATUS_INVALID_PARAMETER;
  newPort->AddRef();
  miniport->port = newPort;
  NTSTATUS status = adapterUnknown->QueryInterface(adapterIid, reinterpret_cast<void**>(&miniport->adapter));
  if (!NT_SUCCESS(status)) {
    miniport->adapter = nullptr;
    miniport->port->Release();
    miniport->port = nullptr;
    return status;
  }
  miniport->captureStream = nullptr;
  miniport->renderStream = nullptr;
  miniport->powerState = PowerDeviceD0;
  status = attach();
  if (!NT_SUCCESS(status)) {
    DriverTrace(TRACE_LEVEL_ERROR, "CUSBWaveRTMiniport::Init: no filter descriptor 0x%08x", status);
    detach();
    miniport->adapter->Release();
    miniport->adapter = nullptr;
    miniport->port->Release();
    miniport->port = nullptr;
    return status;
  }
  if (!NT_SUCCESS(
          miniport->port->QueryInterface(IID_IDrmPort2, reinterpret_cast<void**>(&miniport->drmPort))))
    miniport->drmPort = nullptr;
  return STATUS_SUCCESS;
}

// NewStream's part once the direction is free: the adapter's reservation of the direction, then a new
// `Stream` and its Init. `publish` makes the whole stream reachable to the engine; the caller's reference
// follows. A stream whose Init fails gives the reservation back in its destructor, at its last release.
template <typename Stream, typename Miniport, typename Publish>
NTSTATUS CreateWaveStream(Miniport* miniport, PMINIPORTWAVERTSTREAM* stream, PPORTWAVERTSTREAM portStream,
                          ULONG pin, BOOLEAN capture, PKSDATAFORMAT dataFormat, Publish publish) {
  NTSTATUS status = miniport->adapter->AcquireStreams(capture ? 1 : 0, capture ? 0 : 1, 0);
  if (!NT_SUCCESS(status)) return status;

  auto* created = new (gPoolType, kPoolTagDriver) Stream();
  if (created == nullptr) {
    // No stream exists whose destructor would give the direction back.
    miniport->adapter->ReleaseStreams(capture ? 1 : 0, capture ? 0 : 1);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  created->NonDelegatingAddRef();
  status = created->Init(miniport, portStream, pin, capture, dataFormat);
  if (NT_SUCCESS(status)) {
    publish(created);
    created->NonDelegatingAddRef();
    *stream = static_cast<IMiniportWaveRTStreamNotification*>(created);
  }
  created->NonDelegatingRelease();
  return status;
}

// GetDeviceDescription of a wave miniport: a bus-master, scatter-gather, 32-bit device.
NTSTATUS FillWaveDeviceDescription(PDEVICE_DESCRIPTION description);
// Unregisters `port`'s subdevice from `deviceObject`; on success the port's reference is released and
// the pointer cleared.
NTSTATUS UnregisterWaveSubdevice(PPORTWAVERT* port, PDEVICE_OBJECT deviceObject);

// The registered notification events of one stream, signalled at the buffer's half and end. Register and
// unregister come from the port; Signal from the engine's DPCs.
class NotificationEventList {
 public:
  NotificationEventList();
  ~NotificationEventList();
  NotificationEventList(const NotificationEventList&) = delete;
  NotificationEventList& operator=(const NotificationEventList&) = delete;

  // STATUS_UNSUCCESSFUL for an event already registered.
  NTSTATUS Register(PKEVENT event);
  // STATUS_NOT_FOUND for an event that is not.
  NTSTATUS Unregister(PKEVENT event);
  // Every event, in the order registered.
  void Signal();

 private:
  struct Entry {
    LIST_ENTRY link;
    PKEVENT event;
  };
  LIST_ENTRY events_;
  KSPIN_LOCK lock_;
};

// A stream's mapped cyclic buffer.
struct CyclicBufferPages {
  PMDL mdl = nullptr;
  PUCHAR mapped = nullptr;
  ULONG size = 0;
};

// Pages below 4 GB for `requestedSize` bytes, mapped cached; whole frames of `blockAlign` bytes of what the
// pages cover. STATUS_UNSUCCESSFUL and nothing kept when pages, mapping or a whole frame are missing.
NTSTATUS AllocateCyclicBuffer(PPORTWAVERTSTREAM portStream, ULONG requestedSize, ULONG blockAlign,
                              CyclicBufferPages* pages);
// Unmaps (when mapped) and frees the pages of `mdl`.
void FreeCyclicBuffer(PPORTWAVERTSTREAM portStream, PUCHAR mapped, PMDL mdl);

// The stream's answers to GetHWLatency: a 32-byte FIFO and 4 units of codec delay.
void FillHwLatency(PKSRTAUDIO_HWLATENCY latency);

// KSPROPERTY_GENERAL_COMPONENTID of a wave filter whose product and name are `product` and `name`.
NTSTATUS AnswerComponentId(PPCPROPERTY_REQUEST request, const GUID& product, const GUID& name);

// The automation table of a list of property items.
template <size_t N>
constexpr PCAUTOMATION_TABLE PropertyTable(const PCPROPERTY_ITEM (&items)[N]) {
  return {sizeof(PCPROPERTY_ITEM), N, items, 0, 0, nullptr, 0, 0, nullptr, 0};
}

// The adapter of the wave miniport a property request is for. The port names the miniport (its major
// target) through whichever of its interfaces it holds; the reference taken here on its private interface
// `Main` (`privateIid`) is dropped with the holder. Adapter() is null without a miniport or an adapter.
template <typename Main, typename Miniport, const GUID& privateIid>
class RequestMiniport {
 public:
  explicit RequestMiniport(PPCPROPERTY_REQUEST request) {
    Main* found = nullptr;
    if (request != nullptr && request->MajorTarget != nullptr &&
        NT_SUCCESS(request->MajorTarget->QueryInterface(privateIid, reinterpret_cast<void**>(&found))))
      miniport_ = static_cast<Miniport*>(found);
  }
  ~RequestMiniport() {
    if (miniport_ != nullptr) static_cast<Main*>(miniport_)->Release();
  }
  RequestMiniport(const RequestMiniport&) = delete;
  RequestMiniport& operator=(const RequestMiniport&) = delete;

  auto* Adapter() const { return miniport_ != nullptr ? miniport_->Adapter() : nullptr; }

 private:
  Miniport* miniport_ = nullptr;
};

// Hands DRM content on to the device object below a direction's pipe, which `Adapter::GetDrmForward`
// names.
template <typename Adapter>
NTSTATUS ForwardDrmContentToPipe(IDrmPort2* drmPort, Adapter* adapter, UCHAR direction, ULONG contentId) {
  if (drmPort == nullptr || adapter == nullptr) return STATUS_UNSUCCESSFUL;
  DRMFORWARD forward{};
  const NTSTATUS status = adapter->GetDrmForward(direction, &forward);
  if (!NT_SUCCESS(status)) return status;
  return drmPort->ForwardContentToDeviceObject(contentId, nullptr, &forward);
}

// The format a stream is created with, as the adapter opens a direction with it.
struct WaveStreamFormat {
  USHORT tag = 0;  // 1 PCM, 3 IEEE float, 6 A-law, 7 mu-law
  USHORT channels = 0;
  USHORT bitsPerSample = 0;
  ULONG sampleRate = 0;
  ULONG blockAlign = 0;
};

// The stream format tag of a wave format (an extensible format by its subformat, which the caller has
// checked is there); false for anything else.
bool WaveFormatTag(const WAVEFORMATEX* format, USHORT* tag);
// An audio KSDATAFORMAT with a WAVEFORMATEX (or DirectSound) specifier: STATUS_INVALID_DEVICE_REQUEST for
// another kind or tag, STATUS_INVALID_PARAMETER when a byte read would lie outside the format or the
// format does not describe whole frames.
NTSTATUS ReadWaveStreamFormat(PKSDATAFORMAT dataFormat, WaveStreamFormat* format);
