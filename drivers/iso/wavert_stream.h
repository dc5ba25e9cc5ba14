// CUSBWaveRTStream of the isochronous driver: one Windows audio stream of the wave filter. The engine, not
// the stream, drives the position: it reports the bytes it delivered (AdvancePosition), takes the stream's
// runGuard while it fills or reads the buffer, and the stream signals its notification events as the
// position crosses the buffer's half and end. RUN to PAUSE closes runGuard and waits, so no fill is left
// in progress once a stream has paused.
#pragma once

#include <atomic>

#include "drivers/common/wavert_parts.h"
#include "drivers/iso/adapter_interfaces.h"
#include "drivers/iso/cyclic_position.h"
#include "drivers/iso/driver.h"
#include "drivers/iso/use_count_guard.h"
#include "platform/ks/mmreg.h"
#include "platform/portcls/unknown_base.h"

namespace drivers::iso {

class CUSBWaveRTMiniport;

class CUSBWaveRTStream : public IMiniportWaveRTStreamNotification, public IDrmAudioStream, public CUnknown {
 public:
  CUSBWaveRTStream();
  ~CUSBWaveRTStream() override;

  DECLARE_STD_UNKNOWN()

  NTSTATUS Init(CUSBWaveRTMiniport* owner, PPORTWAVERTSTREAM stream, ULONG pinId, BOOLEAN capture,
                PKSDATAFORMAT dataFormat);

  // --- IMiniportWaveRTStream ---
  STDMETHODIMP_(NTSTATUS) SetFormat(PKSDATAFORMAT dataFormat) override;
  STDMETHODIMP_(NTSTATUS) SetState(KSSTATE newState) override;
  STDMETHODIMP_(NTSTATUS) GetPosition(PKSAUDIO_POSITION position) override;
  STDMETHODIMP_(NTSTATUS)
  AllocateAudioBuffer(ULONG requestedSize, PMDL* mdl, ULONG* actualSize, ULONG* offsetFromFirstPage,
                      MEMORY_CACHING_TYPE* cacheType) override;
  STDMETHODIMP_(void) FreeAudioBuffer(PMDL mdl, ULONG size) override;
  STDMETHODIMP_(void) GetHWLatency(PKSRTAUDIO_HWLATENCY latency) override;
  STDMETHODIMP_(NTSTATUS) GetPositionRegister(PKSRTAUDIO_HWREGISTER reg) override;
  STDMETHODIMP_(NTSTATUS) GetClockRegister(PKSRTAUDIO_HWREGISTER reg) override;

  // --- IMiniportWaveRTStreamNotification ---
  STDMETHODIMP_(NTSTATUS)
  AllocateBufferWithNotification(ULONG notifications, ULONG requestedSize, PMDL* mdl, ULONG* actualSize,
                                 ULONG* offsetFromFirstPage, MEMORY_CACHING_TYPE* cacheType) override;
  STDMETHODIMP_(void) FreeBufferWithNotification(PMDL mdl, ULONG size) override;
  STDMETHODIMP_(NTSTATUS) RegisterNotificationEvent(PKEVENT event) override;
  STDMETHODIMP_(NTSTATUS) UnregisterNotificationEvent(PKEVENT event) override;

  // --- IDrmAudioStream ---
  STDMETHODIMP_(NTSTATUS) SetContentId(ULONG contentId, PCDRMRIGHTS rights) override;

  // --- the engine's side, through the miniport ---
  // The engine delivered `bytes` of this stream: the position moves and the events are signalled.
  void AdvancePosition(ULONG bytes);
  // Hands the next `bytes` of the buffer to the engine, only while the stream runs.
  void QueueBytes(ULONG bytes);

  // --- fields ---
  KSSTATE state;
  UseCountGuard runGuard;  // open only in RUN
  CUSBWaveRTMiniport* miniport;  // not referenced; set by Init
  ULONG pin;
  UCHAR direction;  // non-zero capture
  PUCHAR buffer;    // the mapped cyclic buffer, or null
  ULONG bufferSize;
  UCHAR formatOpen;
  USHORT formatTag;
  USHORT channels;
  USHORT bitsPerSample;
  ULONG sampleRate;
  ULONG blockAlign;
  ULONG captureQueuedOffset;
  ULONG renderQueuedOffset;
  PPORTWAVERTSTREAM portStream;  // not referenced
  ULONG notificationCount;
  NotificationEventList notificationEvents;
  std::atomic<UCHAR> firstAdvance;  // set at each start, cleared by the first advance
  CCyclicPosition position;

 private:
  IUSBAudioAdapter* Adapter() const;
  ULONG& QueuedOffset() { return direction ? captureQueuedOffset : renderQueuedOffset; }
  // The positions and queued offsets start again from the buffer's beginning.
  void Rewind();
  NTSTATUS Start();
  NTSTATUS Stop();
};

}  // namespace drivers::iso
