// The MIDI side of port class: the miniport's stream interface, service groups, and the machine's view
// of a MIDI port's pins (what a MIDI client opens until pins are created through the KS layer).
#pragma once

#include <vector>

#include "platform/ks/ks_pin.h"
#include "platform/portcls/portcls.h"


inline constexpr GUID IID_IMiniportMidiStream = {
    0xB4C90A42, 0x5791, 0x11D0, {0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44}};

struct IMiniportMidiStream : IUnknown {
  STDMETHOD_(NTSTATUS, SetFormat)(PKSDATAFORMAT DataFormat) PURE;
  STDMETHOD_(NTSTATUS, SetState)(KSSTATE State) PURE;
  STDMETHOD_(NTSTATUS, Read)(PVOID BufferAddress, ULONG BufferLength, PULONG BytesRead) PURE;
  STDMETHOD_(NTSTATUS, Write)(PVOID BufferAddress, ULONG BytesToWrite, PULONG BytesWritten) PURE;
};

// A service group whose RequestService services every member sink at DISPATCH_LEVEL.
NTSTATUS PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup, PUNKNOWN OuterUnknown);

namespace platform::portcls {

// One open pin of a MIDI port: a stream of the miniport, as a client's pin handle would hold it.
class MidiPin;

// Opens pin `pinId` of a MIDI subdevice's port: the miniport's NewStream (capture for a pin whose data
// flows out of the filter). The pin starts in KSSTATE_STOP.
NTSTATUS OpenMidiPin(PUNKNOWN port, ULONG pinId, MidiPin** pin);
// Steps the pin's stream one state at a time towards `state`; stops at the first refused step.
NTSTATUS SetMidiPinState(MidiPin* pin, KSSTATE state);
KSSTATE MidiPinState(MidiPin* pin);
// Gives bytes to a render pin: the stream takes what it can on the caller's thread, the rest is retried
// from the port's DPC until taken. Returns the bytes the stream took at once.
ULONG WriteMidiPin(MidiPin* pin, const UCHAR* bytes, ULONG count);
// Bytes given to WriteMidiPin the stream has not taken yet.
ULONG MidiPinPendingWrite(MidiPin* pin);
// The bytes a capture pin has read from its stream so far (and forgets them).
std::vector<UCHAR> TakeMidiPinBytes(MidiPin* pin);
// Steps the stream down to KSSTATE_STOP and releases it.
void CloseMidiPin(MidiPin* pin);

}  // namespace platform::portcls
