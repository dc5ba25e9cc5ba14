// The isochronous engine with its threads against an isochronous device model on the simulated bus, on
// the manual clock. The adapter's side of the engine is a double that a test sets up as an open Windows
// stream would; time moves a millisecond at a time, and only once every engine thread waits and every DPC
// and work item has run, so the engine keeps up with the bus by construction, never by luck.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "drivers/iso/engine.h"
#include "platform/km/clock.h"
#include "platform/usb/host_controller.h"
#include "sim/devices/streaming/iso_stream.h"
#include "sim/devices/uac/iso_models.h"

using namespace drivers::iso;

namespace iso_engine_test {

using platform::usb::UsbSpeed;
using sim::streaming::IsoStreamDevice;
using sim::streaming::StreamOptions;
namespace models = sim::uac::models;

inline constexpr LONGLONG kMs = 10'000;

// The adapter's side: opened directions with their requested formats, the removal event, and a Windows
// stream that is not running.
class HostDouble : public IsoEngineHost {
 public:
  bool RemovalPending() override { return removal.load(); }
  void MarkRemoved() override { ++removed; }
  bool IsOpened(UCHAR direction) override { return opened[direction ? 1 : 0]; }
  IsoFormat RequestedFormat(UCHAR direction) override { return requested[direction ? 1 : 0]; }
  ULONG SelectionRate() override { return rate; }
  bool AcquireRunning(UCHAR direction) override { return running[direction ? 1 : 0].load(); }
  void ReleaseRunning(UCHAR) override {}
  void QueueBytes(UCHAR direction, ULONG bytes) override {
    if (queueBytes) queueBytes(direction, bytes);
  }
  void SyncRunning(UCHAR) override {}
  void AdvancePosition(UCHAR direction, ULONG bytes) override { advanced[direction ? 1 : 0] += bytes; }
  void FillSilence(UCHAR, PVOID address, ULONG bytes) override { RtlZeroMemory(address, bytes); }

  // Both directions opened in PCM at `channels` x `bits` at `rateIn`.
  void Open(ULONG channels, ULONG bits, ULONG rateIn) {
    rate = rateIn;
    for (int d = 0; d < 2; ++d) {
      opened[d] = true;
      requested[d] = IsoFormat{1, channels, bits, rateIn, channels * bits / 8};
    }
  }

  std::atomic<bool> running[2] = {false, false};  // the Windows stream of a direction runs
  // What a running stream does when the engine asks it for `bytes` more of its buffer.
  std::function<void(UCHAR direction, ULONG bytes)> queueBytes;
  std::atomic<ULONG> advanced[2] = {0, 0};         // bytes its position moved
  std::atomic<bool> removal{false};
  std::atomic<int> removed{0};
  bool opened[2] = {false, false};
  IsoFormat requested[2] = {};
  ULONG rate = 48000;
};

// A call on a thread of its own that the test steps time for: whether it has returned, or waits.
class Caller {
 public:
  explicit Caller(std::function<void()> call);
  ~Caller();  // joins
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;
  bool Done() const { return done_; }
  // Returned, or blocked in a wait of the kernel's.
  bool DoneOrWaiting() const;
  void Join();

 private:
  std::atomic<bool> done_{false};
  std::atomic<PKTHREAD> thread_{nullptr};
  std::thread worker_;
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Plugs `model` behind the isochronous streaming model, configures it and makes the engine.
  void Plug(std::shared_ptr<sim::devices::SimUsbDevice> model, StreamOptions options = {},
            IsoTuning tuning = {});
  IsoStreamEngine& Engine() { return *engine_; }
  IsoStreamDevice& Device() { return *device_; }
  CUSBAudioCL& Audio() { return *audio_; }

  // Lets every thread, DPC and work item catch up with the current time: returns once every thread the
  // kernel knows waits and none of those is pending.
  void Settle();
  // Moves the clock `ms` milliseconds, `chunk` at a time, settling after each. Chunks up to half the capture
  // lead keep every resubmission ahead of the bus.
  void Step(LONGLONG ms, LONGLONG chunk = 1);
  // Runs `call` on another thread (it waits for time to pass) and steps the clock a millisecond at a
  // time while it waits; `settled` runs after every settle, before time moves on.
  void RunWhileStepping(const std::function<void()>& call, const std::function<void()>& settled = {});
  NTSTATUS Start(UCHAR direction);
  NTSTATUS Stop(UCHAR direction);
  ULONG Frame() const { return static_cast<ULONG>(platform::km::clock::Now() / kMs); }
  // Windows audio both ways through the host double: `frames` tagged stereo frames of `sampleBytes`-wide
  // samples to play, and room to record four times as many.
  struct WindowsLoop {
    unsigned sampleBytes = 2;
    size_t frames = 0;
    std::vector<UCHAR> played, heard;
    size_t playedAt = 0, heardAt = 0;
  };
  // Fills `loop.played` and queues both buffers as the running Windows streams ask for them.
  void LoopWindowsAudio(WindowsLoop& loop);
  // The played frames heard back in order after the leading silence, up to the first that is not the next.
  static size_t FramesHeardInOrder(const WindowsLoop& loop);
  LONG InFlight(IsoStreamEngine::Direction& d);
  static LONG64 Read(const LONG64 volatile& value);

  platform::km::clock::ScopedManual manual_;
  HostDouble host_;
  std::unique_ptr<platform::usb::HostController> bus_;
  std::shared_ptr<IsoStreamDevice> device_;
  std::unique_ptr<CUSBAudioCL> audio_;
  std::unique_ptr<IsoStreamEngine> engine_;
  PDEVICE_OBJECT pdo_ = nullptr;

 private:
  void Release();
};

}  // namespace iso_engine_test
