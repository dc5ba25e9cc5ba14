// CUSBWaveRTStream: one Windows audio stream of the wave filter, render or capture. Its cyclic buffer is
// shared with the Windows audio engine; the stream copies no audio itself but hands the adapter's engine
// the pieces of the buffer to send or to fill, reports positions from the adapter's stream counter,
// signals the notification events at the buffer's half and end, and turns its KS states into the
// adapter's open, start, run, pause and stop.
#pragma once

#include "drivers/bulk/adapter_interfaces.h"
#include "drivers/bulk/driver.h"
#include "drivers/common/wavert_parts.h"
#include "platform/ks/mmreg.h"
#include "platform/portcls/unknown_base.h"

namespace drivers::bulk {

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

  // --- the engine's side, through the miniport (DPC level) ---
  void CheckNotifications();
  ULONG PumpRender();
  void QueueBytes(ULONG bytes);
  void ReopenAfterPowerUp(DEVICE_POWER_STATE state);
  void SignalNotificationEvents();

  // The stream format tag of a wave format (1 PCM, 3 IEEE float, 6 A-law, 7 mu-law; an extensible
  // format by its subformat, which the caller has checked is there); false for anything else.
  static bool GetFormatTag(const WAVEFORMATEX* format, USHORT* tag);
  // The byte offset in the buffer of stream position `position` (frames); 0 without a buffer.
  ULONG BufferOffset(ULONGLONG position) const;

  // --- fields ---
  KSSTATE state;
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
  ULONG queuedOffset;
  PPORTWAVERTSTREAM portStream;  // not referenced
  ULONG notificationCount;
  NotificationEventList notificationEvents;
  ULONGLONG startPosition;
  ULONG lastOffset;
  // Frames the stream had moved in RUN when it last left RUN; 0 from STOP. A stream that runs again
  // (after a pause, or a power change that stopped the engine) carries on from there.
  ULONGLONG pausedFrames;
  // Capture: the counter at the engine's last position reading in RUN, and the whole buffer laps that went
  // by between two readings. A reading a lap or more after the last names an offset that cannot tell
  // those laps, so the engine lost them; counted, so that a check of what it recorded can tell that loss
  // from wrong data.
  ULONGLONG lastReadPosition;
  ULONGLONG lapsBetweenReadings;
  // Render: position readings held back to what the engine's DPC had taken from the buffer, since RUN.
  ULONGLONG positionsHeld;

 private:
  NTSTATUS OpenDirection();
  // The buffer offset the stream carries on from when it runs again.
  ULONG ResumeOffset() const;
  IUSBAudioAdapter* Adapter() const;
};

}  // namespace drivers::bulk
