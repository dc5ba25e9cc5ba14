// What the streaming benchmarks measure with: CPU clocks in seconds, and a wait on a device model's own
// sample clock (real time passes; the benchmark thread sleeps meanwhile).
#pragma once

#include <time.h>

#include <chrono>
#include <thread>

inline double CpuSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Until `device`'s clock has moved `frames` on.
template <typename Device>
void WaitDeviceFrames(const Device& device, long long frames) {
  const long long until = device.DeviceFrame() + frames;
  while (device.DeviceFrame() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}
