// CUSBMidiMiniport: the miniport of the "Midi" subdevice. A KS filter with one render and one capture
// streaming pin per embedded jack, a table of streams per direction, the render event ring that every
// render stream queues into, and one CUSBMidiPipe per direction.
#pragma once

#include "drivers/bulk/midi_adapter.h"
#include "drivers/bulk/midi_filter.h"
#include "drivers/bulk/midi_pipe.h"
#include "drivers/bulk/midi_stream.h"
#include "platform/portcls/portcls_midi.h"

namespace drivers::bulk {

inline constexpr ULONG kMidiRenderRingPackets = 16384;

// A cable's entry in a direction's table.
inline constexpr ULONG kCableStopped = 0;
inline constexpr ULONG kCableAcquired = 1;  // acquired or paused
inline constexpr ULONG kCableRunning = 2;

struct MidiCableEntry {
  ULONG state;
  CUSBMidiStream* stream;
};

class CUSBMidiMiniport : public IMiniportMidi, public CUnknown {
 public:
  explicit CUSBMidiMiniport(PUNKNOWN outerUnknown);
  ~CUSBMidiMiniport() override;

  DECLARE_STD_UNKNOWN()

  // --- IMiniportMidi ---
  STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* description) override;
  STDMETHODIMP_(NTSTATUS)
  DataRangeIntersection(ULONG pinId, PKSDATARANGE dataRange, PKSDATARANGE matchingDataRange,
                        ULONG outputBufferLength, PVOID resultantFormat, PULONG resultantFormatLength) override;
  STDMETHODIMP_(NTSTATUS)
  Init(PUNKNOWN unknownAdapter, PRESOURCELIST resourceList, PPORTMIDI port, PSERVICEGROUP* serviceGroup) override;
  STDMETHODIMP_(void) Service() override;
  STDMETHODIMP_(NTSTATUS)
  NewStream(PMINIPORTMIDISTREAM* stream, PUNKNOWN outerUnknown, POOL_TYPE poolType, ULONG pin,
            BOOLEAN capture, PKSDATAFORMAT dataFormat, PSERVICEGROUP* serviceGroup) override;

  void PowerStateChanged(DEVICE_POWER_STATE state);

  // --- for the streams ---
  NTSTATUS AcquireCable(ULONG capture, UCHAR cable);
  NTSTATUS RunCable(ULONG capture, UCHAR cable);
  NTSTATUS PauseCable(ULONG capture, UCHAR cable);
  NTSTATUS StopCable(ULONG capture, UCHAR cable);
  // Frees the cable's entry when it still holds `stream` (else STATUS_NOT_FOUND).
  NTSTATUS ReleaseCable(ULONG capture, UCHAR cable, CUSBMidiStream* stream);
  // False when the render ring is full.
  bool QueueRenderEvent(UCHAR cable, UCHAR code, UCHAR byte1, UCHAR byte2, UCHAR byte3);

  // --- for the pipes ---
  CUSBAudioCL* Device() const { return device; }
  // Whole packets from the render ring into `buffer` (at most `length` bytes); the bytes copied.
  ULONG DrainRenderEvents(PUCHAR buffer, ULONG length);
  void ResetRenderEvents();
  void DispatchCaptureData(const UCHAR* data, ULONG length);
  void NotifyPort();

  // For tests: the render ring's fill, a direction's cable state and its pipe record.
  ULONG RenderEventCount();
  ULONG CableState(ULONG capture, UCHAR cable);
  bool PipeIdle(ULONG capture) { return Pipe(capture).IsIdle(); }
  bool PipeActive(ULONG capture) { return Pipe(capture).IsActive(); }

 private:
  MidiCableEntry* Table(ULONG capture) { return capture ? captureTable : renderTable; }
  PKSPIN_LOCK TableLock(ULONG capture) { return capture ? &captureTableLock : &renderTableLock; }
  PKMUTEX Mutex(ULONG capture) { return capture ? &captureMutex : &renderMutex; }
  CUSBMidiPipe& Pipe(ULONG capture) { return capture ? capturePipe : renderPipe; }
  // Sets the cable's state under the table lock; returns the state it had. `others` receives how many
  // other cables of the direction are in a state at least `atLeast`.
  ULONG SetCableState(ULONG capture, UCHAR cable, ULONG state, ULONG atLeast, PULONG others);
  // Sets the cable to `state`; the first cable of the direction to reach it takes the pipe's `step`.
  NTSTATUS RaiseCable(ULONG capture, UCHAR cable, ULONG state, NTSTATUS (CUSBMidiPipe::*step)());
  // Sets the cable to `state`; when no cable is above it any more, the pipe takes `step`.
  NTSTATUS LowerCable(ULONG capture, UCHAR cable, ULONG state, NTSTATUS (CUSBMidiPipe::*step)());
  void ReleaseInitResources();

  PPORTMIDI port;
  PUSBMIDIADAPTER midiAdapter;
  CUSBAudioCL* device;
  PSERVICEGROUP serviceGroup;
  PUCHAR renderRing;
  ULONG renderRead;
  ULONG renderWrite;
  KSPIN_LOCK renderRingLock;
  ULONG captureCableCount;
  ULONG renderCableCount;
  CUSBMidiPipe capturePipe;
  CUSBMidiPipe renderPipe;
  MidiCableEntry captureTable[kMidiMaxCables];
  MidiCableEntry renderTable[kMidiMaxCables];
  KSPIN_LOCK captureTableLock;
  KSPIN_LOCK renderTableLock;
  KMUTEX captureMutex;
  KMUTEX renderMutex;
  MidiFilter filter;
};

// The "Midi" subdevice's miniport create routine.
NTSTATUS CreateMidiMiniport(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outerUnknown, POOL_TYPE poolType);

}  // namespace drivers::bulk
