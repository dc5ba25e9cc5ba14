// Isochronous streaming of a USB audio device model, beside BulkStreamDevice and sharing its device
// clock, loopback, tagged capture, format resolution and counters. Wraps any device model (descriptors,
// control requests and other endpoints stay the wrapped device's) and answers the isochronous packets the
// bus serves, each in its (micro)frame:
//
// - render (OUT) packets feed a FIFO that the device plays on its own sample clock: the clock runs at
//   the rate the host set, off the host by `ppm` for an asynchronous endpoint, locked to the host for an
//   adaptive or synchronous one. The FIFO is sized in time (8 ms, or the configured time when longer,
//   whatever the rate or the packets' size); playing starts once it is half full. It counts underruns
//   (FIFO dry while playing; it then fills to half again), overruns (a packet that did not fit) and
//   packets out of range (not whole frames, or more than one frame off the nominal frames per packet);
// - capture (IN) packets carry the frames the device clock produced during the packet's slot (so their
//   sizes follow the device clock: implicit feedback), looped back from render or tagged. A capture path
//   on a clock source of its own keeps `ppm` while an adaptive render endpoint locks render to the host;
//   its loopback then passes a render frame by, or holds one idle frame, as the clocks drift apart;
// - feedback (IN) packets carry that clock's rate: 10.14 samples per frame in 3 bytes at full speed,
//   16.16 samples per microframe in 4 bytes at high speed; each reading is measured over a window whose
//   ends come up to `jitter` late;
// - the maker's per-packet-header form (SetPerPacketHeader): while the host paces render by its fixed
//   per-rate pattern, each render packet starts with a u32 byte count of the audio that follows; paced
//   by capture or by feedback, the packets carry audio alone.
//
// Knobs: invalid clock, refused rate changes, bad feedback packets, odd capture packet lengths, late
// completions, and unplugging after a number of packets.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "sim/devices/sim_usb_device.h"
#include "sim/devices/streaming/device_clock.h"
#include "sim/devices/streaming/frame_fifo.h"
#include "sim/devices/streaming/function_knobs.h"
#include "sim/devices/streaming/loopback.h"
#include "sim/devices/streaming/stream_format.h"
#include "sim/devices/streaming/stream_options.h"
#include "sim/devices/streaming/wrapped_device.h"
#include "sim/devices/uac/uac_device.h"

namespace sim::streaming {

using platform::usb::IsoInAnswer;
using platform::usb::IsoPacket;

class IsoStreamDevice : public WrappedDevice {
 public:
  explicit IsoStreamDevice(std::shared_ptr<sim::devices::SimUsbDevice> inner, StreamOptions options = {});
  ~IsoStreamDevice() override;
  IsoStreamDevice(const IsoStreamDevice&) = delete;
  IsoStreamDevice& operator=(const IsoStreamDevice&) = delete;

  // UsbDeviceModel: the isochronous audio endpoints; everything else is the wrapped device's.
  // A SET_INTERFACE restarts its interface's stream, even in the setting it had.
  platform::usb::ControlResult Control(const platform::usb::SetupPacket& setup, std::span<UCHAR> data) override;
  USBD_STATUS IsoOut(const IsoPacket& packet, std::span<const UCHAR> data) override;
  IsoInAnswer IsoIn(const IsoPacket& packet, std::span<UCHAR> buffer) override;
  LONGLONG IsoCompletionDelay(UCHAR endpoint) override;
  void Plugged() override;
  void Unplugged() override;

  // Data endpoints (render and capture) and feedback endpoints, as the descriptors name them.
  const std::vector<StreamingEndpoint>& Endpoints() const { return endpoints_; }
  std::vector<UCHAR> FeedbackEndpoints() const;

  // Knobs.
  void InvalidClock();       // class 2.0: the clock-validity control reads false
  void RefuseRateChanges();  // SET CUR of the sampling frequency stalls
  // The next `count` feedback packets carry `bytes` (any length) with `status`.
  void BadFeedback(std::vector<UCHAR> bytes, unsigned count = 1, USBD_STATUS status = USBD_STATUS_SUCCESS);
  // The next `count` capture packets are `bytes` long, whatever the clock produced.
  void OddCapturePackets(ULONG bytes, unsigned count = 1);
  // The bus completes the next `count` transfers of `endpoint` this much (100 ns units) late.
  void LateCompletions(UCHAR endpoint, LONGLONG ticks, unsigned count = ~0u);
  // After `packets` packets on `endpoint` the device stops answering and `unplug` runs on a thread of
  // its own (the bus's frame processing may not unplug from inside), e.g. [&] { hc.Unplug(device); }.
  void UnplugAfter(UCHAR endpoint, ULONGLONG packets, std::function<void()> unplug);
  void SetPerPacketHeader(bool on);
  void SetCaptureSource(CaptureSource source);
  void SetPpm(double ppm);

  // State.
  EndpointFormat Format(UCHAR endpoint);
  EndpointStats Stats(UCHAR endpoint) const;  // also of a feedback endpoint (packets only)
  LONGLONG FifoFrames(UCHAR endpoint) const;  // render: frames waiting to be played
  // What a feedback packet carries now (without jitter): 10.14 at full speed, 16.16 at high speed.
  ULONG FeedbackValue() const;
  double Ppm() const;  // the device clock's offset now (0 while locked to the host)
  // How far capture's own clock ran from render's (ppm) when its loopback last ran on the two; 0 while it
  // has not.
  double CaptureClockApart() const;
  LONGLONG DeviceFrame() const;

 private:
  struct Endpoint {
    StreamingEndpoint id;
    bool in = false;
    EndpointFormat format;
    UCHAR sync = 0;  // synchronisation type of the active setting's data endpoint
    bool patternPaced = false;  // render: the host sends the fixed per-rate pattern in this setting
    EndpointStats stats;
    // Render.
    FrameFifo fifo;
    LONGLONG playedTo = 0;  // device slot up to which the device has played
    bool playing = false;
    // Capture.
    bool capturing = false;
    LONGLONG capturedTo = 0;
    LONGLONG startSlot = 0;
    // Loopback on two clocks: the render frame heard at the start, and the last one heard.
    LONGLONG heardStart = 0;
    LONGLONG lastHeard = 0;
    // Knobs.
    LONGLONG lateTicks = 0;
    unsigned lateCount = 0;
  };
  struct Feedback {
    UCHAR endpoint = 0;
    UCHAR refresh = 0;  // class 1.0 bRefresh; 0 when none
    EndpointStats stats;
  };
  struct UnplugRule {
    UCHAR endpoint;
    ULONGLONG packets;
    std::function<void()> action;
  };

  Endpoint* Find(UCHAR address);
  const Endpoint* Find(UCHAR address) const;
  Feedback* FindFeedback(UCHAR address);
  const Endpoint* StreamingRenderLocked() const;
  void RefreshLocked(LONGLONG now);
  void PlayToLocked(Endpoint& ep, LONGLONG slot);
  ULONG FeedbackValueLocked() const;
  IsoInAnswer CaptureLocked(Endpoint& ep, const IsoPacket& packet, std::span<UCHAR> buffer);
  // The render frame capture frame `frame` of `ep` hears on two clocks.
  LONGLONG HeardAcrossClocksLocked(const Endpoint& ep, LONGLONG frame) const;
  IsoInAnswer FeedbackLocked(Feedback& fb, const IsoPacket& packet, std::span<UCHAR> buffer);
  void RenderLocked(Endpoint& ep, const IsoPacket& packet, std::span<const UCHAR> data);
  // Counts a packet on `endpoint`; true when the device just went away by an unplug rule.
  bool CountPacketLocked(UCHAR endpoint, EndpointStats& stats);

  std::vector<StreamingEndpoint> endpoints_;

  mutable std::mutex lock_;
  StreamOptions options_;
  std::vector<Endpoint> state_;
  SettingsStamp resolved_;  // what the formats in state_ were resolved from
  std::vector<Feedback> feedback_;
  DeviceClock clock_;
  // Capture's own clock source when the descriptors give it one: it keeps `ppm` while an adaptive render
  // endpoint locks clock_ to the host.
  bool captureOwnClock_ = false;
  DeviceClock captureClock_;
  Loopback loop_;
  double loopApart_ = 0;  // CaptureClockApart
  std::vector<UCHAR> played_;  // PlayToLocked's frames on their way from the FIFO to the loopback
  bool gone_ = false;
  bool perPacketHeader_ = false;
  std::vector<UCHAR> badFeedback_;
  USBD_STATUS badFeedbackStatus_ = USBD_STATUS_SUCCESS;
  unsigned badFeedbackCount_ = 0;
  ULONG oddCaptureBytes_ = 0;
  unsigned oddCaptureCount_ = 0;
  std::vector<UnplugRule> unplugRules_;
  std::vector<std::thread> actions_;
  std::mt19937 random_;
};

}  // namespace sim::streaming
