// The isochronous device model with the time of its own work inside the bus's calls counted, so that a
// benchmark can tell it apart from the driver's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "sim/devices/streaming/iso_stream.h"

namespace bench {

// The bus calls the model once per packet (16,000 times a second for a duplex high-speed stream) from its
// DPC, where nothing blocks: the time from entry to return is the model's CPU time unless the host takes
// the core away meanwhile, rare on a pinned pair. It is read from the steady clock, which is read without
// entering the kernel, where the thread's CPU clock takes a system call each time (about 0.2 us on a KVM
// guest, two per packet: some 6 ms per second charged to the stack being measured).
class TimedIsoDevice : public sim::streaming::IsoStreamDevice {
 public:
  using IsoStreamDevice::IsoStreamDevice;
  USBD_STATUS IsoOut(const platform::usb::IsoPacket& packet, std::span<const UCHAR> data) override {
    const auto start = Clock::now();
    const USBD_STATUS status = IsoStreamDevice::IsoOut(packet, data);
    Count(start);
    return status;
  }
  platform::usb::IsoInAnswer IsoIn(const platform::usb::IsoPacket& packet, std::span<UCHAR> buffer) override {
    const auto start = Clock::now();
    const platform::usb::IsoInAnswer answer = IsoStreamDevice::IsoIn(packet, buffer);
    Count(start);
    return answer;
  }
  double ModelCpuSeconds() const { return static_cast<double>(nanoseconds_.load()) / 1e9; }

 private:
  using Clock = std::chrono::steady_clock;
  void Count(Clock::time_point start) {
    nanoseconds_ += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  }
  std::atomic<std::int64_t> nanoseconds_{0};
};

}  // namespace bench
