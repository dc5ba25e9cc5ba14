// The isochronous device model with the CPU time of its own work inside the bus's calls counted, so that
// a benchmark can tell it apart from the driver's.
#pragma once

#include <atomic>
#include <cstdint>

#include "bench/cpu_time.h"
#include "sim/devices/streaming/iso_stream.h"

namespace bench {

class TimedIsoDevice : public sim::streaming::IsoStreamDevice {
 public:
  using IsoStreamDevice::IsoStreamDevice;
  USBD_STATUS IsoOut(const platform::usb::IsoPacket& packet, std::span<const UCHAR> data) override {
    const double start = ThreadCpuSeconds();
    const USBD_STATUS status = IsoStreamDevice::IsoOut(packet, data);
    Count(start);
    return status;
  }
  platform::usb::IsoInAnswer IsoIn(const platform::usb::IsoPacket& packet, std::span<UCHAR> buffer) override {
    const double start = ThreadCpuSeconds();
    const platform::usb::IsoInAnswer answer = IsoStreamDevice::IsoIn(packet, buffer);
    Count(start);
    return answer;
  }
  double ModelCpuSeconds() const { return static_cast<double>(nanoseconds_.load()) / 1e9; }

 private:
  void Count(double start) { nanoseconds_ += static_cast<std::int64_t>((ThreadCpuSeconds() - start) * 1e9); }
  std::atomic<std::int64_t> nanoseconds_{0};
};

}  // namespace bench
