// CUSBAudioAdapter of the isochronous driver: the one object per device that holds everything else. The
// USB audio device is a member; the engine, the private channel's rings and the render sources live
// beside it. Port class holds the adapter (power management, the wave miniport's reference); the wave
// miniport and the private channel call its interfaces.
//
// Where the operations live: adapter.cpp (the object, Init, power), drivers/common/device_registry.cpp
// (the device key), adapter_streams.cpp (holders, open and close, buffer records, format ranges),
// adapter_rate.cpp (the device-wide rate and the wave subdevice's re-registration), adapter_removal.cpp
// (removal), adapter_engine.cpp (the engine's slots and the adapter's side of the engine),
// node_properties.cpp (the filter's properties, the pins' jack descriptions included).
#pragma once

#include "drivers/common/filter_chain.h"
#include "drivers/iso/adapter_interfaces.h"
#include "drivers/iso/driver.h"
#include "drivers/iso/engine.h"
#include "drivers/iso/performance_parameters.h"
#include "drivers/iso/stream_record.h"
#include "drivers/iso/usb_audio_device.h"
#include "drivers/iso/use_count_guard.h"
#include "platform/km/device_capabilities.h"
#include "platform/portcls/unknown_base.h"

namespace drivers::iso {

using FilterPinRecord = FilterPinRecordOf<CUSBAudioEntity>;
using FilterNodeRecord = FilterNodeRecordOf<CUSBAudioEntity>;

inline constexpr UCHAR kDirectionRender = 0;
inline constexpr UCHAR kDirectionCapture = 1;

// The rate of a shared-clock device whose key holds none, or one the device refuses.
inline constexpr ULONG kDefaultSampleRate = 44100;

class CUSBAudioAdapter : public IUSBAudioAdapter,
                         public IAdapterPowerManagement,
                         public IUSBAudioDsdMode,
                         public IsoEngineHost,
                         public CUnknown {
 public:
  explicit CUSBAudioAdapter(PUNKNOWN outerUnknown);
  ~CUSBAudioAdapter() override;

  DECLARE_STD_UNKNOWN()

  // --- IUSBAudioAdapter ---
  STDMETHODIMP_(NTSTATUS) Init(PDEVICE_OBJECT physicalDevice, PDEVICE_OBJECT functionalDevice) override;
  STDMETHODIMP_(NTSTATUS) AcquireStreams(ULONG capture, ULONG render, ULONG exclusive) override;
  STDMETHODIMP_(NTSTATUS) ReleaseStreams(ULONG capture, ULONG render) override;
  STDMETHODIMP_(void) SetWaveMiniport(IUSBWaveRTMiniport* miniport) override;
  STDMETHODIMP_(NTSTATUS)
  GetPinFormatRange(ULONG pin, PULONG maximumChannels, PULONG minimumBits, PULONG maximumBits,
                    PULONG minimumRate, PULONG maximumRate) override;
  STDMETHODIMP_(NTSTATUS)
  GetFormatRange(UCHAR direction, PULONG maximumChannels, PULONG minimumBits, PULONG maximumBits,
                 PULONG minimumRate, PULONG maximumRate) override;
  STDMETHODIMP_(NTSTATUS)
  OpenStream(UCHAR direction, USHORT formatTag, ULONG channels, ULONG bits, ULONG rate) override;
  STDMETHODIMP_(NTSTATUS)
  ReopenStream(UCHAR direction, USHORT formatTag, ULONG channels, ULONG bits, ULONG rate) override;
  STDMETHODIMP_(NTSTATUS) CloseStream(UCHAR direction) override;
  STDMETHODIMP_(NTSTATUS) StartStream(UCHAR direction) override;
  STDMETHODIMP_(NTSTATUS) StopStream(UCHAR direction) override;
  STDMETHODIMP_(void) QueueRenderBuffer(PVOID address, ULONG bytes) override;
  STDMETHODIMP_(void) QueueCaptureBuffer(PVOID address, ULONG bytes) override;
  STDMETHODIMP_(void) FreeRenderBuffers() override;
  STDMETHODIMP_(void) FreeCaptureBuffers() override;
  STDMETHODIMP_(void) HandleRemoval() override;
  STDMETHODIMP_(PPCFILTER_DESCRIPTOR) GetFilterDescriptor() override;
  STDMETHODIMP_(NTSTATUS) HandleVolumeMuteProperty(PPCPROPERTY_REQUEST request) override;
  STDMETHODIMP_(NTSTATUS) HandleJackProperty(PPCPROPERTY_REQUEST request) override;
  STDMETHODIMP_(NTSTATUS)
  NarrowPinFormat(ULONG pin, PULONG channels, PULONG minimumBits, PULONG maximumBits, PULONG minimumRate,
                  PULONG maximumRate) override;
  STDMETHODIMP_(NTSTATUS) SetDsdMode(USHORT mode) override;
  STDMETHODIMP_(NTSTATUS) GetSignalProcessingModes(ULONG pin, GUID* modes, PULONG count) override;
  STDMETHODIMP_(NTSTATUS) GetSampleRate(PULONG rate) override;
  STDMETHODIMP_(NTSTATUS) SetSampleRate(ULONG rate) override;
  STDMETHODIMP_(NTSTATUS) GetRateRange(PULONG lowestRate, PULONG highestRate) override;
  STDMETHODIMP_(NTSTATUS) BuildFilterDescriptor() override;
  STDMETHODIMP_(void) FreeFilterDescriptor() override;
  STDMETHODIMP_(PPCFILTER_DESCRIPTOR) QueryFilterDescriptor() override { return GetFilterDescriptor(); }
  STDMETHODIMP_(NTSTATUS) StartRenderSource(UCHAR direction, ULONG bufferBytes) override;
  STDMETHODIMP_(void) StopRenderSource(UCHAR direction) override;
  STDMETHODIMP_(NTSTATUS) GetDrmForward(UCHAR direction, PDRMFORWARD forward) override;

  // --- IAdapterPowerManagement ---
  STDMETHODIMP_(void) PowerChangeState(POWER_STATE newState) override;
  STDMETHODIMP_(NTSTATUS) QueryPowerChangeState(POWER_STATE newStateQuery) override;
  STDMETHODIMP_(NTSTATUS) QueryDeviceCapabilities(PDEVICE_CAPABILITIES capabilities) override;

  // --- IUSBAudioDsdMode (SetDsdMode is shared with slot 23) ---
  STDMETHODIMP_(ULONG) GetDsdFlag() override;

  // --- operations outside the slot tables ---
  // Both directions exist and (class 2.0) their terminals name one clock source.
  bool HasSharedClock() const;
  // The capture interface's alternate setting 1 carries an implicit-feedback data endpoint.
  bool CaptureIsImplicitSource() const;
  bool HasInterface(UCHAR direction) const { return usb.GetInterface(direction) != nullptr; }
  bool IsRemoved() const;
  // The direction of a pin by its chain's USB streaming terminal; render when the chain has none.
  UCHAR GetPinDirection(ULONG pin);
  const FilterPinRecord* GetPinRecord(ULONG pin);
  const FilterNodeRecord* GetNodeRecord(ULONG node);
  // The engine's format selection and start count, by direction (0 render, nonzero capture).
  NTSTATUS SelectStreamingFormat(UCHAR direction) { return engine.SelectStreamingFormat(direction ? kIsoCapture : kIsoRender); }
  void SelectZeroBandwidth(UCHAR direction) { engine.SelectZeroBandwidth(direction ? kIsoCapture : kIsoRender); }
  ULONG StartCount(UCHAR direction) const { return engine.StartCount(direction ? kIsoCapture : kIsoRender); }

  // --- IsoEngineHost (adapter_engine.cpp) ---
  bool RemovalPending() override { return IsRemoved(); }
  void MarkRemoved() override;
  bool IsOpened(UCHAR direction) override { return opened[direction ? 1 : 0] != 0; }
  IsoFormat RequestedFormat(UCHAR direction) override { return requested[direction ? 1 : 0]; }
  ULONG SelectionRate() override { return pendingRate != 0 ? pendingRate : currentRate; }
  bool AcquireRunning(UCHAR direction) override;
  void ReleaseRunning(UCHAR direction) override;
  void QueueBytes(UCHAR direction, ULONG bytes) override;
  void SyncRunning(UCHAR direction) override;
  void AdvancePosition(UCHAR direction, ULONG bytes) override;
  void FillSilence(UCHAR direction, PVOID address, ULONG bytes) override;

  // The unit a node stands for, or null (node_properties.cpp); the device the node properties reach.
  CUSBAudioFeatureUnit* NodeUnit(ULONG node);
  CUSBAudioCL& Usb() { return usb; }
  // The descriptor the pin and node lookups read.
  const PCFILTER_DESCRIPTOR& LookupFilter();

  // A wave miniport's own filter descriptor: built for it, and from then on the one the pin and node
  // lookups read, until a newer one is built or this one is freed (when its miniport goes).
  NTSTATUS BuildMiniportFilter(PCFILTER_DESCRIPTOR* descriptor);
  void FreeMiniportFilter(PCFILTER_DESCRIPTOR* descriptor);
  // Forgets `miniport` only when it is the one stored: an old miniport going away after a rate change
  // leaves the new one bound.
  void ForgetWaveMiniport(IUSBWaveRTMiniport* miniport);

  // The stored miniport (or null) with the miniport lock held; valid until ReleaseWaveMiniport.
  IUSBWaveRTMiniport* AcquireWaveMiniport(PKLOCK_QUEUE_HANDLE lock);
  void ReleaseWaveMiniport(PKLOCK_QUEUE_HANDLE lock);

  // --- fields ---
  PDEVICE_OBJECT physicalDevice = nullptr;
  PDEVICE_OBJECT functionalDevice = nullptr;
  UseCountGuard useGuard;
  CUSBAudioCL usb;
  IsoTuning tuning;
  IUSBWaveRTMiniport* waveMiniport = nullptr;  // not referenced; written under waveMiniportLock
  KSPIN_LOCK waveMiniportLock = 0;
  ULONG powerState = PowerDeviceD0;
  IsoFormat requested[2]{};  // by direction: [0] render, [1] capture
  UCHAR opened[2]{};
  ULONG currentRate = 0;
  ULONG pendingRate = 0;
  ULONG asioAcquired = 0;
  // The private channel's device-wide state (asio_stream.cpp): 1 while some handle is acquired, prepared
  // or running, changed only by compare-exchange; and the ASIO stream's running flag under its lock.
  LONG volatile asioOwner = 0;
  KSPIN_LOCK asioRunningLock = 0;
  ULONG asioRunning = 0;
  // Holders of each direction and whether one holds the device exclusively; under holdersLock.
  KSPIN_LOCK holdersLock = 0;
  ULONG captureHolders = 0;
  ULONG renderHolders = 0;
  ULONG exclusive = 0;
  ULONG dsdSupported = 0;
  ULONG transferModeAccepted = 1;
  UCHAR duplexDevice = 0;
  KEVENT removalEvent{};
  PCFILTER_DESCRIPTOR filterDescriptor{};
  bool filterBuilt = false;
  // The newest wave miniport's descriptor, or null (then filterDescriptor); under waveMiniportLock.
  const PCFILTER_DESCRIPTOR* miniportFilter = nullptr;
  KMUTEX deviceMutex{};
  // Declared after the USB audio device it drives, so that it goes first; its threads never outlive the
  // adapter (the destructor stops every direction before the members go).
  IsoStreamEngine engine{*this};
  // The Windows stream's buffer records, held by the engine.
  IsoBufferRecordList& renderRecords = engine.BufferRecords(kIsoRender);
  IsoBufferRecordList& captureRecords = engine.BufferRecords(kIsoCapture);
};

// Holds the stream mutex for a scope. A kernel mutex: the holder may take it again.
class StreamMutexHold {
 public:
  explicit StreamMutexHold(CUSBAudioAdapter* adapter) : mutex_(adapter->engine.StreamMutex()) {
    KeWaitForSingleObject(mutex_, Executive, KernelMode, FALSE, nullptr);
  }
  ~StreamMutexHold() { KeReleaseMutex(mutex_, FALSE); }
  StreamMutexHold(const StreamMutexHold&) = delete;
  StreamMutexHold& operator=(const StreamMutexHold&) = delete;

 private:
  PRKMUTEX mutex_;
};

// Makes the adapter from pool tagged 'PcCr' and hands out its IUnknown with one reference.
NTSTATUS NewUSBAudioAdapter(PUNKNOWN* unknown, PUNKNOWN outerUnknown, POOL_TYPE poolType);

}  // namespace drivers::iso
