// What the streaming benchmarks measure with: CPU clocks in seconds, and a wait on a device model's own
// sample clock (real time passes; the benchmark thread sleeps meanwhile).
#pragma once

#include <chrono>
#include <thread>

#include "bench/cpu_time.h"

using bench::CpuSeconds;

// Until `device`'s clock has moved `frames` on. The benchmark thread sleeps for what is left at the device's
// nominal `rate`, then looks again: it wakes a few times per wait, not every few milliseconds, so it does not
// share the stack's cores with it more than it must.
template <typename Device>
void WaitDeviceFrames(const Device& device, long long frames, unsigned long rate) {
  const long long until = device.DeviceFrame() + frames;
  for (long long now = device.DeviceFrame(); now < until; now = device.DeviceFrame())
    std::this_thread::sleep_for(std::chrono::microseconds((until - now) * 1'000'000 / rate + 500));
}
