// What the private-channel fuzzers share: the input reader, two "\asio" handles with the requests sent on
// them, the wait that turns a request that never completes into a finding, and the run of one input with
// its check that driver pool does not grow.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "platform/km/io.h"

namespace channel_fuzz {

class Input {
 public:
  explicit Input(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool More() const { return at_ < bytes_.size(); }
  std::uint8_t Byte() { return at_ < bytes_.size() ? bytes_[at_++] : 0; }
  std::uint16_t Word() { return static_cast<std::uint16_t>(Byte() | Byte() << 8); }

 private:
  std::span<const std::uint8_t> bytes_;
  size_t at_ = 0;
};

// Waits for `done`; a request the driver never completes within `limit` is a finding.
void AwaitOrTrap(const std::function<bool()>& done, std::chrono::seconds limit);

// Little-endian bytes of a 32-bit value.
std::vector<std::uint8_t> Bytes(std::uint32_t v);

// An I/O control taken from the input: a code selector byte (most selectors name one of `codes`, the rest
// a raw function number of the same device type, with any transfer method), input and output length bytes
// (the top eight values stand for lengths of 256 bytes to 32 KiB, odd and even), then the input.
struct ControlOp {
  ULONG code;
  std::vector<std::uint8_t> input;
  ULONG outLength;
};
ControlOp ReadControl(Input& in, std::span<const ULONG> codes);

// A request's buffers and fate; kept until the request is back.
struct Request {
  PFILE_OBJECT file = nullptr;
  std::vector<std::uint8_t> buffer;
  std::vector<std::uint8_t> output;
  std::atomic<bool> done{false};
};

// Two handles on the device's "\asio" channel, each opened on its first use; going away closes both and
// waits for every request sent.
class Handles {
 public:
  Handles(PDEVICE_OBJECT pdo, std::chrono::seconds limit) : pdo_(pdo), limit_(limit) {}
  ~Handles();
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;

 protected:
  // The request sent, or nullptr when the handle does not open.
  Request* Send(int h, ULONG code, std::vector<std::uint8_t> input, ULONG outLength);
  void Read(int h, std::uint16_t length);
  void Write(int h, std::uint16_t length, std::uint8_t fill);
  void Cancel(int h);
  // Cleanup completes what the handle left queued; the close waits for the last of it.
  void Close(int h);
  void Await(const std::function<bool()>& done) const { AwaitOrTrap(done, limit_); }

 private:
  PFILE_OBJECT File(int h);
  Request* NewRequest(PFILE_OBJECT file);

  PDEVICE_OBJECT pdo_;
  std::chrono::seconds limit_;
  PFILE_OBJECT files_[2] = {nullptr, nullptr};
  std::vector<std::unique_ptr<Request>> requests_;
};

// One input's ops on the two handles: an op byte's bit 3 picks the handle, its low three bits the op.
// READ, WRITE, cancel, close and sleep (1, 2, 4, 5, 6) are the same on every channel; 0, 3 and 7 are the
// channel's own: `Channel` derives from this, befriends it, and gives Control, Setup and Start, each reading
// what it needs of the input.
template <class Channel>
class ChannelSession : protected Handles {
 public:
  ChannelSession(PDEVICE_OBJECT pdo, std::chrono::seconds limit) : Handles(pdo, limit) {}

  void Run(Input& in) {
    Channel& channel = static_cast<Channel&>(*this);
    while (in.More()) {
      const std::uint8_t op = in.Byte();
      const int h = (op >> 3) & 1;
      switch (op & 7) {
        case 0:
          channel.Control(in, h);
          break;
        case 1:
          Read(h, in.Word());
          break;
        case 2: {
          const std::uint16_t length = in.Word();
          Write(h, length, in.Byte());
          break;
        }
        case 3:
          channel.Setup(in, h);
          break;
        case 4:
          Cancel(h);
          break;
        case 5:
          Close(h);
          break;
        case 6:
          std::this_thread::sleep_for(std::chrono::milliseconds(in.Byte() & 7));
          break;
        case 7:
          channel.Start(in, h);
          break;
      }
    }
  }
};

using PoolKinds = std::map<std::pair<ULONG, SIZE_T>, size_t>;
// Driver pool by (tag, size) of the module at `moduleAddress`.
PoolKinds PoolKindsAt(const void* moduleAddress);
// A kind of block the driver holds more of after an input than before is a leak (a trap, or a report with
// ORVANE_FUZZ_POOL_TOLERANT set), unless the driver never held that kind before (one-time allocations such
// as the capture ring). `known` learns the new counts.
void CheckPoolGrowth(PoolKinds& known, const void* moduleAddress);

// Where an input runs: the started device, what it keeps in flight when idle, and the driver's module.
struct Target {
  PDEVICE_OBJECT pdo;
  size_t idleIrps;
  const void* moduleAddress;
  std::chrono::seconds limit;
};

// Runs `warmUp` twice before the first input, so that what the driver allocates on first use and keeps is in
// the pool baseline; then the input on a fresh session, waits for the channel's transfers to come back
// once every handle is gone, and checks the pool.
template <class Session>
int RunInput(const Target& target, std::span<const std::uint8_t> warmUp, std::span<const std::uint8_t> input) {
  static auto* known = [&] {
    for (int i = 0; i < 2; ++i) {
      Input warm(warmUp);
      Session(target.pdo).Run(warm);
    }
    return new PoolKinds(PoolKindsAt(target.moduleAddress));
  }();
  {
    Input in(input);
    Session session(target.pdo);
    session.Run(in);
  }
  AwaitOrTrap([&] { return platform::km::io::CountIrps().inFlight <= target.idleIrps; }, target.limit);
  CheckPoolGrowth(*known, target.moduleAddress);
  return 0;
}

}  // namespace channel_fuzz
