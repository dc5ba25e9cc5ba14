// What the streaming benchmarks measure with: CPU clocks in seconds, and a wait on a device model's own
// sample clock (real time passes; the benchmark thread sleeps meanwhile).
#pragma once

#include <chrono>
#include <thread>

#include "bench/cpu_time.h"

using bench::CpuSeconds;

// Until `device`'s clock has moved `frames` on.
template <typename Device>
void WaitDeviceFrames(const Device& device, long long frames) {
  const long long until = device.DeviceFrame() + frames;
  while (device.DeviceFrame() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}
