#include "sim/devices/uac/midi_device.h"

#include "sim/devices/uac/uac_codes.h"

namespace sim::uac {

UsbMidiDevice::UsbMidiDevice(DeviceDescriptorSet descriptors, UsbSpeed speed, StringTable strings,
                             FunctionBehaviour behaviour, UCHAR inEndpoint, UCHAR outEndpoint)
    : UacDevice(std::move(descriptors), speed, std::move(strings), std::move(behaviour)),
      in_(inEndpoint),
      out_(outEndpoint) {
  SetOutSink(out_, [this](std::span<const UCHAR> bytes) { Take(bytes); });
}

void UsbMidiDevice::Submit(std::shared_ptr<Transfer> transfer) {
  const bool in = transfer->Endpoint() == in_;
  if (transfer->Endpoint() == out_ && IsPlugged()) {
    std::lock_guard<std::mutex> hold(lock_);
    if (holdOut_) {
      heldOut_.push_back(std::move(transfer));
      return;
    }
  }
  UacDevice::Submit(std::move(transfer));
  if (in) Pump();
}

void UsbMidiDevice::Abort(UCHAR endpoint) {
  if (endpoint == out_) {
    std::lock_guard<std::mutex> hold(lock_);
    heldOut_.clear();  // the bus takes them back
  }
  UacDevice::Abort(endpoint);
}

void UsbMidiDevice::Unplugged() {
  std::deque<std::shared_ptr<Transfer>> held;
  {
    std::lock_guard<std::mutex> hold(lock_);
    held.swap(heldOut_);
  }
  for (auto& t : held) t->Fail(USBD_STATUS_DEVICE_GONE);
  UacDevice::Unplugged();
}

void UsbMidiDevice::Take(std::span<const UCHAR> bytes) {
  std::vector<MidiPacket> packets;
  for (size_t at = 0; at + 4 <= bytes.size(); at += 4)
    packets.push_back({bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]});
  bool loop = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    received_.insert(received_.end(), packets.begin(), packets.end());
    loop = loopback_;
  }
  if (loop) QueueIn(packets);
}

void UsbMidiDevice::QueueIn(const std::vector<MidiPacket>& packets) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    queued_.insert(queued_.end(), packets.begin(), packets.end());
  }
  Pump();
}

void UsbMidiDevice::Pump() {
  // One thread pumps at a time: the bus completes a pipe's transfers in order, and a second pump (a
  // resubmission from the host's completion beside a QueueIn) would hand the next packets to the same
  // pending transfer and complete them ahead of the ones before. The pumping thread re-reads the queue
  // and the pending transfers after every completion, so work another thread brings is not left behind.
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (pumping_) return;
    pumping_ = true;
  }
  for (;;) {
    std::vector<UCHAR> data;
    size_t count = 0;
    {
      std::lock_guard<std::mutex> hold(lock_);
      const std::vector<ULONG> lengths = PendingLengths(in_);
      if (!queued_.empty() && !lengths.empty()) count = std::min<size_t>(queued_.size(), lengths.front() / 4);
      if (count == 0) {
        pumping_ = false;
        return;
      }
      for (size_t i = 0; i < count; ++i) data.insert(data.end(), queued_[i].begin(), queued_[i].end());
      // Recorded before the host sees them, so a reader never finds a packet read but not sent.
      sent_.insert(sent_.end(), queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(count));
      queued_.erase(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(count));
      completing_ += count;
    }
    // Outside the lock: the host may submit its next transfer from the completion.
    const bool completed = CompleteIn(in_, data);
    std::lock_guard<std::mutex> hold(lock_);
    completing_ -= count;
    if (!completed) {
      sent_.resize(sent_.size() - count);
      for (size_t i = count; i-- > 0;)
        queued_.push_front({data[i * 4], data[i * 4 + 1], data[i * 4 + 2], data[i * 4 + 3]});
      pumping_ = false;
      return;
    }
  }
}

void UsbMidiDevice::SetLoopback(bool on) {
  std::lock_guard<std::mutex> hold(lock_);
  loopback_ = on;
}

void UsbMidiDevice::HoldOut(bool on) {
  std::lock_guard<std::mutex> hold(lock_);
  holdOut_ = on;
}

size_t UsbMidiDevice::HeldOut() const {
  std::lock_guard<std::mutex> hold(lock_);
  return heldOut_.size();
}

bool UsbMidiDevice::ReleaseOut() {
  for (;;) {
    std::shared_ptr<Transfer> t;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (heldOut_.empty()) return false;
      t = heldOut_.front();
      heldOut_.pop_front();
    }
    std::optional<std::vector<UCHAR>> bytes = t->OutData();
    if (!bytes) continue;  // taken back by the bus meanwhile
    // Recorded before the host learns of it, so the next transfer's packets come after these.
    Take(*bytes);
    t->CompleteOut(static_cast<ULONG>(bytes->size()));
    return true;
  }
}

bool UsbMidiDevice::FailOut(USBD_STATUS status) {
  std::shared_ptr<Transfer> t;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (heldOut_.empty()) return false;
    t = heldOut_.front();
    heldOut_.pop_front();
  }
  return t->Fail(status);
}

std::vector<MidiPacket> UsbMidiDevice::Received() const {
  std::lock_guard<std::mutex> hold(lock_);
  return received_;
}

std::vector<MidiPacket> UsbMidiDevice::Sent() const {
  std::lock_guard<std::mutex> hold(lock_);
  return sent_;
}

size_t UsbMidiDevice::QueuedIn() const {
  std::lock_guard<std::mutex> hold(lock_);
  return queued_.size() + completing_;
}

std::shared_ptr<UsbMidiDevice> MakeMidiDevice(const MidiSpec& spec, UsbSpeed speed,
                                              const sim::devices::DeviceIdentity& identity) {
  UacFunctionBuilder f(UacVersion::k10, speed);
  f.InterfaceClass(kClassAudio).MidiStreaming(spec);
  DeviceDescriptorSet descriptors{sim::devices::DeviceDescriptorBytes(identity, speed), {f.Configuration()}};
  return std::make_shared<UsbMidiDevice>(std::move(descriptors), speed, StringTable{}, f.Behaviour(),
                                         spec.inEndpoint, spec.outEndpoint);
}

}  // namespace sim::uac
