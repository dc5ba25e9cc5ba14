// Bulk streaming of a USB audio device model. Wraps any device model (descriptors, control requests
// and other endpoints stay the wrapped device's) and serves the bulk data endpoints of its
// AudioStreaming interfaces the way the maker's devices do:
//
// - one device sample clock paces both directions; it runs at the rate the host set, off the host's
//   clock by a configurable number of ppm, and the device looks at it in passes, each when something
//   falls due, with a pseudo-random jitter against the host clock;
// - an OUT (render) transfer completes once the device's FIFO has taken all of its packets; the
//   device takes a packet when its FIFO has room and reads its bytes then, as a host controller's DMA
//   would; frames it must play without data are idle frames (0x00, or 0x96 in native DSD mode). The
//   pacing thread does not wake for each packet: the machine has the packets that fell due taken before
//   kernel code runs on (platform/km/dma_sync.h), and the pacer wakes for the transfer's completion;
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

#include "platform/km/dma_sync.h"
#include "platform/km/kernel.h"
#include "sim/devices/sim_usb_device.h"
#include "sim/devices/streaming/device_clock.h"
#include "sim/devices/streaming/function_knobs.h"
#include "sim/devices/streaming/loopback.h"
#include "sim/devices/streaming/stream_format.h"
#include "sim/devices/streaming/stream_options.h"
#include "sim/devices/streaming/wrapped_device.h"
#include "sim/devices/uac/uac_device.h"

namespace sim::streaming {

using platform::usb::Transfer;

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
  ULONG bytesPerSample = 0;  // of the format the record began in
  std::vector<UCHAR> bytes;
  size_t Frames() const { return bytesPerFrame ? bytes.size() / bytesPerFrame : 0; }
};

class BulkStreamDevice : public WrappedDevice {
 public:
  explicit BulkStreamDevice(std::shared_ptr<sim::devices::SimUsbDevice> inner, StreamOptions options = {});
  ~BulkStreamDevice() override;
  BulkStreamDevice(const BulkStreamDevice&) = delete;
  BulkStreamDevice& operator=(const BulkStreamDevice&) = delete;

  // UsbDeviceModel: the bulk data endpoints; everything else is the wrapped device's.
  void Submit(std::shared_ptr<Transfer> transfer) override;
  void Abort(UCHAR endpoint) override;
  void Plugged() override;
  void Unplugged() override;
  // A request that may select a streaming setting or a rate: the pacer looks again at once.
  platform::usb::ControlResult Control(const platform::usb::SetupPacket& setup, std::span<UCHAR> data) override;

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
  // The format the endpoint last streamed in (it keeps it once the host selects zero bandwidth); empty
  // when it never streamed.
  EndpointFormat LastStreamingFormat(UCHAR endpoint) const;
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
  // CPU time of the model's own work: its pacing thread (its waits included) and its handling of
  // submissions on other threads, without the completions it delivers and the DPCs its pacing thread runs
  // (the bus's and the host's code).
  std::chrono::nanoseconds ModelCpuTime() const;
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
    ULONG snapshotFrom = 0;  // the transfer's byte where the snapshot begins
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
    EndpointFormat lastStreaming;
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
  // Reads the host memory of the render transfers the next pass takes packets from: the packets the
  // FIFO has room for, and one more for the time the pass takes to come.
  void ReadRenderDataForPass();
  // When the next pass falls due: the head OUT transfer's last packet taken, the head IN transfer filled,
  // the capture FIFO overflowing; the next tick when nothing can be told.
  LONGLONG NextPassLocked(LONGLONG now) const;
  // The device frame at which the pass that takes `h`'s last packet falls due, passes coming on time.
  LONGLONG LastPacketFrameLocked(const Endpoint& ep, const Held& h) const;
  // When the render FIFO next takes a packet (its refill), and telling the machine so; `taken`: right
  // after the device took what was due.
  LONGLONG NextFetchLocked(LONGLONG now) const;
  void PlanFetchLocked(LONGLONG now, bool taken);
  // Takes the packets that fell due (the machine calls it before kernel code runs on); completions it
  // makes are the pacer's to deliver.
  void FetchDue();
  static void FetchDueOf(void* self) { static_cast<BulkStreamDevice*>(self)->FetchDue(); }
  // Before a query about what the device has taken.
  void FetchIfDue();
  // Wakes the pacer when a pass falls due before the one it waits for.
  bool PassDueEarlierLocked(LONGLONG now) const;
  void WakePacer();
  // Follows what a control request just set (a streaming setting, a rate) and has the pacer look again.
  void FollowRequest();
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
  // A pass and the delivery of what it finished; returns the CPU time (ns) the delivery took.
  LONGLONG RunPass();
  // Counts a pacing pass that should have run at `due`.
  void NotePass(LONGLONG due);
  void PacerLoop();

  std::vector<StreamingEndpoint> endpoints_;

  mutable std::mutex lock_;
  StreamOptions options_;
  std::vector<Endpoint> state_;
  std::vector<EndpointFormat> refreshed_;  // RefreshLocked's
  SettingsStamp resolved_;                 // what the formats in state_ were resolved from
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
  std::atomic<LONGLONG> modelCpu_{0};
  LONGLONG plannedPass_ = 0;  // when the pacer looks next; the lowest value while it is passing
  std::atomic<PKTHREAD> pacerThread_{nullptr};
  std::thread pacer_;
  // Last: unregistered first, while everything it reads is still there.
  platform::km::dma::DeferredReads fetches_{&BulkStreamDevice::FetchDueOf, this};
};

}  // namespace sim::streaming
