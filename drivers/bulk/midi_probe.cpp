// The MIDI streaming probe that Init runs before it looks for the AudioControl interface. Until the MIDI
// function is served, no configuration has a usable MIDI streaming interface: the AudioControl interface
// is then looked for under the vendor class, and midiInterface stays null.
#include "drivers/bulk/usb_audio_device.h"

NTSTATUS CUSBAudioCL::ParseMidiInterface() {
  midiInterface = nullptr;
  return STATUS_NOT_SUPPORTED;
}
