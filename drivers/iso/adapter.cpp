// CUSBAudioAdapter: the object (construction, destruction, its interfaces), Init with the device key's
// settings, the wave miniport's binding, the filter descriptor, DSD and power.
#include "drivers/iso/adapter.h"

#include "drivers/common/device_registry.h"
#include "drivers/common/driver_trace.h"
#include "drivers/common/pool_new.h"

namespace drivers::iso {

namespace {

// Requests the USB audio device keeps in flight at once.
constexpr ULONG kAudioDeviceIrpCount = 16;

constexpr WCHAR kSampleRateValue[] = u"SampleRate";
constexpr WCHAR kDsdNativeModeSupportedValue[] = u"DSDNativeModeSupported";
constexpr WCHAR kDumpCaptureValue[] = u"gDumpCapture";

}  // namespace

// The constructor only readies the locks, the device mutex and the removal event. The removal
// event starts unsignalled, so IsRemoved reports false. useGuard starts from false and is opened
// only by Init.
CUSBAudioAdapter::CUSBAudioAdapter(PUNKNOWN outerUnknown) : CUnknown(outerUnknown) {
  useGuard.Initialise(false);
  KeInitializeSpinLock(&waveMiniportLock);
  KeInitializeSpinLock(&holdersLock);
  KeInitializeSpinLock(&asioRunningLock);
  KeInitializeMutex(&deviceMutex, 0);
  KeInitializeEvent(&removalEvent, NotificationEvent, FALSE);
}

CUSBAudioAdapter::~CUSBAudioAdapter() {
  // Nothing of the engine may outlive the adapter: a direction still started is stopped and the render
  // sources end while the adapter the engine calls back is whole.
  while (StartCount(kDirectionRender) != 0 && NT_SUCCESS(StopStream(kDirectionRender))) {
  }
  // Each loop ends when the start count reaches zero or a stop fails, so a failing stop cannot
  // keep the destructor spinning. StopStream lowers the count by one per call until it is zero.
  while (StartCount(kDirectionCapture) != 0 && NT_SUCCESS(StopStream(kDirectionCapture))) {
  }
  StopRenderSource(kDirectionRender);
  engine.asioSource.Stop();
  // The filter descriptor and both directions' buffer records are released after every direction
  // has stopped.
  FreeFilterDescriptor();
  FreeRenderBuffers();
  FreeCaptureBuffers();
  if (functionalDevice != nullptr) {
    DeviceExtension* extension = GetDeviceExtension(functionalDevice);
    // The extension is compared with the IUSBAudioAdapter view of this object because that is the
    // pointer type it stores. A newer adapter already registered on the same device stays linked.
    if (extension->adapter == static_cast<IUSBAudioAdapter*>(this)) extension->adapter = nullptr;
  }
}

LONG CUSBAudioAdapter::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (object == nullptr) return STATUS_INVALID_PARAMETER;
  // IUSBAudioDsdMode is handed out only after Init has set dsdSupported, so a query made before
  // Init, or on a device without DSD, fails.
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IUSBAudioAdapter)) {
    *object = static_cast<IUSBAudioAdapter*>(this);
  } else if (IsEqualGUID(iid, IID_IAdapterPowerManagement)) {
    *object = static_cast<IAdapterPowerManagement*>(this);
  } else if (IsEqualGUID(iid, IID_IUSBAudioDsdMode) && dsdSupported != 0) {
    *object = static_cast<IUSBAudioDsdMode*>(this);
  } else {
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  // Every successful query adds one reference, which the caller owns.
  AddRef();
  return STATUS_SUCCESS;
}

NTSTATUS NewUSBAudioAdapter(PUNKNOWN* unknown, PUNKNOWN outerUnknown, POOL_TYPE poolType) {
  if (unknown == nullptr) return STATUS_INVALID_PARAMETER;
  *unknown = nullptr;
  auto* adapter = new (poolType, kPoolTagAdapter) CUSBAudioAdapter(outerUnknown);
  // A failed pool allocation leaves *unknown null and reports insufficient resources.
  if (adapter == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // IID_IUnknown always matches, so this query fills *unknown and adds the caller's reference.
  return adapter->NonDelegatingQueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(unknown));
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::Init(PDEVICE_OBJECT physical, PDEVICE_OBJECT functional) {
  physicalDevice = physical;
  functionalDevice = functional;
  requested[0] = requested[1] = {};
  powerState = PowerDeviceD0;
  // Clearing the event makes IsRemoved false again when Init runs after an earlier removal.
  KeClearEvent(&removalEvent);
  useGuard.Open();

  // This device's own copy: a later device's start never changes what this one runs with.
  tuning = ReadTransferTuning();

  // If the USB audio device fails to initialise or start, Init returns before any registry value
  // is read.
  NTSTATUS status = usb.Init(physicalDevice, kAudioDeviceIrpCount);
  if (NT_SUCCESS(status)) status = usb.Start();
  if (!NT_SUCCESS(status)) {
    DriverTrace(TRACE_LEVEL_ERROR, "CUSBAudioAdapter::Init: USB audio device not started 0x%08x", status);
    return status;
  }

  ULONG stored = 0;
  // A stored DSDNativeModeSupported value decides alone: 2 gives 1, and 0 gives 0. Without one,
  // support means that selecting interface mode 0 succeeds.
  if (NT_SUCCESS(ReadDeviceRegistryDword(physicalDevice, kDsdNativeModeSupportedValue, &stored)))
    dsdSupported = stored != 0 ? 1 : 0;
  else
    dsdSupported = NT_SUCCESS(usb.SetInterfaceMode(0)) ? 1 : 0;
  // gDumpCapture changes only when the value exists; otherwise it keeps what it held.
  if (NT_SUCCESS(ReadDeviceRegistryDword(physicalDevice, kDumpCaptureValue, &stored))) gDumpCapture = stored;

  // duplexDevice is set only when a capture interface exists. A render-only device has its render
  // length capped in this device's own tuning copy.
  if (HasInterface(kDirectionCapture)) {
    duplexDevice = HasInterface(kDirectionRender) ? 1 : 0;
  } else if (HasInterface(kDirectionRender) && tuning.renderMs > kRenderOnlyMilliseconds) {
    tuning.renderMs = kRenderOnlyMilliseconds;
  }
  // The engine is initialised after the render cap, so it runs with the capped tuning.
  engine.Init(&usb, functionalDevice, tuning);

  currentRate = 0;
  // Only a shared-clock device reads a rate; otherwise currentRate stays 0.
  if (HasSharedClock()) {
    status = ReadDeviceRegistryDword(physicalDevice, kSampleRateValue, &currentRate);
    // A missing SampleRate value becomes 44100 and is written back. A failed write is only traced.
    // Any other read failure fails Init.
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
      currentRate = kDefaultSampleRate;
      status = WriteDeviceRegistryDword(physicalDevice, kSampleRateValue, currentRate);
      if (!NT_SUCCESS(status))
        DriverTrace(TRACE_LEVEL_WARNING, "CUSBAudioAdapter::Init: \"SampleRate\" not written 0x%08x", status);
    } else if (!NT_SUCCESS(status)) {
      DriverTrace(TRACE_LEVEL_ERROR, "CUSBAudioAdapter::Init: \"SampleRate\" unreadable 0x%08x", status);
      return status;
    }
    status = usb.IsRateSupported(currentRate);
    // STATUS_INVALID_PARAMETER means the device refuses the stored rate. For example, a stored
    // 12345 falls back to 44100, which is stored again. Any other failure of the check fails Init.
    if (status == STATUS_INVALID_PARAMETER) {
      DriverTrace(TRACE_LEVEL_WARNING, "CUSBAudioAdapter::Init: stored rate %u refused; %u Hz", currentRate,
                  kDefaultSampleRate);
      currentRate = kDefaultSampleRate;
      const NTSTATUS written = WriteDeviceRegistryDword(physicalDevice, kSampleRateValue, currentRate);
      if (!NT_SUCCESS(written))
        DriverTrace(TRACE_LEVEL_WARNING, "CUSBAudioAdapter::Init: \"SampleRate\" not written 0x%08x", written);
    } else if (!NT_SUCCESS(status)) {
      DriverTrace(TRACE_LEVEL_ERROR, "CUSBAudioAdapter::Init: rate %u check failed 0x%08x", currentRate, status);
      return status;
    }
    // A clock the device will not set is only a warning, and Init still succeeds.
    status = usb.SetClockRate(currentRate);
    if (!NT_SUCCESS(status))
      DriverTrace(TRACE_LEVEL_WARNING, "CUSBAudioAdapter::Init: clock not set to %u Hz 0x%08x", currentRate,
                  status);
  }
  DriverTrace(TRACE_LEVEL_INFORMATION, "CUSBAudioAdapter::Init: rate %u, render %u ms x %u, capture %u ms x %u",
              currentRate, tuning.renderMs, tuning.renderTransfers, tuning.captureMs,
              tuning.captureTransfers);

  {
    KLOCK_QUEUE_HANDLE lock;
    // The holder counts are reset under holdersLock, the lock that guards them, so no holder
    // update is seen half-done.
    KeAcquireInStackQueuedSpinLock(&holdersLock, &lock);
    captureHolders = renderHolders = exclusive = 0;
    KeReleaseInStackQueuedSpinLock(&lock);
  }
  // With pendingRate at 0, SelectionRate returns currentRate.
  pendingRate = 0;
  asioAcquired = 0;

  const ULONG mode = ReadTransferModeSetting();
  // Only the low 16 bits of the setting are sent. If the device refuses the mode, mode 0 is tried.
  // transferModeAccepted drops to 0 only when both are refused, and Init succeeds either way.
  status = usb.SendTransferMode(static_cast<USHORT>(mode));
  if (!NT_SUCCESS(status)) {
    const NTSTATUS refused = status;
    status = usb.SendTransferMode(0);
    DriverTrace(TRACE_LEVEL_WARNING, "CUSBAudioAdapter::Init: transfer mode %u refused 0x%08x; mode 0: 0x%08x",
                mode, refused, status);
    if (!NT_SUCCESS(status)) transferModeAccepted = 0;
  }
  return STATUS_SUCCESS;
}

bool CUSBAudioAdapter::HasSharedClock() const { return usb.implicitMode; }

bool CUSBAudioAdapter::CaptureIsImplicitSource() const {
  // This is false whenever HasSharedClock is true, because it requires implicitMode to be off.
  return HasInterface(kDirectionCapture) && usb.RenderFollowsCapture() && !usb.implicitMode;
}

bool CUSBAudioAdapter::IsRemoved() const {
  // KeReadStateEvent takes a non-const event, hence the cast. The event's signalled state is the
  // removal flag.
  return KeReadStateEvent(const_cast<PRKEVENT>(&removalEvent)) != 0;
}

// --- the wave miniport ---

STDMETHODIMP_(void) CUSBAudioAdapter::SetWaveMiniport(IUSBWaveRTMiniport* miniport) {
  KLOCK_QUEUE_HANDLE lock;
  // Readers take the same lock through AcquireWaveMiniport, so each one sees either the old
  // pointer or the new one, never a torn value.
  KeAcquireInStackQueuedSpinLock(&waveMiniportLock, &lock);
  waveMiniport = miniport;
  KeReleaseInStackQueuedSpinLock(&lock);
  // A DPC that took the old pointer finishes before a miniport that goes away frees itself.
  if (miniport == nullptr) KeFlushQueuedDpcs();
}

IUSBWaveRTMiniport* CUSBAudioAdapter::AcquireWaveMiniport(PKLOCK_QUEUE_HANDLE lock) {
  // The pointer is valid only until ReleaseWaveMiniport with the same handle. The queued spin lock
  // raises IRQL to DISPATCH_LEVEL, so anything called in between must run at that level.
  KeAcquireInStackQueuedSpinLock(&waveMiniportLock, lock);
  return waveMiniport;
}

void CUSBAudioAdapter::ReleaseWaveMiniport(PKLOCK_QUEUE_HANDLE lock) { KeReleaseInStackQueuedSpinLock(lock); }

// --- the filter descriptor ---

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::BuildFilterDescriptor() {
  // The old descriptor is freed first, so a rebuild never leaves two. filterBuilt records only
  // whether the newest build succeeded.
  FreeFilterDescriptor();
  PCFILTER_DESCRIPTOR* descriptor = &filterDescriptor;
  const NTSTATUS status = usb.BuildFilter(descriptor);
  filterBuilt = NT_SUCCESS(status);
  if (!filterBuilt) DriverTrace(TRACE_LEVEL_ERROR, "BuildFilterDescriptor: failed 0x%08x", status);
  return status;
}

STDMETHODIMP_(void) CUSBAudioAdapter::FreeFilterDescriptor() {
  PCFILTER_DESCRIPTOR* descriptor = &filterDescriptor;
  usb.FreeFilter(descriptor);
  // Zeroing leaves Pins and Nodes null, so the pin and node lookups return null after a free.
  RtlZeroMemory(&filterDescriptor, sizeof(filterDescriptor));
  filterBuilt = false;
}

// This returns the adapter's own descriptor even when a miniport's descriptor is published, and
// even while it is zeroed.
STDMETHODIMP_(PPCFILTER_DESCRIPTOR) CUSBAudioAdapter::GetFilterDescriptor() { return &filterDescriptor; }

NTSTATUS CUSBAudioAdapter::BuildMiniportFilter(PCFILTER_DESCRIPTOR* descriptor) {
  if (descriptor == nullptr) return STATUS_INVALID_PARAMETER;
  const NTSTATUS status = usb.BuildFilter(descriptor);
  // On failure the partly built descriptor is freed and the published one stays as it was.
  if (!NT_SUCCESS(status)) {
    DriverTrace(TRACE_LEVEL_ERROR, "BuildMiniportFilter: failed 0x%08x", status);
    usb.FreeFilter(descriptor);
    return status;
  }
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&waveMiniportLock, &lock);
  // The caller owns the descriptor's storage; the adapter keeps only the pointer for LookupFilter.
  miniportFilter = descriptor;
  KeReleaseInStackQueuedSpinLock(&lock);
  return status;
}

void CUSBAudioAdapter::FreeMiniportFilter(PCFILTER_DESCRIPTOR* descriptor) {
  if (descriptor == nullptr) return;
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&waveMiniportLock, &lock);
  // The descriptor is unpublished first, so lookups fall back to filterDescriptor before its
  // contents are freed. Another miniport's newer descriptor stays published.
  if (miniportFilter == descriptor) miniportFilter = nullptr;
  KeReleaseInStackQueuedSpinLock(&lock);
  usb.FreeFilter(descriptor);
  RtlZeroMemory(descriptor, sizeof(*descriptor));
}

void CUSBAudioAdapter::ForgetWaveMiniport(IUSBWaveRTMiniport* miniport) {
  bool forgotten = false;
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&waveMiniportLock, &lock);
  // The pointer is cleared only if it still names this miniport, and the DPCs are flushed only
  // then.
  if (waveMiniport == miniport) {
    waveMiniport = nullptr;
    forgotten = true;
  }
  KeReleaseInStackQueuedSpinLock(&lock);
  // A DPC that took the old pointer finishes before the miniport frees itself.
  if (forgotten) KeFlushQueuedDpcs();
}

const PCFILTER_DESCRIPTOR& CUSBAudioAdapter::LookupFilter() {
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&waveMiniportLock, &lock);
  // The miniport's descriptor wins whenever one is published.
  const PCFILTER_DESCRIPTOR* descriptor = miniportFilter != nullptr ? miniportFilter : &filterDescriptor;
  KeReleaseInStackQueuedSpinLock(&lock);
  return *descriptor;
}

const FilterPinRecord* CUSBAudioAdapter::GetPinRecord(ULONG pin) {
  const PCFILTER_DESCRIPTOR& d = LookupFilter();
  // PinSize is the stride between records, so a smaller stride cannot hold a FilterPinRecord. For
  // example, with PinCount 3, pin 3 yields null.
  if (d.Pins == nullptr || pin >= d.PinCount || d.PinSize < sizeof(FilterPinRecord)) return nullptr;
  return reinterpret_cast<const FilterPinRecord*>(PcFilterPin(d, pin));
}

const FilterNodeRecord* CUSBAudioAdapter::GetNodeRecord(ULONG node) {
  const PCFILTER_DESCRIPTOR& d = LookupFilter();
  // The node lookup follows the same rule with NodeSize and NodeCount.
  if (d.Nodes == nullptr || node >= d.NodeCount || d.NodeSize < sizeof(FilterNodeRecord)) return nullptr;
  return reinterpret_cast<const FilterNodeRecord*>(PcFilterNode(d, node));
}

UCHAR CUSBAudioAdapter::GetPinDirection(ULONG pin) {
  const FilterPinRecord* record = GetPinRecord(pin);
  // An unknown pin counts as render.
  return record == nullptr || PinPathIsRender(*record) ? kDirectionRender : kDirectionCapture;
}

// --- DSD ---

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::SetDsdMode(USHORT mode) {
  // Without DSD, mode 0 is accepted as a no-op and any other mode is refused.
  if (dsdSupported == 0) return mode != 0 ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS;
  // An unchanged mode returns without waiting on the stream mutex.
  if (mode == usb.GetInterfaceMode()) return STATUS_SUCCESS;
  StreamMutexHold hold(this);
  // The start counts are checked under the stream mutex that StartStream also takes, so no
  // direction can start between this check and the mode switch.
  if (StartCount(kDirectionRender) != 0 || StartCount(kDirectionCapture) != 0) return STATUS_DEVICE_BUSY;
  return usb.SetInterfaceMode(mode);
}

STDMETHODIMP_(ULONG) CUSBAudioAdapter::GetDsdFlag() { return dsdSupported; }

// --- pass-through slots ---

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::GetDrmForward(UCHAR direction, PDRMFORWARD forward) {
  if (forward == nullptr) return STATUS_INVALID_PARAMETER;
  const NTSTATUS status = usb.GetPipeInfo(direction, forward);
  // Every failure of GetPipeInfo is reported as STATUS_UNSUCCESSFUL.
  return NT_SUCCESS(status) ? status : STATUS_UNSUCCESSFUL;
}

// --- power ---

STDMETHODIMP_(void) CUSBAudioAdapter::PowerChangeState(POWER_STATE newState) {
  // A repeated notice for the current state does nothing. Only the entry into D0 reprograms the
  // device.
  if (newState.DeviceState == static_cast<DEVICE_POWER_STATE>(powerState)) return;
  powerState = newState.DeviceState;
  if (newState.DeviceState != PowerDeviceD0) return;
  // Back at full power the device has forgotten its settings: idle alternate settings, stored modes.
  SelectZeroBandwidth(kDirectionRender);
  SelectZeroBandwidth(kDirectionCapture);
  // The stored interface mode is restored only on a device with DSD.
  if (dsdSupported != 0) usb.RestoreInterfaceMode();
}

// Every requested power state is accepted.
STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::QueryPowerChangeState(POWER_STATE) { return STATUS_SUCCESS; }

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::QueryDeviceCapabilities(PDEVICE_CAPABILITIES capabilities) {
  // A null capabilities pointer is tolerated; otherwise surprise removal is declared acceptable.
  if (capabilities != nullptr) capabilities->SurpriseRemovalOK = 1;
  return STATUS_SUCCESS;
}

}  // namespace drivers::iso
