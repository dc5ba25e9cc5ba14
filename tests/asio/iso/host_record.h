// A small ASIO host whose callbacks record what the isochronous driver hands it: the outputs get a
// counting pattern, the inputs are kept per switch, and reset requests are counted with their reason.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/asio/asio.h"

namespace testing_iso {

// What the host saw; the callbacks are plain functions, so one host per test program at a time.
struct HostRecord {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::uint32_t> resetReasons;
  std::vector<std::int32_t> indexes;
  std::vector<double> positions;
  std::vector<ASIOulong> timeFlags;
  std::vector<std::vector<std::int32_t>> inputs;  // per switch, every input buffer's samples in order
  ASIOBufferInfo* buffers = nullptr;
  int bufferCount = 0;
  ASIOlong frames = 0;
  int sampleBytes = 4;  // the width of the host's samples (ASIOSTInt24LSB: 3)
  ASIOlong engineVersion = 2;
  ASIOlong timeInfo = 0;
  std::function<void(int switchNumber)> onSwitch;  // runs after the outputs are filled
  std::atomic<int> switches{0};
  IASIO* driver = nullptr;
  std::function<std::uint32_t()> resetReason;  // the driver's reason for a reset request, where it tells
  std::function<void()> onReset;  // runs inside the reset request once it is recorded
};
HostRecord& Host();

// The output sample of channel `c` at host frame `frame` since start: never 0.
inline std::int32_t Pattern(int c, std::int64_t frame) {
  return static_cast<std::int32_t>((frame + 1) * 16 + c);
}

ASIOCallbacks* HostCallbacks();
// Buffer infos for the given input and output channels, in that order, recorded as the host's buffers.
void LayOutBuffers(std::vector<ASIOBufferInfo>& infos, const std::vector<int>& inputs,
                   const std::vector<int>& outputs, ASIOlong frames);
// Forgets what the last host saw.
void ResetHost();

}  // namespace testing_iso
