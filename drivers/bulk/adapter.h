// CUSBAudioAdapter: the one object per bulk audio device that everything else reaches the device through.
// Port class holds it (adapter power management, the wave miniport); the private channel and the wave
// miniport call its interfaces; the streaming engine's state and its render ring live inside it, so
// streaming never allocates.
//
// Where the operations live: adapter.cpp (the object, Init, small slots), adapter_rate.cpp (sample rate
// and the wave subdevice's re-registration), adapter_format.cpp (streaming-format selection, render ring
// geometry, frame arithmetic), adapter_dsd.cpp (DSD, clock-source and transfer modes), adapter_power.cpp
// (power and surprise removal), adapter_clients.cpp (the private channel's client list),
// adapter_reservation.cpp (the per-direction reservations Windows streams and ASIO clients share),
// adapter_engine.cpp (the streaming engine's slots; the engine itself: engine.h), topology.cpp and
// topology_properties.cpp (the filter description and the node properties).
#pragma once

#include "drivers/bulk/adapter_interfaces.h"
#include "drivers/bulk/asio_clients.h"
#include "drivers/bulk/asio_client_context.h"
#include "drivers/bulk/driver.h"
#include "drivers/bulk/engine.h"
#include "drivers/bulk/filter_descriptor.h"
#include "drivers/bulk/position_clock.h"
#include "drivers/bulk/usb_audio_device.h"
#include "platform/km/device_capabilities.h"
#include "platform/km/device_property.h"
#include "platform/portcls/unknown_base.h"

namespace drivers::bulk {

inline constexpr UCHAR kDirectionRender = 0;
inline constexpr UCHAR kDirectionCapture = 1;

// A format: what a client asked for (requested) or what was selected on the device (actual).
struct FormatRecord {
  USHORT formatTag;
  ULONG channels;
  ULONG bitsPerSample;
  ULONG sampleRate;
  ULONG bytesPerFrame;
};

// Device power states as the adapter keeps them: 1 to 4 are D0 to D3.
inline constexpr ULONG kPowerD0 = PowerDeviceD0;

inline constexpr ULONG kRenderRingBytes = 0x800000;
// Windows-audio margin in milliseconds per bus speed while the device key names none.
inline constexpr ULONG kDefaultWdmMargin = 4;
// "InitialSampleRate" while the device key holds none.
inline constexpr ULONG kDefaultSampleRate = 44100;
// Clock-source ("device") modes: the ids of the clock sources a device mode may select.
inline constexpr ULONG kDeviceModeFirst = 37;
inline constexpr ULONG kDeviceModeLast = 40;
// Where the accepted device mode is kept: a persistent property of the device.
inline constexpr DEVPROPKEY kDeviceModePropertyKey = {
    {0xBAD5F1A3, 0x8E85, 0x4F75, {0x84, 0x82, 0x6D, 0x75, 0xF9, 0x73, 0xDF, 0x12}}, 3};

class CUSBAudioAdapter : public IUSBAudioFrames,
                         public IUSBAudioAdapter,
                         public IAdapterPowerManagement,
                         public IUSBAudioDsdMode,
                         public IUSBAudioAsio,
                         public IUSBAudioTransferMode,
                         public CUnknown {
 public:
  explicit CUSBAudioAdapter(PUNKNOWN outerUnknown);
  ~CUSBAudioAdapter() override;

  DECLARE_STD_UNKNOWN()

  // --- IUSBAudioDevice / IUSBAudioFrames ---
  STDMETHODIMP_(void) SurpriseRemoval() override;
  STDMETHODIMP_(ULONG) GetFrameBytes(UCHAR direction) override;
  STDMETHODIMP_(ULONG) BytesToFrames(UCHAR direction, ULONG bytes) override;

  // --- IUSBAudioAdapter ---
  STDMETHODIMP_(NTSTATUS)
  Init(PDEVICE_OBJECT physicalDeviceObject, PDEVICE_OBJECT functionalDeviceObject,
       CUSBAudioCL* usbDevice) override;
  STDMETHODIMP_(void) SetWaveMiniport(IUSBWaveRTMiniport* miniport) override;
  STDMETHODIMP_(NTSTATUS) GetPinFormatRange(ULONG pin, PULONG channels, PULONG bits, PULONG rate) override;
  STDMETHODIMP_(NTSTATUS)
  OpenStream(UCHAR direction, USHORT formatTag, ULONG channels, ULONG bits, ULONG rate) override;
  STDMETHODIMP_(NTSTATUS)
  ReopenStream(UCHAR direction, USHORT formatTag, ULONG channels, ULONG bits, ULONG rate) override;
  STDMETHODIMP_(NTSTATUS) CloseStream(UCHAR direction) override;
  STDMETHODIMP_(NTSTATUS) StartStream(UCHAR direction) override;
  STDMETHODIMP_(NTSTATUS) StopStream(UCHAR direction) override;
  STDMETHODIMP_(NTSTATUS) ApplyWdmMargin(UCHAR direction) override;
  STDMETHODIMP_(NTSTATUS) ClearWdmRunning(UCHAR direction) override;
  STDMETHODIMP_(void) QueueRenderBuffer(PVOID buffer, ULONG bytes) override;
  STDMETHODIMP_(void) QueueCaptureBuffer(PVOID buffer, ULONG bytes) override;
  STDMETHODIMP_(NTSTATUS) HandleVolumeMuteProperty(PPCPROPERTY_REQUEST request) override;
  STDMETHODIMP_(NTSTATUS)
  GetFormatRange(ULONG pin, PULONG channels, PULONG minimumBits, PULONG maximumBits, PULONG minimumRate,
                 PULONG maximumRate) override;
  STDMETHODIMP_(NTSTATUS) GetSignalProcessingModes(ULONG pin, GUID* modes, PULONG count) override;
  STDMETHODIMP_(NTSTATUS) GetSampleRate(PULONG rate) override;
  STDMETHODIMP_(NTSTATUS) RequestSampleRate(ULONG rate, ULONG force) override;
  STDMETHODIMP_(NTSTATUS) GetSubdeviceRate(PULONG rate) override;
  STDMETHODIMP_(NTSTATUS) SetSampleRate(ULONG rate, ULONG force) override;
  STDMETHODIMP_(NTSTATUS) GetRateRange(PULONG lowestRate, PULONG highestRate) override;
  STDMETHODIMP_(void) NotifyPowerState(DEVICE_POWER_STATE state) override;
  STDMETHODIMP_(NTSTATUS) BuildFilterDescriptor(PPCFILTER_DESCRIPTOR descriptor) override;
  STDMETHODIMP_(void) FreeFilterDescriptor(PPCFILTER_DESCRIPTOR descriptor) override;
  STDMETHODIMP_(NTSTATUS) GetDeviceString(USHORT languageId, PVOID buffer, ULONG size) override;
  STDMETHODIMP_(ULONG) GetTransferBytes(UCHAR direction) override;
  STDMETHODIMP_(ULONGLONG) GetStreamPosition(UCHAR direction) override;
  STDMETHODIMP_(NTSTATUS)
  GetStreamFormats(UCHAR direction, StreamFormatRecord* formats, PULONG count) override;
  STDMETHODIMP_(NTSTATUS) GetDrmForward(UCHAR direction, PDRMFORWARD forward) override;
  STDMETHODIMP_(NTSTATUS) AcquireStreams(ULONG capture, ULONG render, ULONG exclusive) override;
  STDMETHODIMP_(NTSTATUS) ReleaseStreams(ULONG capture, ULONG render) override;
  STDMETHODIMP_(void) ForgetWaveMiniport(IUSBWaveRTMiniport* miniport) override;

  // --- IAdapterPowerManagement ---
  STDMETHODIMP_(void) PowerChangeState(POWER_STATE newState) override;
  STDMETHODIMP_(NTSTATUS) QueryPowerChangeState(POWER_STATE newStateQuery) override;
  STDMETHODIMP_(NTSTATUS) QueryDeviceCapabilities(PDEVICE_CAPABILITIES capabilities) override;

  // --- IUSBAudioDsdMode ---
  STDMETHODIMP_(NTSTATUS) SetDsdMode(USHORT mode) override;
  STDMETHODIMP_(ULONG) GetDsdFlag() override;
  STDMETHODIMP_(NTSTATUS) GetDsdMode(USHORT* mode) override;

  // --- IUSBAudioAsio ---
  STDMETHODIMP_(void) RegisterClient(AsioClientContext* context) override;
  STDMETHODIMP_(void) UnregisterClient(AsioClientContext* context) override;
  STDMETHODIMP_(NTSTATUS) WriteClientIrp(PIRP irp) override;
  STDMETHODIMP_(void) CancelClientIrps(PFILE_OBJECT fileObject, ULONG flags) override;
  STDMETHODIMP_(NTSTATUS) StartAsio() override;
  STDMETHODIMP_(NTSTATUS) StopAsio() override;
  STDMETHODIMP_(NTSTATUS) SetBufferFrames(ULONG frames) override;
  STDMETHODIMP_(NTSTATUS) SetDeviceMode(ULONG mode, ULONG force) override;
  STDMETHODIMP_(NTSTATUS) GetBusSpeed(PULONG speed) override;
  STDMETHODIMP_(NTSTATUS) TakeCounter(PULONG counter) override;
  STDMETHODIMP_(NTSTATUS) GetMargin(PULONG frames) override;
  STDMETHODIMP_(NTSTATUS) SetMargin(ULONG frames) override;
  STDMETHODIMP_(void) IsAnyClientStreaming() override;
  STDMETHODIMP_(NTSTATUS) ReserveStreams(ULONG capture, ULONG playback, USHORT sampleFormat) override;
  STDMETHODIMP_(NTSTATUS) ReleaseReservedStreams(ULONG capture, ULONG playback) override;

  // --- IUSBAudioTransferMode ---
  STDMETHODIMP_(NTSTATUS) SetTransferMode(ULONG mode) override;

  // --- operations outside the slot tables ---
  NTSTATUS ApplyStreamFormat(UCHAR direction);
  NTSTATUS SetRenderRingGeometry();
  bool HasCommonClock() const;
  void SuspendAsioClients();
  void ResumeAsioClients();
  // A dispatch on a registered client's file object begins and ends; none may run while the clients are
  // detached at removal.
  AsioClientContext* BeginClientDispatch(PFILE_OBJECT file);
  void EndClientDispatch();
  // At removal: every client's requests complete, its reservation goes, its record is freed and its
  // reference on the adapter dropped, so the USB device goes with the removal although handles stay open.
  void DetachAsioClients();
  // A handle closes whose client the removal has taken off the list: the record lets go of its file object,
  // which goes with the close.
  void ForgetClosedFile(PFILE_OBJECT file);
  // At removal, for a detached client: completes its queued requests and its transfer-count request.
  // True when one is left to a cancel routine under way.
  bool CompleteDetachedRequests(AsioClientContext* client);
  // A queued request's cancel routine has let go of the request's client: the last thing it touches of the
  // client or the adapter.
  void CancelRoutineDone() { KeSetEvent(&clientRequestCancelled, IO_NO_INCREMENT, FALSE); }
  // The device's serial-number string descriptor as read, with the bytes the device sent.
  NTSTATUS ReadDeviceString(PVOID buffer, ULONG size, PULONG received);
  // The body of the clock-source mode slot; the caller holds adapterMutex.
  NTSTATUS SetDeviceMode(ULONG mode, BOOLEAN force);

  // --- topology (topology.cpp, topology_properties.cpp) ---
  const FilterPinRecord* GetPinRecord(ULONG pin);
  const FilterNodeRecord* GetNodeRecord(ULONG node);
  UCHAR GetPinDirection(ULONG pin);
  // The USB audio device, for the node properties.
  CUSBAudioCL& Usb() { return *usbDevice; }

  // --- the wave miniport as the engine's DPCs reach it ---
  // The stored miniport (or null) with waveMiniportLock held; it stays valid until ReleaseWaveMiniport.
  IUSBWaveRTMiniport* AcquireWaveMiniport(PKLOCK_QUEUE_HANDLE lock);
  void ReleaseWaveMiniport(PKLOCK_QUEUE_HANDLE lock);

  // --- the streaming engine, as the operations above need it (adapter_engine.cpp) ---
  bool EngineThreadExists() const;
  // Gives back one start reference of the direction when one is held; the last one stops its counter.
  void DropStartReference(UCHAR direction);
  void StopStreamThreads();

  // --- fields ---
  PDEVICE_OBJECT physicalDeviceObject;
  PDEVICE_OBJECT functionalDeviceObject;
  CUSBAudioCL* usbDevice;            // owned from Init on
  IUSBWaveRTMiniport* waveMiniport;  // not referenced; written under waveMiniportLock
  KSPIN_LOCK waveMiniportLock;
  ULONG volatile devicePowerState;  // 1 to 4 = D0 to D3
  UCHAR volatile powerDownPending;
  ULONG renderPacketsPerTransfer;
  ULONG capturePacketsPerTransfer;
  ULONG renderTransferBytes;
  ULONG captureTransferBytes;
  KMUTEX adapterMutex;
  FormatRecord captureRequested;
  FormatRecord renderRequested;
  FormatRecord captureActual;
  FormatRecord renderActual;
  UCHAR captureOpen;
  UCHAR renderOpen;
  ULONG pendingRate;
  ULONG currentRate;
  LONG volatile clockResumePending;

  // Engine: stream counters, Windows-stream state, the client list, threads and start references.
  CRenderStreamCounter renderCounter;
  CCaptureStreamCounter captureCounter;
  UCHAR volatile captureWdmRunning;
  UCHAR volatile renderWdmRunning;
  LIST_ENTRY clientList;  // AsioClientContext.clientLink
  LIST_ENTRY detachingClients;  // under clientListLock: clients the removal took off clientList, not yet freed
  KSPIN_LOCK clientListLock;
  LONG clientDispatches;   // under clientListLock: dispatches holding a client found on the list
  KEVENT clientsIdle;      // signalled while clientDispatches is 0
  // Set by a queued request's cancel routine once it let go of the request's client: the removal, which
  // leaves such a request to its routine, keeps the client until then.
  KEVENT clientRequestCancelled;
  UCHAR volatile asioStreaming;
  PKTHREAD captureThread;
  PKTHREAD renderThread;
  LONG captureStreams;
  LONG renderStreams;
  KSPIN_LOCK streamsLock;

  ULONG dsdSupported;
  UCHAR volatile removed;

  // Reservations: users of each direction (a Windows stream or an ASIO reservation) and whether one holds
  // both exclusively; all under reservationLock.
  KSPIN_LOCK reservationLock;
  ULONG captureUsers;
  ULONG renderUsers;
  ULONG exclusive;

  // Engine: render ring geometry (laid out by SetRenderRingGeometry) and its lock.
  KSPIN_LOCK renderRingLock;
  ULONG capacity;
  // Stream bytes since the render start (RingOffset places them in the ring): the ring is silent up to
  // fillPosition, the device reads at readPosition. Counted, not wrapped, so a read that went round the ring
  // between two fills still shows how far it went.
  LONGLONG fillPosition;
  LONGLONG readPosition;
  ULONG guard;
  ULONG windowsWritePosition;
  ULONG renderSlotIndex;

  // Engine: transfer buffers, contexts, events, DPCs, the render timer and the Windows buffer records.
  StreamEngine engine;

  // ASIO clients (asio_clients.cpp): buffer size and render margin in frames, the event counter (never
  // incremented), the next client placement taking a fresh margin, the last render completion's underrun,
  // and the ring READs are served from.
  ULONG asioBufferFrames;
  ULONG asioMargin;
  LONG volatile eventCounter;
  UCHAR volatile resyncPending;
  UCHAR volatile underrun;
  AsioCaptureRing asioCaptureRing;

  ULONG wdmMarginFs;
  ULONG wdmMarginHs;
  ULONG wdmMarginSs;
  PIO_WORKITEM workItems[2];

  UCHAR renderRing[kRenderRingBytes];
};

// Holds adapterMutex for a scope. A kernel mutex: the holder may take it again.
class AdapterMutexHold {
 public:
  explicit AdapterMutexHold(CUSBAudioAdapter* adapter) : mutex_(&adapter->adapterMutex) {
    KeWaitForSingleObject(mutex_, Executive, KernelMode, FALSE, nullptr);
  }
  ~AdapterMutexHold() { KeReleaseMutex(mutex_, FALSE); }
  AdapterMutexHold(const AdapterMutexHold&) = delete;
  AdapterMutexHold& operator=(const AdapterMutexHold&) = delete;

 private:
  PRKMUTEX mutex_;
};

// Makes the adapter for `usbDevice` (the per-model adapter for its one vendor/product pair) from pool
// tagged 'PcCr', and hands out its IUnknown with one reference.
NTSTATUS NewUSBAudioAdapter(PUNKNOWN* unknown, const CUSBAudioCL* usbDevice, PUNKNOWN outerUnknown,
                            POOL_TYPE poolType);

}  // namespace drivers::bulk
