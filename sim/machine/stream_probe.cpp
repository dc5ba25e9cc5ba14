/*
 * Binds a RecordingMiniport to the adapter as its wave miniport for as long as it lives. Run
 * starts both streams under one lock so they share one start position, and RenderedFrames reads
 * the count of tagged frames. Detach unbinds once; after that, further calls and the destructor do
 * nothing.
 */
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

void StreamProbe::Run(ULONG channels, ULONG bytesPerSample, ULONG rate, ULONG bufferFrames) {
  std::lock_guard guard(lock_);
  // Both streams enter RUN together; the capture buffer starts silent.
  StartRenderLocked(channels, bytesPerSample, rate, bufferFrames, true);
  StartCaptureLocked(channels, bytesPerSample, bufferFrames, true, 0);
}

ULONGLONG StreamProbe::RenderedFrames() {
  std::lock_guard guard(lock_);
  return render_.framesWritten;
}

}  // namespace sim::machine
