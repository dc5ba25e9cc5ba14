// A USB audio device model with a MIDI function: its MIDI endpoints carry USB-MIDI event packets. An IN
// transfer is held until packets are queued for it; OUT packets are recorded in order and, with loopback,
// sent back on the IN endpoint. A test may hold OUT transfers to keep one unanswered.
#pragma once

#include <array>
#include <deque>
#include <mutex>
#include <vector>

#include "sim/devices/uac/uac_builder.h"
#include "sim/devices/uac/uac_device.h"

namespace sim::uac {

using MidiPacket = std::array<UCHAR, 4>;
using platform::usb::Transfer;

class UsbMidiDevice : public UacDevice {
 public:
  UsbMidiDevice(DeviceDescriptorSet descriptors, UsbSpeed speed, StringTable strings,
                FunctionBehaviour behaviour, UCHAR inEndpoint, UCHAR outEndpoint);

  void Submit(std::shared_ptr<Transfer> transfer) override;
  void Abort(UCHAR endpoint) override;
  void Unplugged() override;

  // Packets for the host; a held IN transfer takes as many whole packets as fit.
  void QueueIn(const std::vector<MidiPacket>& packets);
  // OUT packets go back to the host as they arrive.
  void SetLoopback(bool on);
  // Held OUT transfers stay pending until ReleaseOut or FailOut.
  void HoldOut(bool on);
  size_t HeldOut() const;
  // Records the oldest held OUT transfer's packets, then completes it; false when none was held.
  bool ReleaseOut();
  // Fails the oldest held OUT transfer with `status`; false when none was held.
  bool FailOut(USBD_STATUS status);

  std::vector<MidiPacket> Received() const;  // OUT packets, in order
  std::vector<MidiPacket> Sent() const;      // IN packets handed to the host, in order
  size_t QueuedIn() const;  // IN packets not yet handed to the host (those being completed included)
  UCHAR InEndpoint() const { return in_; }
  UCHAR OutEndpoint() const { return out_; }

 private:
  void Take(std::span<const UCHAR> bytes);
  void Pump();

  const UCHAR in_;
  const UCHAR out_;
  mutable std::mutex lock_;
  std::deque<MidiPacket> queued_;
  bool pumping_ = false;   // a thread is handing queued packets to the host
  size_t completing_ = 0;  // packets taken off the queue whose transfer is still being completed
  std::deque<std::shared_ptr<Transfer>> heldOut_;
  std::vector<MidiPacket> received_;
  std::vector<MidiPacket> sent_;
  bool loopback_ = false;
  bool holdOut_ = false;
};

// A MIDI function (class-1 AudioControl without entities, the MIDIStreaming interface of `spec`) as a
// device, at `speed`.
std::shared_ptr<UsbMidiDevice> MakeMidiDevice(const MidiSpec& spec, UsbSpeed speed,
                                              const sim::devices::DeviceIdentity& identity = {});

}  // namespace sim::uac
