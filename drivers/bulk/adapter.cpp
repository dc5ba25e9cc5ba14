// CUSBAudioAdapter: the object (construction, destruction, its interfaces), Init with the device key's
// settings, and the small slots that only pass through to the USB audio device.
#include "drivers/bulk/adapter.h"

#include "drivers/bulk/adapter_models.h"
#include "drivers/bulk/adapter_registry.h"
#include "drivers/bulk/margin.h"
#include "drivers/bulk/model_adapter.h"
#include "drivers/common/pool_new.h"
#include "drivers/bulk/trace.h"

namespace drivers::bulk {

namespace {

// Driver-wide defaults while the device key names none.
constexpr ULONG kDefaultDumpCapture = 0;
constexpr ULONG kDefaultRenderStopCopyMilliSec = 8;

// A value of the device key, or `fallback` when the key has none.
ULONG DeviceValueOr(PDEVICE_OBJECT physicalDeviceObject, PCWSTR name, ULONG fallback) {
  // Any failed read gives `fallback`, not just a missing value, and a stored zero comes back as
  // zero. For example, a key holding 0 for kRenderStopCopyMilliSecValue gives 0 rather than 8.
  ULONG value = 0;
  return NT_SUCCESS(ReadDeviceRegistryDword(physicalDeviceObject, name, &value)) ? value : fallback;
}

}  // namespace

// Every counter, position and flag starts at zero. The render ring's capacity starts at
// kRenderRingBytes, and the three WDM margins start at kDefaultWdmMargin; Init later uses those
// margin values as fallbacks when it reads the device key.
CUSBAudioAdapter::CUSBAudioAdapter(PUNKNOWN outerUnknown)
    : CUnknown(outerUnknown),
      physicalDeviceObject(nullptr),
      functionalDeviceObject(nullptr),
      usbDevice(nullptr),
      waveMiniport(nullptr),
      waveMiniportLock(0),
      devicePowerState(kPowerD0),
      powerDownPending(0),
      renderPacketsPerTransfer(0),
      capturePacketsPerTransfer(0),
      renderTransferBytes(0),
      captureTransferBytes(0),
      captureRequested{},
      renderRequested{},
      captureActual{},
      renderActual{},
      captureOpen(0),
      renderOpen(0),
      pendingRate(0),
      currentRate(0),
      clockResumePending(0),
      captureWdmRunning(0),
      renderWdmRunning(0),
      clientListLock(0),
      clientDispatches(0),
      clientsIdle{},
      clientRequestCancelled{},
      asioStreaming(0),
      captureThread(nullptr),
      renderThread(nullptr),
      captureStreams(0),
      renderStreams(0),
      streamsLock(0),
      dsdSupported(0),
      removed(0),
      reservationLock(0),
      captureUsers(0),
      renderUsers(0),
      exclusive(0),
      renderRingLock(0),
      capacity(kRenderRingBytes),
      fillPosition(0),
      readPosition(0),
      guard(0),
      windowsWritePosition(0),
      renderSlotIndex(0),
      engine(this),
      asioBufferFrames(kMaxBufferFrames),
      asioMargin(0),
      eventCounter(0),
      resyncPending(0),
      underrun(0),
      asioCaptureRing{},
      wdmMarginFs(kDefaultWdmMargin),
      wdmMarginHs(kDefaultWdmMargin),
      wdmMarginSs(kDefaultWdmMargin),
      workItems{} {
  // Each spin lock gets its kernel initialization here, before any method can acquire it.
  KeInitializeSpinLock(&waveMiniportLock);
  KeInitializeSpinLock(&clientListLock);
  KeInitializeSpinLock(&streamsLock);
  KeInitializeSpinLock(&reservationLock);
  KeInitializeSpinLock(&renderRingLock);
  InitializeListHead(&clientList);
  InitializeListHead(&detachingClients);
  clientDispatches = 0;
  // clientsIdle starts signalled, so with zero client dispatches a wait for idleness returns at
  // once. clientRequestCancelled is a synchronization event that starts unsignalled, so each set
  // releases one waiter and then resets.
  KeInitializeEvent(&clientsIdle, NotificationEvent, TRUE);
  KeInitializeEvent(&clientRequestCancelled, SynchronizationEvent, FALSE);
  KeInitializeMutex(&adapterMutex, 0);
  // renderRing is cleared by the zeroing allocation of the whole block.
}

CUSBAudioAdapter::~CUSBAudioAdapter() {
  // No start reference survives the adapter: the engine's threads stop before anything they use goes.
  {
    // The stream counts are cleared under streamsLock before StopStreamThreads, so no count still
    // marks a stream once the threads that serve it are gone.
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&streamsLock, &lock);
    captureStreams = 0;
    renderStreams = 0;
    KeReleaseInStackQueuedSpinLock(&lock);
  }
  StopStreamThreads();
  FreeAsioCaptureRing(this);
  // Null slots are skipped, which covers an Init that was never reached or that failed part-way
  // through allocating.
  for (PIO_WORKITEM& item : workItems) {
    if (item != nullptr) IoFreeWorkItem(item);
    item = nullptr;
  }
  // The adapter owns the USB audio device that Init was given and deletes it last, after
  // everything that uses it has stopped.
  delete usbDevice;
  usbDevice = nullptr;
}

LONG CUSBAudioAdapter::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  // The DSD interface is offered only while dsdSupported is set. An unknown iid leaves *object
  // null and adds no reference. IID_IUSBAudioDevice is answered with the IUSBAudioFrames view.
  if (object == nullptr) return STATUS_INVALID_PARAMETER;
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IUSBAudioAdapter)) {
    *object = static_cast<IUSBAudioAdapter*>(this);
  } else if (IsEqualGUID(iid, IID_IUSBAudioDevice)) {
    *object = static_cast<IUSBAudioFrames*>(this);
  } else if (IsEqualGUID(iid, IID_IAdapterPowerManagement)) {
    *object = static_cast<IAdapterPowerManagement*>(this);
  } else if (IsEqualGUID(iid, IID_IUSBAudioAsio)) {
    *object = static_cast<IUSBAudioAsio*>(this);
  } else if (IsEqualGUID(iid, IID_IUSBAudioTransferMode)) {
    *object = static_cast<IUSBAudioTransferMode*>(this);
  } else if (IsEqualGUID(iid, IID_IUSBAudioDsdMode) && dsdSupported != 0) {
    *object = static_cast<IUSBAudioDsdMode*>(this);
  } else {
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  AddRef();
  return STATUS_SUCCESS;
}

NTSTATUS NewUSBAudioAdapter(PUNKNOWN* unknown, const CUSBAudioCL* usbDevice, PUNKNOWN outerUnknown,
                            POOL_TYPE poolType) {
  // *unknown is cleared first, so the caller sees null on every failure path.
  if (unknown == nullptr) return STATUS_INVALID_PARAMETER;
  *unknown = nullptr;
  CUSBAudioAdapter* adapter = nullptr;
  // The subclass is chosen by vendor and product ID; a null usbDevice always gets the base class.
  // The returned reference is the one QueryInterface adds.
  if (usbDevice != nullptr &&
      IsModelAdapterDevice(usbDevice->DeviceDescriptor().idVendor, usbDevice->DeviceDescriptor().idProduct))
    adapter = new (poolType, kPoolTagAdapter) CUSBModelAudioAdapter(outerUnknown);
  else
    adapter = new (poolType, kPoolTagAdapter) CUSBAudioAdapter(outerUnknown);
  if (adapter == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  return adapter->NonDelegatingQueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(unknown));
}

NTSTATUS CUSBAudioAdapter::Init(PDEVICE_OBJECT physicalDevice, PDEVICE_OBJECT functionalDevice,
                                CUSBAudioCL* device) {
  // A null device is refused before any field is stored.
  if (device == nullptr) return STATUS_INVALID_PARAMETER;
  physicalDeviceObject = physicalDevice;
  functionalDeviceObject = functionalDevice;
  captureRequested = {};
  renderRequested = {};
  usbDevice = device;

  // Only empty slots are allocated, so a repeated Init keeps the work items it already has. Items
  // allocated before a failure stay held until the destructor frees them.
  for (PIO_WORKITEM& item : workItems) {
    if (item == nullptr) item = IoAllocateWorkItem(functionalDeviceObject);
    if (item == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  }

  // If the device fails to start, Init returns before any device-key setting is read.
  NTSTATUS status = usbDevice->Start();
  if (!NT_SUCCESS(status)) {
    BlkTrace(TRACE_LEVEL_ERROR, "CUSBAudioAdapter::Init: USB audio device start failed 0x%08x", status);
    return status;
  }

  ULONG stored = 0;
  // A value in the device key overrides the probe below. Any nonzero value offers DSD, and zero
  // withholds it.
  if (NT_SUCCESS(ReadDeviceRegistryDword(physicalDeviceObject, kDsdNativeModeSupportedValue, &stored))) {
    dsdSupported = stored != 0 ? 1 : 0;
    BlkTrace(TRACE_LEVEL_INFORMATION, "CUSBAudioAdapter::Init: native DSD %s (device key)",
             dsdSupported ? "offered" : "not offered");
  } else {
    // The device tells by accepting PCM interface mode on every streaming interface.
    dsdSupported = NT_SUCCESS(usbDevice->SetInterfaceMode(0)) ? 1 : 0;
    BlkTrace(TRACE_LEVEL_INFORMATION, "CUSBAudioAdapter::Init: native DSD %s (interface mode request %s)",
             dsdSupported ? "offered" : "not offered", dsdSupported ? "accepted" : "refused");
  }

  // The margins fall back to their current values, so the constructor's default stays unless the
  // key names one.
  gDumpCapture = DeviceValueOr(physicalDeviceObject, kDumpCaptureValue, kDefaultDumpCapture);
  gRenderStopCopyMilliSec =
      DeviceValueOr(physicalDeviceObject, kRenderStopCopyMilliSecValue, kDefaultRenderStopCopyMilliSec);
  wdmMarginFs = DeviceValueOr(physicalDeviceObject, kWdmAudioMarginFsValue, wdmMarginFs);
  wdmMarginHs = DeviceValueOr(physicalDeviceObject, kWdmAudioMarginHsValue, wdmMarginHs);
  wdmMarginSs = DeviceValueOr(physicalDeviceObject, kWdmAudioMarginSsValue, wdmMarginSs);

  // A device on the StartsAtLowestRateAtFullSpeed list that runs below high speed starts at the
  // lowest rate in its range. If the range can't be read, the rate from the key or the default is
  // kept.
  ULONG rate = DeviceValueOr(physicalDeviceObject, kInitialSampleRateValue, kDefaultSampleRate);
  ULONG busSpeed = kBusSpeedOther;
  GetBusSpeed(&busSpeed);
  const USB_DEVICE_DESCRIPTOR& identity = usbDevice->DeviceDescriptor();
  if (StartsAtLowestRateAtFullSpeed(identity.idVendor, identity.idProduct) && busSpeed != kBusSpeedHigh &&
      busSpeed != kBusSpeedSuper) {
    ULONG lowest = 0;
    ULONG highest = 0;
    if (NT_SUCCESS(usbDevice->GetRateRange(&lowest, &highest))) rate = lowest;
  }

  // With a shared clock the rate is applied to the device at once. A failure is only traced:
  // currentRate still records the rate that was asked for.
  if (HasCommonClock()) {
    currentRate = rate;
    pendingRate = 0;
    usbDevice->currentRate = rate;
    const NTSTATUS applied = usbDevice->ApplySampleRate(false);
    if (!NT_SUCCESS(applied))
      BlkTrace(TRACE_LEVEL_WARNING, "CUSBAudioAdapter::Init: device clock not set to %u Hz (0x%08x)", rate,
               applied);
    BlkTrace(TRACE_LEVEL_INFORMATION, "CUSBAudioAdapter::Init: rate %u Hz, current", rate);
  } else {
    // Without a common clock no device rate is set: the rate waits for the first stream.
    pendingRate = rate;
    // currentRate stays zero while pendingRate holds the rate.
    currentRate = 0;
    BlkTrace(TRACE_LEVEL_INFORMATION, "CUSBAudioAdapter::Init: rate %u Hz pending, no common clock", rate);
  }

  // If the configured mode is refused, Init falls back to mode 0. Init returns the status of the
  // last SetTransferMode, so it fails here only when mode 0 is refused as well.
  const ULONG mode = ReadTransferModeSetting();
  status = SetTransferMode(mode);
  if (NT_SUCCESS(status)) {
    BlkTrace(TRACE_LEVEL_INFORMATION, "CUSBAudioAdapter::Init: transfer mode %u sent", mode);
  } else {
    const NTSTATUS refused = status;
    status = SetTransferMode(0);
    BlkTrace(NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR,
             "CUSBAudioAdapter::Init: transfer mode %u refused (0x%08x), transfer mode 0 sent (0x%08x)", mode,
             refused, status);
  }
  return status;
}

// The result is false unless both directions have a streaming interface. A device that is not UAC2
// counts as shared. For UAC2, both terminals must exist and name the same clock source ID.
bool CUSBAudioAdapter::HasCommonClock() const {
  if (usbDevice == nullptr) return false;
  StreamingInterface* capture = usbDevice->GetInterface(kDirectionCapture);
  StreamingInterface* render = usbDevice->GetInterface(kDirectionRender);
  if (capture == nullptr || render == nullptr) return false;
  if (!usbDevice->IsUac2()) return true;
  if (capture->terminal == nullptr || render->terminal == nullptr) return false;
  return capture->terminal->GetClockSourceId() == render->terminal->GetClockSourceId();
}

// --- the wave miniport ---

STDMETHODIMP_(void) CUSBAudioAdapter::SetWaveMiniport(IUSBWaveRTMiniport* miniport) {
  // A null miniport is ignored, so the pointer is cleared only through ForgetWaveMiniport.
  if (miniport == nullptr) return;
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&waveMiniportLock, &lock);
  waveMiniport = miniport;
  KeReleaseInStackQueuedSpinLock(&lock);
}

STDMETHODIMP_(void) CUSBAudioAdapter::ForgetWaveMiniport(IUSBWaveRTMiniport* miniport) {
  if (miniport == nullptr) return;
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&waveMiniportLock, &lock);
  // The pointer is cleared only when it still names this miniport, so a late Forget can't drop a
  // newer miniport that has already registered.
  if (waveMiniport == miniport) waveMiniport = nullptr;
  KeReleaseInStackQueuedSpinLock(&lock);
  // A DPC that took the pointer before it was cleared finishes before the miniport's memory goes.
  KeFlushQueuedDpcs();
}

// This returns with waveMiniportLock still held. The pointer may be used only until
// ReleaseWaveMiniport is called with the same handle, and that call must follow every Acquire.
IUSBWaveRTMiniport* CUSBAudioAdapter::AcquireWaveMiniport(PKLOCK_QUEUE_HANDLE lock) {
  KeAcquireInStackQueuedSpinLock(&waveMiniportLock, lock);
  return waveMiniport;
}

void CUSBAudioAdapter::ReleaseWaveMiniport(PKLOCK_QUEUE_HANDLE lock) { KeReleaseInStackQueuedSpinLock(lock); }

// --- pass-through slots ---

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::GetDeviceString(USHORT languageId, PVOID buffer, ULONG size) {
  // Both string slots answer STATUS_DEVICE_NOT_READY until Init has stored a device.
  if (usbDevice == nullptr) return STATUS_DEVICE_NOT_READY;
  return usbDevice->GetStringDescriptor(languageId, buffer, size);
}

NTSTATUS CUSBAudioAdapter::ReadDeviceString(PVOID buffer, ULONG size, PULONG received) {
  if (usbDevice == nullptr) return STATUS_DEVICE_NOT_READY;
  return usbDevice->GetStringDescriptor(0, buffer, size, received);
}

STDMETHODIMP_(ULONGLONG) CUSBAudioAdapter::GetStreamPosition(UCHAR direction) {
  // Any nonzero direction reads the capture counter, and zero reads the render counter.
  const LONGLONG position = direction ? captureCounter.GetPosition() : renderCounter.GetPosition();
  return static_cast<ULONGLONG>(position);
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::GetBusSpeed(PULONG speed) {
  if (speed == nullptr) return STATUS_INVALID_PARAMETER;
  // Super speed is tested before high speed. A missing device reports kBusSpeedOther and still
  // returns success, which Init relies on when it picks the starting rate.
  if (usbDevice != nullptr && usbDevice->IsSuperSpeed())
    *speed = kBusSpeedSuper;
  else if (usbDevice != nullptr && usbDevice->IsHighSpeed())
    *speed = kBusSpeedHigh;
  else
    *speed = kBusSpeedOther;
  return STATUS_SUCCESS;
}

}  // namespace drivers::bulk
