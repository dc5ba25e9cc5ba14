// A MIDI client: opens the render and capture pins of one cable of a "Midi" filter, steps them to RUN,
// writes bytes and collects what is read, then steps the pins down and closes them.
#pragma once

#include <vector>

#include "platform/portcls/portcls_midi.h"

namespace sim::hosts {

// The streaming pins of `cable` in a MIDI filter: the cable-th pin of each direction that a client may
// open (communication sink). False when the filter has no such cable.
bool FindMidiCablePins(const PCFILTER_DESCRIPTOR& filter, ULONG cable, ULONG* renderPin, ULONG* capturePin);

class MidiClient {
 public:
  MidiClient() = default;
  ~MidiClient() { Close(); }
  MidiClient(const MidiClient&) = delete;
  MidiClient& operator=(const MidiClient&) = delete;

  // Opens both pins of `cable` on the MIDI subdevice's port and runs them.
  NTSTATUS Open(PUNKNOWN port, ULONG cable);
  // Hands the bytes to the render pin; what the stream cannot take yet the port retries.
  void Write(const std::vector<UCHAR>& bytes);
  // Waits (servicing DPCs) until `count` bytes were read or the wait gives up; returns what was read.
  std::vector<UCHAR> ReadAtLeast(size_t count);
  void Close();

 private:
  platform::portcls::MidiPin* render_ = nullptr;
  platform::portcls::MidiPin* capture_ = nullptr;
  std::vector<UCHAR> read_;
};

}  // namespace sim::hosts
