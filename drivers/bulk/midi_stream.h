// CUSBMidiStream: one open pin of the MIDI filter, bound to one cable of one direction. Render: MIDI
// bytes to USB-MIDI event packets queued on the miniport's render ring. Capture: a ring of the packets
// received for its cable, read back as MIDI bytes.
#pragma once

#include "drivers/bulk/midi_cin.h"
#include "platform/portcls/portcls_midi.h"
#include "platform/portcls/unknown_base.h"

namespace drivers::bulk {

class CUSBMidiMiniport;

inline constexpr ULONG kMidiStreamRingPackets = 1024;

class CUSBMidiStream : public IMiniportMidiStream, public CUnknown {
 public:
  explicit CUSBMidiStream(PUNKNOWN outerUnknown);
  ~CUSBMidiStream() override;

  DECLARE_STD_UNKNOWN()

  NTSTATUS Init(CUSBMidiMiniport* owner, UCHAR cableNumber, ULONG isCapture);

  STDMETHODIMP_(NTSTATUS) SetFormat(PKSDATAFORMAT format) override;
  STDMETHODIMP_(NTSTATUS) SetState(KSSTATE newState) override;
  STDMETHODIMP_(NTSTATUS) Read(PVOID buffer, ULONG length, PULONG bytesRead) override;
  STDMETHODIMP_(NTSTATUS) Write(PVOID buffer, ULONG length, PULONG bytesWritten) override;

  // From the capture completion, at DISPATCH_LEVEL.
  void PutPacket(UCHAR code, UCHAR byte1, UCHAR byte2, UCHAR byte3);

  UCHAR Cable() const { return cable; }
  ULONG IsCapture() const { return capture; }

 private:
  ULONG ParseBytes(const UCHAR* bytes, ULONG length);
  ULONG ReadBytes(PUCHAR bytes, ULONG length);
  // The packet under construction is complete: marked by packetCount 3, sent at the next step.
  void Complete(UCHAR code);
  void ParseMessageByte(UCHAR byte);
  // False when the byte is not consumed (a status byte that ends a system-exclusive message).
  bool ParseSysExByte(UCHAR byte);

  CUSBMidiMiniport* miniport;  // referenced
  UCHAR cable;
  ULONG capture;
  KSSTATE state;
  PUCHAR ring;  // kMidiStreamRingPackets packets: code, then three bytes
  ULONG readIndex;
  ULONG writeIndex;
  KSPIN_LOCK ringLock;
  UCHAR pendingRealtime;
  UCHAR runningStatus;
  USHORT packetCount;
  UCHAR packet[kMidiPacketBytes];
};

}  // namespace drivers::bulk
