// CUSBWaveRTMiniport: the miniport of the device's one wave filter under port class's WaveRT port. It
// reaches the device only through the adapter: the adapter builds its filter descriptor, intersects its
// data ranges and answers its property requests, and the miniport creates at most one CUSBWaveRTStream
// per direction. The adapter's engine calls back through the private slots of IUSBWaveRTMiniport to move
// data between the engine and the streams' cyclic buffers.
#pragma once

#include "drivers/bulk/adapter_interfaces.h"
#include "drivers/bulk/driver.h"
#include "platform/portcls/unknown_base.h"

namespace drivers::bulk {

class CUSBWaveRTStream;

class CUSBWaveRTMiniport : public IUSBWaveRTMiniport,
                           public IPowerNotify,
                           public IMiniportAudioSignalProcessing,
                           public CUnknown {
 public:
  explicit CUSBWaveRTMiniport(PUNKNOWN outerUnknown);
  ~CUSBWaveRTMiniport() override;

  DECLARE_STD_UNKNOWN()

  // --- IMiniport ---
  STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* description) override;
  STDMETHODIMP_(NTSTATUS)
  DataRangeIntersection(ULONG pin, PKSDATARANGE clientRange, PKSDATARANGE myRange, ULONG outputLength,
                        PVOID resultantFormat, PULONG resultantFormatLength) override;

  // --- IMiniportWaveRT ---
  STDMETHODIMP_(NTSTATUS)
  Init(PUNKNOWN adapterUnknown, PRESOURCELIST resourceList, PPORTWAVERT port) override;
  STDMETHODIMP_(NTSTATUS)
  NewStream(PMINIPORTWAVERTSTREAM* stream, PPORTWAVERTSTREAM portStream, ULONG pin, BOOLEAN capture,
            PKSDATAFORMAT dataFormat) override;
  STDMETHODIMP_(NTSTATUS) GetDeviceDescription(PDEVICE_DESCRIPTION description) override;

  // --- IUSBWaveRTMiniport: the adapter's engine and its rate change ---
  STDMETHODIMP_(void) TraceStream(UCHAR direction) override;
  STDMETHODIMP_(void) Nop() override;
  STDMETHODIMP_(void) TraceBufferUse(UCHAR direction, ULONG first, ULONG second) override;
  STDMETHODIMP_(void) ResetRenderClock(ULONG value) override;
  STDMETHODIMP_(void) CheckNotifications(UCHAR direction) override;
  STDMETHODIMP_(ULONG) PumpRender(UCHAR direction) override;
  STDMETHODIMP_(void) QueueBytes(UCHAR direction, ULONG bytes) override;
  STDMETHODIMP_(NTSTATUS) UnregisterSubdevice(PDEVICE_OBJECT deviceObject) override;

  // --- IPowerNotify ---
  STDMETHODIMP_(void) PowerChangeNotify(POWER_STATE powerState) override;

  // --- signal-processing modes ---
  STDMETHODIMP_(NTSTATUS) GetModes(ULONG pin, GUID* modes, ULONG* count) override;

  // --- for the streams ---
  IUSBAudioAdapter* Adapter() const { return adapter; }
  // Hands DRM content of a stream on to the device object below the direction's pipe.
  NTSTATUS ForwardDrmContent(UCHAR direction, ULONG contentId);
  // A stream going away: the engine's slots no longer reach it once this returns.
  void ForgetStream(CUSBWaveRTStream* stream);

  // --- property handlers of the filter and node automation tables ---
  static NTSTATUS ComponentIdProperty(PPCPROPERTY_REQUEST request);
  static NTSTATUS DeviceControlProperty(PPCPROPERTY_REQUEST request);
  static NTSTATUS RateInfoProperty(PPCPROPERTY_REQUEST request);
  static NTSTATUS DsdModeProperty(PPCPROPERTY_REQUEST request);
  static NTSTATUS NodeProperty(PPCPROPERTY_REQUEST request);

  // --- fields ---
  IUSBAudioAdapter* adapter;  // one reference, from Init
  PCFILTER_DESCRIPTOR filterDescriptor;
  PPORTWAVERT port;                 // one reference until the subdevice is unregistered
  CUSBWaveRTStream* captureStream;  // not referenced; cleared by the stream's destructor
  CUSBWaveRTStream* renderStream;
  // Held by the engine's slots for as long as they use a stream, and by a stream leaving.
  KSPIN_LOCK streamLock;
  ULONG powerState;    // 1 to 4 = D0 to D3
  IDrmPort2* drmPort;  // one reference, or null
};

// The wave miniport's create routine: a new miniport from `poolType` (tag 'PcCr'), handed out through its
// non-delegating IUnknown with one reference.
NTSTATUS CreateWaveRTMiniport(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outerUnknown, POOL_TYPE poolType);

// The filter's automation table and the volume and mute node tables.
extern const PCAUTOMATION_TABLE kWaveFilterAutomation;
extern const PCAUTOMATION_TABLE kMuteNodeAutomation;
extern const PCAUTOMATION_TABLE kVolumeNodeAutomation;

}  // namespace drivers::bulk
