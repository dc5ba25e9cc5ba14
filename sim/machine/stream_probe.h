// The Windows side of a stream for the main job, until the driver has its own WaveRT miniport: one render
// and one capture stream sharing cyclic buffers with the adapter's engine the way a WaveRT stream and the
// audio engine do. Render frames are tagged (channel and frame index in every sample) just before they
// are handed over; captured frames are collected at each capture notification and checked to be the
// tagged frames in order. Bound to the adapter as its wave miniport while it runs.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "drivers/bulk/adapter_interfaces.h"

namespace sim::machine {

// What the capture side saw: silence first (what played before Windows data arrived), then tagged frames.
struct CaptureCheck {
  size_t silentFrames = 0;    // before the first tagged frame
  size_t inOrder = 0;         // tagged frames that followed one another
  size_t frames = 0;          // everything collected
  std::string firstMismatch;  // empty when every frame after the silence was the next tagged one
};

class StreamProbe final : public IUSBWaveRTMiniport {
 public:
  // Binds to `adapter` as its wave miniport; Detach (or the destructor) lets it go again.
  explicit StreamProbe(IUSBAudioAdapter* adapter);
  ~StreamProbe();
  StreamProbe(const StreamProbe&) = delete;
  StreamProbe& operator=(const StreamProbe&) = delete;
  void Detach();

  // Both streams enter RUN in this format with `bufferFrames` frames of cyclic buffer each.
  void Run(ULONG channels, ULONG bytesPerSample, ULONG rate, ULONG bufferFrames);
  CaptureCheck CheckCapture();
  ULONGLONG RenderedFrames();

  // IUnknown: owned by its creator; references are only counted.
  STDMETHODIMP QueryInterface(REFIID iid, void** object) override;
  STDMETHODIMP_(ULONG) AddRef() override { return ++references_; }
  STDMETHODIMP_(ULONG) Release() override { return --references_; }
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
  STDMETHODIMP_(void) TraceStream(UCHAR) override {}
  STDMETHODIMP_(void) Nop() override {}
  STDMETHODIMP_(void) TraceBufferUse(UCHAR, ULONG, ULONG) override {}
  STDMETHODIMP_(void) ResetRenderClock(ULONG) override {}
  STDMETHODIMP_(void) CheckNotifications(UCHAR direction) override;
  STDMETHODIMP_(ULONG) PumpRender(UCHAR direction) override;
  STDMETHODIMP_(void) QueueBytes(UCHAR direction, ULONG bytes) override;
  STDMETHODIMP_(NTSTATUS) UnregisterSubdevice(PDEVICE_OBJECT) override { return STATUS_NOT_SUPPORTED; }

 private:
  struct Stream {
    std::vector<UCHAR> bytes;
    ULONG queuedOffset = 0;
    ULONGLONG startPosition = 0;
    ULONGLONG tagged = 0;       // render: frames tagged so far
    ULONG collectedOffset = 0;  // capture: bytes collected so far
  };
  void Queue(Stream& stream, UCHAR direction, ULONG bytes);

  IUSBAudioAdapter* adapter_;
  std::atomic<ULONG> references_{1};
  std::mutex lock_;
  bool running_ = false;
  ULONG channels_ = 0;
  ULONG bytesPerSample_ = 0;
  ULONG blockAlign_ = 0;
  ULONG rate_ = 0;
  Stream render_;
  Stream capture_;
  std::vector<UCHAR> captured_;
};

}  // namespace sim::machine
