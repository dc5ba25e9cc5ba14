// Common ground of the MIDI function's tests: the driver installed as a service, a MIDI device model
// plugged so that the PnP manager starts the driver on it ("Midi" subdevice with the MIDI miniport), and
// the port's pins or the miniport's streams to drive it.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "drivers/bulk/midi_miniport.h"
#include "platform/portcls/portcls_midi.h"
#include "sim/devices/uac/midi_device.h"
#include "tests/bulk/driver/installed_driver.h"

using namespace drivers::bulk;

namespace midi_test {

using platform::portcls::MidiPin;
using platform::usb::UsbSpeed;
using sim::uac::MidiPacket;
using sim::uac::MidiSpec;
using sim::uac::UsbMidiDevice;
using Bytes = std::vector<UCHAR>;

inline MidiSpec Cables(UCHAR render, UCHAR capture) {
  MidiSpec s;
  s.renderCables = render;
  s.captureCables = capture;
  return s;
}

class MidiTest : public blk_test::InstalledDriverTest {
 protected:
  void TearDown() override;

  // Plugs a MIDI device; the PnP manager starts the driver on it. Returns the start status.
  // `prepare` runs on the model before it is plugged (fault knobs).
  NTSTATUS Start(const MidiSpec& spec = {}, UsbSpeed speed = UsbSpeed::Full,
                 const std::function<void(UsbMidiDevice&)>& prepare = {});
  // A stream of the miniport stepped from stop to `state`.
  IMiniportMidiStream* StreamAt(ULONG pin, bool capture, KSSTATE state);
  // Until the device has handed over every queued IN packet and the driver has its next IN transfer out.
  bool SettleCapture();
  // Closes every pin and stream still open, then pulls the device (surprise removal, removal, unload).
  void Stop();

  PDEVICE_OBJECT Fdo() const;
  PUNKNOWN AdapterUnknown() const;
  PUNKNOWN Port();  // the "Midi" subdevice's port, null without one
  CUSBMidiMiniport* Miniport();
  UsbMidiDevice& Device() { return *device_; }

  // Pins of the port (closed by Stop).
  MidiPin* OpenPin(ULONG pin);
  void ClosePin(MidiPin* pin);
  // A stream straight from the miniport (released by Stop).
  NTSTATUS NewStream(ULONG pin, bool capture, IMiniportMidiStream** stream);
  void Release(IMiniportMidiStream* stream);

  // Runs DPCs until `done` holds (the transfer loops chain completions through DPCs); false when it never
  // does within many rounds.
  bool Settle(const std::function<bool()>& done);
  // Until the render ring is empty and the render pipe idle.
  bool SettleRender();

  std::shared_ptr<UsbMidiDevice> device_;
  PDEVICE_OBJECT pdo_ = nullptr;
  std::vector<MidiPin*> pins_;
  std::vector<IMiniportMidiStream*> streams_;
};

// Packets as bytes, for readable comparisons.
std::vector<MidiPacket> Packets(std::initializer_list<std::array<UCHAR, 4>> packets);

}  // namespace midi_test
