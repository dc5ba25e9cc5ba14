/*
 * Converts between MIDI byte streams and four-byte USB-MIDI event packets for one cable in one
 * direction. On render, Write feeds bytes through ParseBytes, which keeps a partial packet,
 * running status and one pending real-time byte across calls. ParseBytes hands each finished
 * packet to the miniport's render queue and stops when that queue refuses one. On capture, the
 * completion path stores packets with PutPacket into a spin-locked ring, and Read drains it
 * through ReadBytes as plain MIDI bytes. SetState moves only between neighbouring kernel-streaming
 * states and tells the miniport when the cable is acquired, run, paused or stopped.
 */
#include "drivers/bulk/midi_stream.h"

#include "drivers/bulk/driver.h"
#include "drivers/bulk/midi_miniport.h"

namespace drivers::bulk {

namespace {

constexpr ULONG kPoolTagMidi = PoolTag("MSUA");
constexpr UCHAR kSysEx = 0xF0;
constexpr UCHAR kSysExEnd = 0xF7;
constexpr UCHAR kFirstRealtime = 0xF8;
constexpr ULONG kReadRoom = 3;  // the most bytes one packet gives

bool IsChannelStatus(UCHAR status) { return status >= 0x80 && status <= 0xEF; }

}  // namespace

CUSBMidiStream::CUSBMidiStream(PUNKNOWN outerUnknown)
    : CUnknown(outerUnknown),
      miniport(nullptr),
      cable(0),
      capture(0),
      state(KSSTATE_STOP),
      ring(nullptr),
      readIndex(0),
      writeIndex(0),
      ringLock(0),
      pendingRealtime(0),
      runningStatus(0),
      packetCount(0),
      packet{} {}

CUSBMidiStream::~CUSBMidiStream() {
  // Init takes the miniport reference before it allocates the ring, so a non-null miniport alone
  // decides whether a release is owed, even after a failed Init.
  if (miniport != nullptr) {
    // Step down as port class would have: run -> pause -> acquire -> stop.
    while (state != KSSTATE_STOP && NT_SUCCESS(SetState(static_cast<KSSTATE>(state - 1)))) {
    }
    miniport->ReleaseCable(capture, cable, this);  // STATUS_NOT_FOUND when another stream holds it
    miniport->Release();
  }
  if (ring != nullptr) ExFreePoolWithTag(ring, kPoolTagMidi);
}

LONG CUSBMidiStream::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (object == nullptr) return STATUS_INVALID_PARAMETER;
  if (IsEqualGUID(iid, IID_IUnknown)) {
    *object = NonDelegatingUnknown();
    NonDelegatingAddRef();
    return STATUS_SUCCESS;
  }
  if (IsEqualGUID(iid, IID_IMiniportMidiStream)) {
    *object = static_cast<IMiniportMidiStream*>(this);
    AddRef();
    return STATUS_SUCCESS;
  }
  *object = nullptr;
  return STATUS_INVALID_PARAMETER;
}

// The miniport reference is taken before the ring allocation, so a failed allocation still leaves
// a reference for the destructor to give back.
NTSTATUS CUSBMidiStream::Init(CUSBMidiMiniport* owner, UCHAR cableNumber, ULONG isCapture) {
  miniport = owner;
  miniport->AddRef();
  cable = cableNumber;
  capture = isCapture;
  state = KSSTATE_STOP;
  readIndex = writeIndex = 0;
  KeInitializeSpinLock(&ringLock);
  ring = static_cast<PUCHAR>(
      ExAllocatePoolWithTag(gPoolType, kMidiStreamRingPackets * kMidiPacketBytes, kPoolTagMidi));
  return ring != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

STDMETHODIMP_(NTSTATUS) CUSBMidiStream::SetFormat(PKSDATAFORMAT) { return STATUS_SUCCESS; }

STDMETHODIMP_(NTSTATUS) CUSBMidiStream::SetState(KSSTATE newState) {
  NTSTATUS status = STATUS_INVALID_PARAMETER;
  // Only neighbouring moves are accepted. The same state, or a jump such as STOP to RUN, keeps
  // STATUS_INVALID_PARAMETER and leaves the state unchanged, and so does a failed miniport call.
  switch (state) {
    case KSSTATE_STOP:
      if (newState == KSSTATE_ACQUIRE) status = miniport->AcquireCable(capture, cable);
      break;
    case KSSTATE_ACQUIRE:
      if (newState == KSSTATE_STOP) status = miniport->StopCable(capture, cable);
      if (newState == KSSTATE_PAUSE) status = STATUS_SUCCESS;
      break;
    case KSSTATE_PAUSE:
      if (newState == KSSTATE_ACQUIRE) status = STATUS_SUCCESS;
      if (newState == KSSTATE_RUN) {
        // A real-time byte left pending from before the pause is dropped, not sent on the restart.
        pendingRealtime = 0;
        status = miniport->RunCable(capture, cable);
      }
      break;
    case KSSTATE_RUN:
      if (newState == KSSTATE_PAUSE) status = miniport->PauseCable(capture, cable);
      break;
  }
  if (NT_SUCCESS(status)) state = newState;
  return status;
}

STDMETHODIMP_(NTSTATUS) CUSBMidiStream::Read(PVOID buffer, ULONG length, PULONG bytesRead) {
  const ULONG n = buffer != nullptr ? ReadBytes(static_cast<PUCHAR>(buffer), length) : 0;
  if (bytesRead != nullptr) *bytesRead = n;
  // Always succeeds; a null buffer or a length under three bytes reads 0 bytes.
  return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUSBMidiStream::Write(PVOID buffer, ULONG length, PULONG bytesWritten) {
  // The count can be below length when the miniport's render queue is full; the bytes not counted
  // were not consumed.
  const ULONG n = buffer != nullptr ? ParseBytes(static_cast<const UCHAR*>(buffer), length) : 0;
  if (bytesWritten != nullptr) *bytesWritten = n;
  return STATUS_SUCCESS;
}

void CUSBMidiStream::Complete(UCHAR code) {
  packet[0] = code;
  packetCount = 3;
}

void CUSBMidiStream::ParseMessageByte(UCHAR byte) {
  if (byte & 0x80) {
    // A status byte starts a new message; an incomplete one is dropped.
    runningStatus = byte;
    // For channel messages the high nibble of the status is the packet code, e.g. 0x93 gives 9;
    // other statuses get their code when they complete.
    packet[0] = static_cast<UCHAR>(byte >> 4);
    packet[1] = byte;
    packet[2] = packet[3] = 0;
    packetCount = 1;
    // F4, F5 and a lone F7 start nothing: the partial packet and running status are cleared and
    // the byte is dropped.
    if (byte == 0xF4 || byte == 0xF5 || byte == kSysExEnd) {
      runningStatus = 0;
      packetCount = 0;
      packet[0] = packet[1] = 0;
      return;
    }
  } else if (packetCount == 1) {
    packet[2] = byte;
    packetCount = 2;
  } else if (packetCount == 2) {
    packet[3] = byte;
    packetCount = 3;
  } else if (packetCount == 0 && IsChannelStatus(runningStatus)) {
    packet[0] = static_cast<UCHAR>(runningStatus >> 4);
    packet[1] = runningStatus;
    packet[2] = byte;
    packet[3] = 0;
    packetCount = 2;
  } else {
    runningStatus = 0;
    return;
  }

  // Whether the message is complete now, by its status.
  const UCHAR status = packet[1];
  // Program change and channel pressure carry one data byte, so they complete at two bytes with
  // their own nibble code.
  if (status >= 0xC0 && status <= 0xDF) {
    if (packetCount == 2) Complete(packet[0]);
  } else if (status == 0xF1 || status == 0xF3) {
    if (packetCount == 2) Complete(kCinTwoByteCommon);
  } else if (status == 0xF2) {
    if (packetCount == 3) Complete(kCinThreeByteCommon);
  } else if (status == 0xF6) {
    Complete(kCinSysExEnds1);
  } else if (status == kSysEx) {
    packet[0] = kCinSingleByte;  // until the packet fills or the message ends
  }
  // Channel messages complete at three bytes with code = status >> 4, already in place.
}

bool CUSBMidiStream::ParseSysExByte(UCHAR byte) {
  const bool ends = (byte & 0x80) != 0;
  // Any status but real time ends the message; it is stored as F7 and handled again afterwards.
  packet[1 + packetCount] = ends ? kSysExEnd : byte;
  ++packetCount;
  if (ends) {
    runningStatus = 0;
    // One, two or three bytes in the packet pick the end code for that count. For example, F0 7E
    // 7F goes out as a continue packet, and a following F7 then ends with count 1.
    Complete(static_cast<UCHAR>(kCinSysExEnds1 + packetCount - 1));
  } else if (packetCount == 3) {
    Complete(kCinSysExContinues);
  }
  // A status byte other than F7 is left unconsumed. With runningStatus now 0, ParseBytes sends the
  // end packet and then parses that byte as a new message.
  return !ends || byte == kSysExEnd;
}

ULONG CUSBMidiStream::ParseBytes(const UCHAR* bytes, ULONG length) {
  ULONG consumed = 0;
  for (;;) {
    // The pending real-time byte goes first, then a completed packet. If the queue refuses either
    // one, it stays and the next Write retries it before reading more bytes.
    if (pendingRealtime != 0) {
      if (!miniport->QueueRenderEvent(cable, kCinSingleByte, pendingRealtime, 0, 0)) return consumed;
      pendingRealtime = 0;
    }
    if (packetCount == 3) {
      if (!miniport->QueueRenderEvent(cable, packet[0], packet[1], packet[2], packet[3])) return consumed;
      packetCount = 0;
      RtlZeroMemory(packet, sizeof(packet));
    }
    // Checked after the flushes, so a packet completed by the last byte is still queued in this
    // call.
    if (consumed == length) return consumed;

    const UCHAR byte = bytes[consumed];
    // Real-time bytes can sit inside any message, system exclusive included, without touching the
    // partial packet.
    if (byte >= kFirstRealtime) {
      pendingRealtime = byte;
      ++consumed;
    } else if (runningStatus != kSysEx) {
      ParseMessageByte(byte);
      ++consumed;
    } else if (ParseSysExByte(byte)) {
      ++consumed;
    }
  }
}

void CUSBMidiStream::PutPacket(UCHAR code, UCHAR byte1, UCHAR byte2, UCHAR byte3) {
  KIRQL irql;
  KeAcquireSpinLock(&ringLock, &irql);
  // writeIndex equal to readIndex means empty, so one slot always stays unused and the ring holds
  // at most kMidiStreamRingPackets - 1 packets.
  PUCHAR slot = ring + writeIndex * kMidiPacketBytes;
  slot[0] = code;
  slot[1] = byte1;
  slot[2] = byte2;
  slot[3] = byte3;
  writeIndex = (writeIndex + 1) % kMidiStreamRingPackets;
  if (writeIndex == readIndex) readIndex = (readIndex + 1) % kMidiStreamRingPackets;  // drop the oldest
  KeReleaseSpinLock(&ringLock, irql);
}

ULONG CUSBMidiStream::ReadBytes(PUCHAR bytes, ULONG length) {
  // With under three bytes of room no packet is sure to fit, so nothing is taken.
  if (length < kReadRoom || ring == nullptr) return 0;
  ULONG n = 0;
  KIRQL irql;
  KeAcquireSpinLock(&ringLock, &irql);
  while (readIndex != writeIndex) {
    const PUCHAR slot = ring + readIndex * kMidiPacketBytes;
    // The low nibble of the code gives the MIDI byte count, 0 to 3; the high nibble is masked off.
    const ULONG count = UsbMidiCinLength[slot[0] & 0xF];
    RtlCopyMemory(bytes + n, slot + 1, count);
    n += count;
    readIndex = (readIndex + 1) % kMidiStreamRingPackets;
    // Stops once fewer than three bytes of room are left, so no packet is ever split. With length
    // 8, two three-byte packets give n 6 and leave 2.
    if (length - n < kReadRoom) break;
  }
  KeReleaseSpinLock(&ringLock, irql);
  return n;
}

}  // namespace drivers::bulk
