// CUSBWaveRTMiniport of the isochronous driver: the miniport of the device's wave filter under port
// class's WaveRT port. The adapter's engine drives the streams' positions and buffers through the private
// slots of IUSBWaveRTMiniport at any time from its DPCs and threads, so every such call reaches a stream
// only through a use of its direction's guard, which the stream's destructor closes and drains before the
// pointer goes. Each miniport owns the filter descriptor it describes to its port: an old filter handle
// still open after a rate change reads its own descriptor, never one that was rebuilt or freed.
#pragma once

#include "drivers/iso/adapter_interfaces.h"
#include "drivers/iso/driver.h"
#include "drivers/iso/use_count_guard.h"
#include "platform/portcls/unknown_base.h"

namespace drivers::iso {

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

  // --- IUSBWaveRTMiniport: the engine, its render source and the rate change ---
  STDMETHODIMP_(void) FillSilence(UCHAR direction, PVOID address, ULONG bytes) override;
  STDMETHODIMP_(void) AdvancePosition(UCHAR direction, ULONG bytes) override;
  STDMETHODIMP_(BOOLEAN) AcquireRunning(UCHAR direction) override;
  STDMETHODIMP_(void) ReleaseRunning(UCHAR direction) override;
  STDMETHODIMP_(void) QueueBytes(UCHAR direction, ULONG bytes) override;
  STDMETHODIMP_(void) SyncRunning(UCHAR direction) override;
  STDMETHODIMP_(NTSTATUS) UnregisterSubdevice(PDEVICE_OBJECT deviceObject) override;

  // --- IPowerNotify ---
  STDMETHODIMP_(void) PowerChangeNotify(POWER_STATE powerState) override;

  // --- signal-processing modes ---
  STDMETHODIMP_(NTSTATUS) GetModes(ULONG pin, GUID* modes, ULONG* count) override;

  // --- for the streams ---
  IUSBAudioAdapter* Adapter() const { return adapter; }
  // The direction's stream with one use of its guard taken (give it back with DropStreamRef), or null.
  CUSBWaveRTStream* GetStreamRef(UCHAR direction);
  void DropStreamRef(UCHAR direction);
  // A stream going away: its direction's guard is closed and drained, then the pointer cleared.
  void ClearStreamRef(UCHAR direction, CUSBWaveRTStream* stream);
  NTSTATUS ForwardDrmContent(UCHAR direction, ULONG contentId);

  // --- property handlers of the filter and node automation tables ---
  static NTSTATUS ComponentIdProperty(PPCPROPERTY_REQUEST request);
  static NTSTATUS JackProperty(PPCPROPERTY_REQUEST request);
  static NTSTATUS NodeProperty(PPCPROPERTY_REQUEST request);

  // --- fields ---
  IUSBAudioAdapter* adapter;  // one reference, from Init
  PPORTWAVERT port;           // one reference until the subdevice is unregistered
  CUSBWaveRTStream* captureStream;  // not referenced; read only under a use of the direction's guard
  CUSBWaveRTStream* renderStream;
  UseCountGuard captureGuard;  // closed while the direction has no stream
  UseCountGuard renderGuard;
  ULONG powerState;  // 1 to 4 = D0 to D3
  IDrmPort2* drmPort;  // one reference, or null
  PCFILTER_DESCRIPTOR filterDescriptor;  // this miniport's own, built by Init, freed by the destructor
  bool filterBuilt;

 private:
  UseCountGuard& Guard(UCHAR direction) { return direction ? captureGuard : renderGuard; }
  CUSBWaveRTStream*& StreamSlot(UCHAR direction) { return direction ? captureStream : renderStream; }
};

// The wave miniport's create routine: a new miniport from `poolType` (tag 'PcCr'), handed out through its
// non-delegating IUnknown with one reference.
NTSTATUS CreateWaveRTMiniport(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outerUnknown, POOL_TYPE poolType);

// The filter's automation table and the volume and mute node tables.
extern const PCAUTOMATION_TABLE kWaveFilterAutomation;
extern const PCAUTOMATION_TABLE kMuteNodeAutomation;
extern const PCAUTOMATION_TABLE kVolumeNodeAutomation;

}  // namespace drivers::iso
