// CUSBWaveRTMiniport of the isochronous driver: the object, its binding to the port and the adapter,
// data-range intersection, stream creation, power, and the slots the adapter's engine calls. The filter's
// property handlers are in wavert_properties.cpp.
#include "drivers/iso/wavert_miniport.h"

#include "drivers/common/driver_trace.h"
#include "drivers/common/pool_new.h"
#include "drivers/common/wave_intersection.h"
#include "drivers/common/wavert_parts.h"
#include "drivers/iso/adapter.h"
#include "drivers/iso/wavert_stream.h"

namespace drivers::iso {

namespace {

// Silence for 8-bit samples is the unsigned midpoint 0x80. All other sample sizes are filled with
// 0.
constexpr UCHAR kSilence8Bit = 0x80;
constexpr USHORT kEightBits = 8;

// A static cast: the adapter interface is taken to be implemented by CUSBAudioAdapter.
CUSBAudioAdapter* Concrete(IUSBAudioAdapter* adapter) { return static_cast<CUSBAudioAdapter*>(adapter); }

// One use of the direction's stream for a scope: nothing happens when there is no stream.
class StreamUse {
 public:
  // The stream pointer is read only after the guard admitted a use. A null stream_ means no use
  // was taken, so the destructor releases only what it took.
  StreamUse(CUSBWaveRTMiniport* miniport, UCHAR direction)
      : miniport_(miniport), direction_(direction), stream_(miniport->GetStreamRef(direction)) {}
  ~StreamUse() {
    if (stream_ != nullptr) miniport_->DropStreamRef(direction_);
  }
  StreamUse(const StreamUse&) = delete;
  StreamUse& operator=(const StreamUse&) = delete;
  CUSBWaveRTStream* operator->() const { return stream_; }
  explicit operator bool() const { return stream_ != nullptr; }

 private:
  CUSBWaveRTMiniport* miniport_;
  UCHAR direction_;
  CUSBWaveRTStream* stream_;
};

}  // namespace

NTSTATUS CreateWaveRTMiniport(PUNKNOWN* unknown, REFCLSID, PUNKNOWN outerUnknown, POOL_TYPE poolType) {
  return CreateWaveMiniport<CUSBWaveRTMiniport>(unknown, outerUnknown, poolType);
}

CUSBWaveRTMiniport::CUSBWaveRTMiniport(PUNKNOWN outerUnknown)
    : CUnknown(outerUnknown),
      adapter(nullptr),
      port(nullptr),
      captureStream(nullptr),
      renderStream(nullptr),
      powerState(PowerDeviceD0),
      drmPort(nullptr),
      filterDescriptor{},
      filterBuilt(false) {
  // Both doors start closed: with no stream yet, the engine's slots find nothing until NewStream
  // opens one.
  captureGuard.Initialise(false);
  renderGuard.Initialise(false);
}

CUSBWaveRTMiniport::~CUSBWaveRTMiniport() {
  // Undone in reverse: the adapter forgets this miniport and frees the filter descriptor it built
  // before the reference is dropped.
  if (adapter != nullptr) {
    Concrete(adapter)->ForgetWaveMiniport(this);
    if (filterBuilt) Concrete(adapter)->FreeMiniportFilter(&filterDescriptor);
    adapter->Release();
    adapter = nullptr;
  }
  if (drmPort != nullptr) drmPort->Release();
  if (port != nullptr) port->Release();
}

LONG CUSBWaveRTMiniport::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  return QueryWaveMiniport<IUSBWaveRTMiniport>(this, IID_IUSBWaveRTMiniport, iid, object);
}

// --- binding ---

STDMETHODIMP_(NTSTATUS)
CUSBWaveRTMiniport::Init(PUNKNOWN adapterUnknown, PRESOURCELIST, PPORTWAVERT newPort) {
  // Runs in this order: register with the adapter, hand over the automation tables, then build the
  // filter from them. filterBuilt is set only on success, so the destructor frees only a
  // descriptor that was built.
  const auto attach = [this] {
    CUSBAudioAdapter* device = Concrete(adapter);
    device->SetWaveMiniport(this);
    // The filter's and nodes' property tables are ours; the device's filter build links them in.
    device->Usb().SetAutomationTables({&kWaveFilterAutomation, &kMuteNodeAutomation, &kVolumeNodeAutomation});
    const NTSTATUS status = device->BuildMiniportFilter(&filterDescriptor);
    if (NT_SUCCESS(status)) filterBuilt = true;
    return status;
  };
  // The second callable forgets this miniport at the adapter, the reverse of the attach step's
  // first call.
  return InitWaveMiniport(this, adapterUnknown, IID_IUSBAudioAdapter, newPort, attach,
                          [this] { Concrete(adapter)->ForgetWaveMiniport(this); });
}

STDMETHODIMP_(NTSTATUS) CUSBWaveRTMiniport::GetDescription(PPCFILTER_DESCRIPTOR* description) {
  if (description == nullptr) return STATUS_INVALID_PARAMETER;
  *description = &filterDescriptor;
  return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUSBWaveRTMiniport::GetDeviceDescription(PDEVICE_DESCRIPTION description) {
  return FillWaveDeviceDescription(description);
}

// --- formats ---

STDMETHODIMP_(NTSTATUS)
CUSBWaveRTMiniport::DataRangeIntersection(ULONG pin, PKSDATARANGE clientRange, PKSDATARANGE myRange,
                                          ULONG outputLength, PVOID resultantFormat,
                                          PULONG resultantFormatLength) {
  // The device narrows by the pin's own ranges; what it does with the current rate is its rule.
  return IntersectAdapterWaveRange<&IUSBAudioAdapter::NarrowPinFormat>(
      adapter, pin, clientRange, myRange, outputLength, resultantFormat, resultantFormatLength,
      {nullptr, nullptr});
}

STDMETHODIMP_(NTSTATUS) CUSBWaveRTMiniport::GetModes(ULONG pin, GUID* modes, ULONG* count) {
  // Before Init has bound an adapter, the modes cannot be asked for.
  return adapter != nullptr ? adapter->GetSignalProcessingModes(pin, modes, count) : STATUS_DEVICE_NOT_READY;
}

// --- streams ---

CUSBWaveRTStream* CUSBWaveRTMiniport::GetStreamRef(UCHAR direction) {
  // The slot is read only after the use is granted, so ClearStreamRef cannot clear it while this
  // use is held.
  return Guard(direction).TryAcquire() ? StreamSlot(direction) : nullptr;
}

void CUSBWaveRTMiniport::DropStreamRef(UCHAR direction) { Guard(direction).Release(); }

void CUSBWaveRTMiniport::ClearStreamRef(UCHAR direction, CUSBWaveRTStream* stream) {
  // Closing first stops new uses. The wait then outlasts every use in flight before the pointer
  // changes.
  Guard(direction).CloseAndWait();
  CUSBWaveRTStream*& slot = StreamSlot(direction);
  // The slot is cleared only if it still holds the stream being cleared.
  if (slot == stream) slot = nullptr;
}

STDMETHODIMP_(NTSTATUS)
CUSBWaveRTMiniport::NewStream(PMINIPORTWAVERTSTREAM* stream, PPORTWAVERTSTREAM portStream, ULONG pin,
                              BOOLEAN capture, PKSDATAFORMAT dataFormat) {
  if (stream == nullptr || adapter == nullptr) return STATUS_INVALID_PARAMETER;
  *stream = nullptr;
  // 1 for capture, 0 for render, as Guard and StreamSlot read it.
  const UCHAR direction = capture ? 1 : 0;
  // A granted use means a stream already runs in this direction. The use is given back and the new
  // stream refused. While a stream is being torn down its door is closed, so a new one may be
  // created.
  if (GetStreamRef(direction) != nullptr) {
    DropStreamRef(direction);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Published whole, then the door opens: the engine's slots reach it from here on.
  return CreateWaveStream<CUSBWaveRTStream>(this, stream, portStream, pin, capture, dataFormat,
                                            [&](CUSBWaveRTStream* created) {
                                              // The pointer is stored before the door opens, so
                                              // any use granted afterwards sees the new stream.
                                              StreamSlot(direction) = created;
                                              Guard(direction).Open();
                                            });
}

NTSTATUS CUSBWaveRTMiniport::ForwardDrmContent(UCHAR direction, ULONG contentId) {
  return ForwardDrmContentToPipe(drmPort, adapter, direction, contentId);
}

// --- power ---

STDMETHODIMP_(void) CUSBWaveRTMiniport::PowerChangeNotify(POWER_STATE powerStateNew) {
  const ULONG state = static_cast<ULONG>(powerStateNew.DeviceState);
  // A repeated state changes nothing.
  if (state == powerState) return;
  // Only 1 to 4, D0 to D3, are kept. Other values are traced and dropped.
  if (state < PowerDeviceD0 || state > PowerDeviceD3) {
    DriverTrace(TRACE_LEVEL_WARNING, "PowerChangeNotify: device state %u ignored", state);
    return;
  }
  powerState = state;
}

// --- subdevice ---

STDMETHODIMP_(NTSTATUS) CUSBWaveRTMiniport::UnregisterSubdevice(PDEVICE_OBJECT deviceObject) {
  return UnregisterWaveSubdevice(&port, deviceObject);
}

// --- the engine's slots: each reaches the stream only through a use of its direction's guard ---

STDMETHODIMP_(void) CUSBWaveRTMiniport::FillSilence(UCHAR direction, PVOID address, ULONG bytes) {
  StreamUse stream(this, direction);
  if (!stream || address == nullptr) return;
  // The sample size is read through the held use, so the stream cannot be torn down during the
  // fill.
  RtlFillMemory(address, bytes, stream->bitsPerSample == kEightBits ? kSilence8Bit : 0);
}

STDMETHODIMP_(void) CUSBWaveRTMiniport::AdvancePosition(UCHAR direction, ULONG bytes) {
  StreamUse stream(this, direction);
  if (stream) stream->AdvancePosition(bytes);
}

STDMETHODIMP_(BOOLEAN) CUSBWaveRTMiniport::AcquireRunning(UCHAR direction) {
  StreamUse stream(this, direction);
  // On TRUE the caller holds a use of the stream's own run guard and owes ReleaseRunning. The
  // miniport guard's use ends at return.
  return stream && stream->runGuard.TryAcquire() ? TRUE : FALSE;
}

STDMETHODIMP_(void) CUSBWaveRTMiniport::ReleaseRunning(UCHAR direction) {
  StreamUse stream(this, direction);
  // With no stream reachable, nothing is released.
  if (stream) stream->runGuard.Release();
}

STDMETHODIMP_(void) CUSBWaveRTMiniport::QueueBytes(UCHAR direction, ULONG bytes) {
  StreamUse stream(this, direction);
  if (stream) stream->QueueBytes(bytes);
}

STDMETHODIMP_(void) CUSBWaveRTMiniport::SyncRunning(UCHAR direction) {
  StreamUse stream(this, direction);
  // The run use is given back at once. No use is left held, whichever way TryAcquire goes.
  if (stream && stream->runGuard.TryAcquire()) stream->runGuard.Release();
}

}  // namespace drivers::iso
