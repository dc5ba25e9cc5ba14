// A host of the bulk ASIO driver on the bulk kernel driver's simulated device, on the manual clock: its
// callbacks count switches and reset requests, fill every output with a per-switch pattern and, when asked,
// call outputReady; a channel log records what the driver sends down.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "platform/asio/asio.h"
#include "tests/asio/bulk/channel_log.h"
#include "tests/bulk/wavert_client/client_fixture.h"

namespace bulk_asio_test {

// The word a host output channel carries in every frame of the half filled at switch `index` (counted
// from 0): distinct per switch and channel, and kept whole by every device sample width.
std::uint32_t SwitchWord(int index, int channel);

// What the host's callbacks saw, and how they behave.
struct HostState {
  std::atomic<int> switches{0};
  std::atomic<int> resets{0};
  std::atomic<bool> callOutputReady{false};
};
HostState& Host();

// The stored "sampling_rate"; 0 when unreadable.
std::uint32_t StoredRate();

class BulkAsioHostTest : public client_test::ClientTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Each driver call runs while the clock moves: the device answers requests as time passes.
  void Call(const std::function<void()>& call) { RunWhileStepping(call); }
  // A new driver object, initialized; null when either fails.
  IASIO* CreateAndInit();
  // Buffers of `frames` for inputs 0..inputs-1 and outputs 0..outputs-1.
  ASIOError CreateBuffers(int inputs, int outputs, ASIOlong frames);
  ASIOError StartDriver();
  ASIOError StopDriver();
  ASIOError SetRate(ASIOSampleRate rate);
  // Runs `call` on another thread while the clock moves whenever it and the driver's threads wait, for at
  // most `limitMs` of machine time. A call still not back by then is stuck for good: the test program fails and ends there.
  // `atFirstWait` runs once, the first time the call waits for time (not when it returns without that).
  void ReturnsWithin(const std::function<void()>& call, LONGLONG limitMs,
                     const std::function<void()>& atFirstWait = nullptr);
  // Steps the clock a millisecond at a time, each step once every driver thread waits, until the host saw
  // `count` switches.
  bool SwitchesReach(int count);
  // Starts recording what the driver sends to the device started last.
  ChannelLog& Log();
  void Release();

  IASIO* asio_ = nullptr;
  std::vector<ASIOBufferInfo> buffers_;
  std::unique_ptr<ChannelLog> log_;
};

}  // namespace bulk_asio_test
