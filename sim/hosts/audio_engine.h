// The Windows audio engine as a client of one wave filter: it finds the filter by its KSCATEGORY_AUDIO
// interface, intersects its mix format with the pins' ranges, creates a render and a capture pin, asks
// for a buffer with notifications (2 by default, or 1, or none: timer mode), registers its event, pre-rolls
// the render buffer, steps the pins to RUN and at each event (or period) reads the positions, writes ahead
// of the play position and reads behind the record position. Closing follows the documented order: down
// to STOP one step at a time, the event unregistered, the handle closed.
//
// Tests drive passes themselves on the manual clock (Pass); the main job lets the engine's own thread
// wait for the events (StartThread).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/devices/streaming/tag_checker.h"
#include "sim/hosts/engine_cursors.h"
#include "sim/hosts/ks_client.h"

namespace sim::hosts {

// The wave filter's reference string, with or without a rate suffix.
inline constexpr char16_t kWaveReferencePrefix[] = u"{212EC5C4-3F85-42D1-AD5B-A2F5C8177669}";

struct EngineStreamOptions {
  ULONG notifications = 2;  // 1 or 2; 0: timer mode (a plain buffer, positions polled every period)
  ULONG bufferMs = 100;     // the buffer asked for, in milliseconds of the stream's format
  ULONG channels = 2;       // the most channels asked for: the mix's stereo, or more for the device's own
  ULONG rate = 0;           // the one rate asked for; 0: any the pin takes
};

// One pin of the engine with its side of the cyclic buffer.
class EngineStream {
 public:
  // Creates the pin with `format`, asks for its buffer, registers the event when notifications are used.
  // Whatever fails, `stream` is left empty and the pin closed.
  static NTSTATUS Open(AudioFilter& filter, ULONG pin, bool capture, std::span<const std::uint8_t> format,
                       const EngineStreamOptions& options, std::unique_ptr<EngineStream>* stream);

  // Render: the pre-roll, then STOP to RUN one step at a time; positions count from here.
  NTSTATUS Run();
  // Reads the position and moves the cursor; nothing outside RUN. `began`: when the engine's pass began,
  // kept with the pass.
  NTSTATUS Pass(std::int64_t began);
  NTSTATUS Close() { return pin_->Close(); }

  bool IsCapture() const { return capture_; }
  AudioPin& Pin() { return *pin_; }
  const AudioPin& Pin() const { return *pin_; }
  const std::vector<std::uint8_t>& Format() const { return format_; }
  ULONG PinId() const { return pinId_; }
  // Frames since RUN at the last pass: played (render) or recorded (capture).
  std::uint64_t Frames() const;
  // Frames one engine period moves: a buffer's share between notifications, half a buffer at the most.
  std::uint32_t PacketFrames() const;
  const RenderCursor* Render() const { return render_ ? &*render_ : nullptr; }
  const CaptureCursor* Capture() const { return capture_ ? &*captureCursor_ : nullptr; }
  NTSTATUS LastStatus() const { return last_; }

 private:
  EngineStream(std::unique_ptr<AudioPin> pin, ULONG pinId, bool capture, std::span<const std::uint8_t> format)
      : pin_(std::move(pin)), pinId_(pinId), capture_(capture), format_(format.begin(), format.end()) {}

  std::unique_ptr<AudioPin> pin_;
  ULONG pinId_;
  bool capture_;
  std::vector<std::uint8_t> format_;
  std::optional<RenderCursor> render_;
  std::optional<CaptureCursor> captureCursor_;
  NTSTATUS last_ = STATUS_SUCCESS;
};

// The engine with one filter and its render and capture streams.
class AudioEngine {
 public:
  AudioEngine() = default;
  ~AudioEngine();
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;

  // Opens the wave filter of `pdo` (the first interface whose reference names a wave subdevice).
  NTSTATUS OpenFilter(PDEVICE_OBJECT pdo);
  AudioFilter* Filter() { return filter_.get(); }
  const std::u16string& FilterReference() const { return reference_; }

  // The format the pin of `flow` offers for the engine's mix formats, tried in order: stereo (or what
  // the pin has up to `channels`) at 16 bits, then at any width the pin takes, at `rate` (0: any).
  NTSTATUS NegotiateFormat(ULONG pin, std::vector<std::uint8_t>* format, ULONG channels = 2, ULONG rate = 0);
  // Finds the pin, negotiates and opens the stream of one direction.
  NTSTATUS OpenStream(bool capture, const EngineStreamOptions& options = {});
  EngineStream* Stream(bool capture) { return streams_[capture ? 1 : 0].get(); }

  // Both streams (those open) to RUN, render first.
  NTSTATUS Run();
  // One engine pass over both streams; the render-to-capture offset of their positions is sampled too.
  void Pass();
  // A pass when one is due without waiting: a stream's event was signalled (it is reset), or a period
  // passed since the last pass. For tests that move a manual clock.
  bool PassWhenDue();
  // One engine period: the shortest packet of the open streams, in 100 ns ticks.
  std::int64_t Period() const;

  // The engine's own thread: waits for the streams' events (or one period in timer mode) and passes.
  void StartThread();
  void StopThread();
  std::uint64_t Passes() const { return passes_; }

  // Capture frames minus render frames at the same moment, averaged over the passes that saw both run;
  // nothing when none did.
  std::optional<double> CaptureMinusRenderFrames() const;

  // Closes the streams (render, then capture) in the documented order, then the filter. The first
  // failure is returned; everything is closed whatever happened.
  NTSTATUS Close();
  NTSTATUS CloseStream(bool capture);

 private:
  void ThreadMain();

  std::unique_ptr<AudioFilter> filter_;
  std::u16string reference_;
  std::unique_ptr<EngineStream> streams_[2];
  std::thread thread_;
  KEVENT quit_{};
  std::atomic<std::uint64_t> passes_{0};
  std::int64_t lastPassAt_ = 0;
  double offsetSum_ = 0;
  std::uint64_t offsetCount_ = 0;
};

// The capture the engine recorded checked against the tags its render stream played (a device looping
// render back to capture); an empty report unless both streams are open.
sim::streaming::TagCheckReport CheckEngineLoopback(AudioEngine& engine);

}  // namespace sim::hosts
