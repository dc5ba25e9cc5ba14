// Bulk streaming of a USB audio device model. Wraps any device model (descriptors, control requests
// and other endpoints stay the wrapped device's) and serves the bulk data endpoints of its
// AudioStreaming interfaces the way the maker's devices do:
//
// - one device sample clock paces both directions; it runs at the rate the host set, off the host's
//   clock by a configurable number of ppm, and the device looks at it in passes that come with a
//   pseudo-random jitter against the host clock;
// - an OUT (render) transfer completes once the device's FIFO has taken all of its packets; the
//   device takes a packet when its FIFO has room and reads its bytes then, as a host controller's DMA
//   would; frames it must play without data are idle frames (0x00, or 0x96 in native DSD mode);
// - an IN (capture) transfer completes when the device has produced enough frames to fill it; frames
//   the host does not fetch in time overflow the device's FIFO and are lost;
// - on the wire each packet carries whole frames, then padding up to the packet size;
// - capture data is the render data played at the same instant (loopback), or a generator of tagged
//   samples (sample_tags.h).
//
// Fault knobs: stall one transfer, short and zero-length IN transfers, a transfer that completes only
// when the host aborts it, and an action run at the n-th completion (e.g. unplug mid-stream). A clock
// that never becomes valid is a knob of the audio function (see ClockNeverValid).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "platform/km/kernel.h"
#include "sim/devices/sim_usb_device.h"
#include "sim/devices/streaming/device_clock.h"
#include "sim/devices/streaming/loopback.h"
#include "sim/devices/streaming/stream_format.h"
#include "sim/devices/uac/uac_device.h"

namespace sim::streaming {

using platform::usb::Transfer;

enum class CaptureSource { kLoopback, kTagged };

struct StreamOptions {
  double ppm = 0.0;                  // device clock against the host clock (+100: the device runs fast)
  LONGLONG tick = 5'000;             // host time between two passes (100 ns units): 0.5 ms
  LONGLONG jitter = 2'000;           // each pass comes up to this much later than its tick
  std::uint32_t seed = 1;            // of the jitter
  LONGLONG renderFifo = 20'000;      // audio the render FIFO holds (100 ns units); at least one packet
  LONGLONG captureFifo = 1'000'000;  // audio the capture FIFO holds before the oldest frames are lost
  CaptureSource capture = CaptureSource::kLoopback;
  ULONG loopbackDelay = 0;          // frames between playing a frame and capturing it
  UCHAR paddingByte = 0x5A;         // what fills an IN packet after its whole frames
  ULONG fallbackRate = 48000;       // for a device without an audio function that could say
  FrameChannelsRule frameChannels;  // empty: the descriptor's channel count
  LONGLONG stallAfter = 50'000;     // a pacing pass this much later than its time is a stall: 5 ms
};

struct EndpointStats {
  ULONGLONG submitted = 0;
  ULONGLONG transfers = 0;       // completed with success
  ULONGLONG bytes = 0;           // taken (OUT) or returned (IN)
  ULONGLONG frames = 0;          // audio frames those bytes carried
  ULONGLONG shortTransfers = 0;  // IN transfers that came back short, zero-length ones included
  ULONGLONG zeroLength = 0;
  ULONGLONG stalls = 0;
  ULONGLONG aborted = 0;  // held transfers the host took back
  // Render: frames played idle after data had started (underrun). Capture: frames lost because the
  // host did not fetch them in time (overrun).
  ULONGLONG lostFrames = 0;
  ULONGLONG starts = 0;  // times the host (re)selected a streaming setting
  ULONG held = 0;        // transfers the device holds now
};

// The device model's own timeliness: its pacing thread is a thread like any other and can fall behind
// real time on a loaded machine, which no host could be blamed for.
struct PacingStats {
  ULONGLONG passes = 0;            // pacing passes run
  ULONGLONG stalls = 0;            // passes that came more than `stallAfter` later than their time
  LONGLONG longestStall = 0;       // how late the latest of them came (100 ns units)
  LONGLONG totalStall = 0;         // all their lateness together (100 ns units): how far the model fell behind
  ULONGLONG captureOverflows = 0;  // times a capture FIFO began to overflow (lostFrames counts the frames)
  ULONGLONG overflowsAfterStall = 0;  // of those, in the pass right after a pacing stall
};

// Render frames the device played, in play order from `firstSlot` (the device clock's frame index).
struct PlayedFrames {
  LONGLONG firstSlot = -1;
  ULONG bytesPerFrame = 0;
  std::vector<UCHAR> bytes;
  size_t Frames() const { return bytesPerFrame ? bytes.size() / bytesPerFrame : 0; }
};

class BulkStreamDevice : public platform::usb::UsbDeviceModel {
 public:
  explicit BulkStreamDevice(std::shared_ptr<sim::devices::SimUsbDevice> inner, StreamOptions options = {});
  ~BulkStreamDevice() override;
  BulkStreamDevice(const BulkStreamDevice&) = delete;
  BulkStreamDevice& operator=(const BulkStreamDevice&) = delete;

  // UsbDeviceModel.
  UsbSpeed Speed() const override;
  std::vector<UCHAR> DeviceDescriptor() const override;
  std::vector<UCHAR> ConfigurationDescriptor(UCHAR index) const override;
  std::vector<UCHAR> StringDescriptor(UCHAR index, USHORT languageId) const override;
  platform::usb::ControlResult Control(const platform::usb::SetupPacket& setup,
                                       std::span<UCHAR> data) override;
  void Submit(std::shared_ptr<Transfer> transfer) override;
  void Abort(UCHAR endpoint) override;
  void Plugged() override;
  void Unplugged() override;

  sim::devices::SimUsbDevice& Inner() { return *inner_; }
  // The wrapped device's audio function; null when it has none.
  sim::uac::UacFunction* Function() const { return function_; }
  const std::vector<StreamingEndpoint>& Endpoints() const { return endpoints_; }

  // Knobs, each for the (skip + 1)-th transfer submitted on `endpoint` after the call.
  void StallTransfer(UCHAR endpoint, unsigned skip = 0);
  // An IN transfer that comes back with only `packets` whole packets (0: zero-length, at once).
  void ShortTransfer(UCHAR endpoint, ULONG packets, unsigned skip = 0);
  // A transfer the device never completes; it blocks the endpoint until the host aborts the pipe.
  void HangTransfer(UCHAR endpoint, unsigned skip = 0);
  // Runs `action` on the completing thread right after the `count`-th successful completion on
  // `endpoint` (counted since construction), outside every lock of the model.
  void AtTransfer(UCHAR endpoint, ULONGLONG count, std::function<void()> action);
  void SetCaptureSource(CaptureSource source);
  void SetPpm(double ppm);
  // Keeps up to `maxFrames` render frames as the device plays them (TakePlayed hands them out).
  void RecordPlayed(UCHAR endpoint, size_t maxFrames);

  // State.
  EndpointFormat Format(UCHAR endpoint) const;
  EndpointStats Stats(UCHAR endpoint) const;
  PlayedFrames TakePlayed(UCHAR endpoint);
  double Ppm() const;
  // The device clock's frame index now.
  LONGLONG DeviceFrame() const;
  // Runs a pass now (a test on the manual clock calls this after advancing time). On return every
  // transfer the device finished up to this pass has been completed, whichever thread's pass took it.
  void Pump();
  // Waits until `done` holds, re-checked after every pass and completion; false when `limit` of real
  // time passed first (a guard against a hang, not a measure of anything).
  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));
  PacingStats Pacing() const;
  // CPU time the device model's own pacing thread has used.
  std::chrono::nanoseconds PacerCpuTime() const;
  // The pacing thread is blocked until its next pass (on the manual clock: until time moves).
  bool PacerIdle() const;

 private:
  struct Held {
    std::shared_ptr<Transfer> transfer;
    bool hang = false;
    bool shortened = false;
    ULONG shortPackets = 0;
    ULONG packetsTaken = 0;  // OUT: packets already in the FIFO
    LONGLONG arrival = 0;    // device frame when the host submitted it
    // OUT: the transfer's bytes as the device last read them from host memory (by the pacing pass,
    // outside the model's lock); packets are taken from it, then it is dropped so the next refill
    // reads fresh data.
    std::shared_ptr<std::vector<UCHAR>> snapshot;
  };
  enum class Fault { kStall, kShort, kHang };
  struct Rule {
    Fault fault;
    unsigned skip;
    ULONG packets;
  };
  struct Action {
    ULONGLONG count;
    std::function<void()> run;
  };
  struct Endpoint {
    StreamingEndpoint id;
    bool in = false;
    EndpointFormat format;
    std::deque<Held> queue;
    std::vector<Rule> rules;
    std::vector<Action> actions;
    LONGLONG nextSlot = 0;   // render: slot of the next frame taken; capture: of the next frame sent
    LONGLONG startSlot = 0;  // slot where streaming began (tagged capture counts frames from here)
    bool started = false;    // render: data has arrived since streaming began
    bool overflowing = false;  // capture: the last pass lost frames
    EndpointStats stats;
    size_t recordLimit = 0;
    PlayedFrames played;
  };
  struct Completion {
    std::shared_ptr<Transfer> transfer;
    bool in = false;
    std::vector<UCHAR> data;  // IN
    ULONG taken = 0;          // OUT
    USBD_STATUS status = USBD_STATUS_SUCCESS;
  };
  using Completions = std::vector<Completion>;

  Endpoint* Find(UCHAR address);
  const Endpoint* Find(UCHAR address) const;
  LONGLONG FramesAtLocked(LONGLONG now) const;
  // Follows the host's selections and the clock rate; restarts an endpoint whose format changed.
  void RefreshLocked(LONGLONG now);
  void PassLocked(LONGLONG now, Completions& out);
  // The render FIFO's frames at `rate`, and whether an endpoint's FIFO is down to its refill mark.
  LONGLONG RenderFifoFrames(const EndpointFormat& f) const;
  bool NeedsRefillLocked(const Endpoint& ep, LONGLONG deviceFrame) const;
  // Reads the host memory of the render transfers the next pass takes packets from.
  void ReadRenderDataForPass();
  // The held transfer the device works on next, finished ones dropped from the queue; null when none is
  // held or the next one hangs until the host aborts it.
  Held* NextLocked(Endpoint& ep);
  void RenderLocked(Endpoint& ep, LONGLONG deviceFrame, Completions& out);
  void CaptureLocked(Endpoint& ep, LONGLONG deviceFrame, Completions& out);
  void StorePlayedLocked(Endpoint& ep, const UCHAR* frames, ULONG count);
  void StoreIdleLocked(Endpoint& ep, LONGLONG count);
  void CaptureFramesLocked(const Endpoint& ep, LONGLONG slot, ULONG count, UCHAR* out) const;
  // Numbers a batch of completions and queues them behind every batch taken before; 0 for an empty one.
  ULONGLONG IssueLocked(Completions& done);
  // Completes the queued completions outside the lock, in the order they were taken, counts, runs due
  // actions and wakes waiters, retiring each batch. One thread delivers at a time: a bus completes the
  // transfers of an endpoint in order, so a transfer finished by a pass nested in a completion routine, or
  // by another thread's pass, never overtakes one finished before it. Returns at once when another
  // delivery is under way (on this thread, further up, or on another one): that one takes them.
  void Deliver();
  // Waits until `batch` has been delivered, unless this thread is itself delivering.
  void AwaitDelivered(ULONGLONG batch);
  // A pass and the delivery of what it finished.
  void RunPass();
  // Counts a pacing pass that should have run at `due`.
  void NotePass(LONGLONG due);
  void PacerLoop();

  const std::shared_ptr<sim::devices::SimUsbDevice> inner_;
  sim::uac::UacFunction* function_ = nullptr;
  sim::uac::FunctionLayout layout_;
  std::vector<StreamingEndpoint> endpoints_;

  mutable std::mutex lock_;
  StreamOptions options_;
  std::vector<Endpoint> state_;
  bool gone_ = false;
  PacingStats pacing_;
  bool afterStall_ = false;  // the pass running now came after a pacing stall
  DeviceClock clock_;
  // Batches of completions, numbered in the order they were taken; delivered and retired in that order.
  ULONGLONG batchesIssued_ = 0;
  ULONGLONG batchesRetired_ = 0;
  std::deque<std::pair<ULONGLONG, Completion>> pending_;  // by batch, in the order taken
  bool delivering_ = false;
  std::condition_variable batchRetired_;
  Loopback loop_;

  std::mutex waitLock_;
  std::condition_variable progress_;
  ULONGLONG progressCount_ = 0;

  std::mt19937 random_;
  KEVENT wake_{};
  std::atomic<bool> stop_{false};
  std::atomic<LONGLONG> pacerCpu_{0};
  std::atomic<PKTHREAD> pacerThread_{nullptr};
  std::thread pacer_;
};

// Makes the clock-validity control of every clock source of `device` read false from now on.
void ClockNeverValid(sim::uac::UacDevice& device);

}  // namespace sim::streaming
