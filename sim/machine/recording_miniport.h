// A recording stand-in for the WaveRT miniport and its two streams, as the adapter's engine calls them: it
// keeps a render and a capture cyclic buffer the way a stream shares one with the Windows audio engine,
// answers PumpRender with the stream's lead rule (1.2 ms of frames beyond the play position, queued through
// QueueRenderBuffer), answers QueueBytes by queueing pieces of its capture buffer through
// QueueCaptureBuffer, and records every call. As the audio engine would, it writes tagged render frames
// into its buffer just before it queues them, and collects the captured bytes at each capture notification.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "drivers/bulk/adapter_interfaces.h"
#include "sim/devices/streaming/tag_checker.h"

namespace sim::machine {

struct StreamBuffer {
  std::vector<UCHAR> bytes;
  ULONG blockAlign = 0;
  ULONG channels = 0;
  ULONG bytesPerSample = 0;
  ULONG rate = 0;
  ULONG queuedOffset = 0;
  ULONGLONG startPosition = 0;  // the adapter's stream position when the stream entered RUN
  ULONGLONG framesWritten = 0;  // render: tagged frames written so far
  ULONG collectedOffset = 0;    // capture: bytes handed to `captured` so far
};

class RecordingMiniport : public drivers::bulk::IUSBWaveRTMiniport {
 public:
  explicit RecordingMiniport(drivers::bulk::IUSBAudioAdapter* adapter) : adapter_(adapter) {}
  virtual ~RecordingMiniport() = default;
  RecordingMiniport(const RecordingMiniport&) = delete;
  RecordingMiniport& operator=(const RecordingMiniport&) = delete;

  // Render and capture streams in RUN from now on: a cyclic buffer of `bufferFrames` frames. Render frames
  // are tagged (channel, frame index) as they are queued unless `tagRender` is false (then the test fills
  // the buffer itself).
  void StartRender(ULONG channels, ULONG bytesPerSample, ULONG rate, ULONG bufferFrames,
                   bool tagRender = true);
  // `collect` false: the captured bytes are not kept (a benchmark's stream).
  void StartCapture(ULONG channels, ULONG bytesPerSample, ULONG bufferFrames, bool collect = true);
  // While set, PumpRender reports this many bytes (queued or not) instead of following the stream's rule.
  void ScriptPump(std::optional<ULONG> bytes);

  std::vector<UCHAR> Captured();
  // The captured frames checked as tagged frames (tag_checker.h) in the capture stream's format;
  // `options` adds what only the caller knows: the writer's layout when it differs, laps, slack.
  sim::streaming::TagCheckReport CheckCaptured(sim::streaming::TagCheckOptions options = {});
  std::vector<UCHAR> RenderBufferCopy();
  ULONG QueuedRenderBytes() const { return queuedRender_; }

  std::atomic<ULONG> pumpCalls{0};
  std::atomic<ULONG> queueBytesCalls{0};
  std::atomic<ULONG> queuedCaptureBytes{0};
  std::atomic<ULONG> notifications[2] = {0, 0};  // by direction
  std::atomic<ULONG> renderClockResets{0};

  // IUnknown: the owner keeps the object; references are only counted.
  STDMETHODIMP QueryInterface(REFIID, void** object) override;
  STDMETHODIMP_(ULONG) AddRef() override { return ++references_; }
  STDMETHODIMP_(ULONG) Release() override { return --references_; }
  // IMiniport, IMiniportWaveRT: port class never calls the stand-in.
  STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR*) override { return STATUS_NOT_SUPPORTED; }
  STDMETHODIMP_(NTSTATUS)
  DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
    return STATUS_NOT_SUPPORTED;
  }
  STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN, PRESOURCELIST, PPORTWAVERT) override { return STATUS_NOT_SUPPORTED; }
  STDMETHODIMP_(NTSTATUS)
  NewStream(PMINIPORTWAVERTSTREAM*, PPORTWAVERTSTREAM, ULONG, BOOLEAN, PKSDATAFORMAT) override {
    return STATUS_NOT_SUPPORTED;
  }
  STDMETHODIMP_(NTSTATUS) GetDeviceDescription(PDEVICE_DESCRIPTION) override { return STATUS_NOT_SUPPORTED; }
  // The engine's slots.
  STDMETHODIMP_(void) TraceStream(UCHAR) override {}
  STDMETHODIMP_(void) Nop() override {}
  STDMETHODIMP_(void) TraceBufferUse(UCHAR, ULONG, ULONG) override {}
  STDMETHODIMP_(void) ResetRenderClock(ULONG) override { ++renderClockResets; }
  STDMETHODIMP_(void) CheckNotifications(UCHAR direction) override;
  STDMETHODIMP_(ULONG) PumpRender(UCHAR direction) override;
  STDMETHODIMP_(void) QueueBytes(UCHAR direction, ULONG bytes) override;
  STDMETHODIMP_(NTSTATUS) UnregisterSubdevice(PDEVICE_OBJECT) override { return STATUS_NOT_SUPPORTED; }

 protected:
  // The two Starts without taking the lock, for a caller that starts both streams at once.
  void StartRenderLocked(ULONG channels, ULONG bytesPerSample, ULONG rate, ULONG bufferFrames,
                         bool tagRender);
  // `fill`: what the capture buffer holds before the engine writes into it.
  void StartCaptureLocked(ULONG channels, ULONG bytesPerSample, ULONG bufferFrames, bool collect, UCHAR fill);

  drivers::bulk::IUSBAudioAdapter* adapter_;  // null once a derived stand-in let the adapter go
  std::mutex lock_;            // the engine's DPCs call in from two processors
  StreamBuffer render_;
  StreamBuffer capture_;
  std::vector<UCHAR> captured_;

 private:
  ULONG BufferOffset(const StreamBuffer& stream, ULONGLONG position) const;
  void Queue(StreamBuffer& stream, UCHAR direction, ULONG bytes);

  std::atomic<ULONG> references_{1};
  bool renderRunning_ = false;
  bool captureRunning_ = false;
  bool tagRender_ = true;
  bool collectCapture_ = true;
  std::optional<ULONG> script_;
  std::atomic<ULONG> queuedRender_{0};
};

}  // namespace sim::machine
