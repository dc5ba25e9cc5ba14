// CUSBWaveRTMiniport: the object, its binding to the port and the adapter, data-range intersection,
// stream creation, power, and the slots the adapter's engine calls. The filter's property handlers are
// in wavert_properties.cpp.
#include "drivers/bulk/wavert_miniport.h"

#include "drivers/bulk/adapter.h"
#include "drivers/bulk/trace.h"
#include "drivers/bulk/trace_dump.h"
#include "drivers/bulk/wavert_stream.h"
#include "drivers/common/pool_new.h"
#include "drivers/common/wave_intersection.h"
#include "drivers/common/wavert_parts.h"

namespace drivers::bulk {

namespace {

// Runs `use` on the direction's stream, if there is one, under the miniport's streamLock.
template <typename Use>
void WithStream(CUSBWaveRTMiniport* miniport, UCHAR direction, Use use) {
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&miniport->streamLock, &lock);
  if (CUSBWaveRTStream* stream = direction ? miniport->captureStream : miniport->renderStream) use(stream);
  KeReleaseInStackQueuedSpinLock(&lock);
}

}  // namespace

NTSTATUS CreateWaveRTMiniport(PUNKNOWN* unknown, REFCLSID, PUNKNOWN outerUnknown, POOL_TYPE poolType) {
  return CreateWaveMiniport<CUSBWaveRTMiniport>(unknown, outerUnknown, poolType);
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
  return QueryWaveMiniport<IUSBWaveRTMiniport>(this, IID_IUSBWaveRTMiniport, iid, object);
}

// --- binding ---

STDMETHODIMP_(NTSTATUS)
CUSBWaveRTMiniport::Init(PUNKNOWN adapterUnknown, PRESOURCELIST, PPORTWAVERT newPort) {
  const auto attach = [this] {
    adapter->SetWaveMiniport(this);
    // The filter's and nodes' property tables are ours; the device's filter build links them in.
    CUSBAudioCL* device = static_cast<CUSBAudioAdapter*>(adapter)->usbDevice;
    if (device != nullptr)
      device->SetAutomationTables({&kWaveFilterAutomation, &kMuteNodeAutomation, &kVolumeNodeAutomation});
    return adapter->BuildFilterDescriptor(&filterDescriptor);
  };
  return InitWaveMiniport(this, adapterUnknown, IID_IUSBAudioAdapter, newPort, attach,
                          [this] { adapter->ForgetWaveMiniport(this); });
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
  // With a current rate set, the device collapses the rate range to it.
  return IntersectAdapterWaveRange<&IUSBAudioAdapter::GetFormatRange>(
      adapter, pin, clientRange, myRange, outputLength, resultantFormat, resultantFormatLength,
      {DumpDataRange, DumpWaveFormat});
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
  // Published under the lock: the engine's DPCs may use it from here on.
  return CreateWaveStream<CUSBWaveRTStream>(this, stream, portStream, pin, capture, dataFormat,
                                            [&](CUSBWaveRTStream* created) {
                                              KLOCK_QUEUE_HANDLE lock;
                                              KeAcquireInStackQueuedSpinLock(&streamLock, &lock);
                                              slot = created;
                                              KeReleaseInStackQueuedSpinLock(&lock);
                                            });
}

void CUSBWaveRTMiniport::ForgetStream(CUSBWaveRTStream* stream) {
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&streamLock, &lock);
  if (captureStream == stream) captureStream = nullptr;
  if (renderStream == stream) renderStream = nullptr;
  KeReleaseInStackQueuedSpinLock(&lock);
}

NTSTATUS CUSBWaveRTMiniport::ForwardDrmContent(UCHAR direction, ULONG contentId) {
  return ForwardDrmContentToPipe(drmPort, adapter, direction, contentId);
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
  return UnregisterWaveSubdevice(&port, deviceObject);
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

}  // namespace drivers::bulk
