#include "sim/machine/stream_probe.h"

namespace sim::machine {

StreamProbe::StreamProbe(IUSBAudioAdapter* adapter) : RecordingMiniport(adapter) {
  adapter_->SetWaveMiniport(this);
}

StreamProbe::~StreamProbe() { Detach(); }

void StreamProbe::Detach() {
  if (adapter_ == nullptr) return;
  adapter_->ForgetWaveMiniport(this);
  adapter_ = nullptr;
}

void StreamProbe::Run(bool render, bool capture, ULONG channels, ULONG bytesPerSample, ULONG rate,
                      ULONG bufferFrames) {
  std::lock_guard guard(lock_);
  // The streams enter RUN together; the capture buffer starts silent.
  if (render) StartRenderLocked(channels, bytesPerSample, rate, bufferFrames, true);
  if (capture) StartCaptureLocked(channels, bytesPerSample, bufferFrames, true, 0);
}

ULONGLONG StreamProbe::RenderedFrames() {
  std::lock_guard guard(lock_);
  return render_.framesWritten;
}

}  // namespace sim::machine
