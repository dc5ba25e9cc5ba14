#include "sim/machine/stream_probe.h"

#include "sim/devices/streaming/sample_tags.h"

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

CaptureCheck StreamProbe::CheckCapture() {
  std::lock_guard guard(lock_);
  CaptureCheck check;
  const ULONG blockAlign = capture_.blockAlign;
  const ULONG bytesPerSample = capture_.bytesPerSample;
  if (blockAlign == 0) return check;
  check.frames = captured_.size() / blockAlign;
  auto silent = [&](size_t frame) {
    for (ULONG b = 0; b < blockAlign; ++b)
      if (captured_[frame * blockAlign + b] != 0) return false;
    return true;
  };
  while (check.silentFrames < check.frames && silent(check.silentFrames)) ++check.silentFrames;
  if (check.silentFrames == check.frames) return check;
  const std::uint32_t base =
      sim::streaming::ReadSample(&captured_[check.silentFrames * blockAlign], bytesPerSample);
  for (size_t i = check.silentFrames; i < check.frames; ++i, ++check.inOrder) {
    for (ULONG ch = 0; ch < capture_.channels; ++ch) {
      const std::uint32_t got =
          sim::streaming::ReadSample(&captured_[i * blockAlign + ch * bytesPerSample], bytesPerSample);
      const std::uint32_t want = sim::streaming::TaggedSample(ch, base + check.inOrder, bytesPerSample);
      if (got != want) {
        check.firstMismatch = "frame " + std::to_string(i) + ", channel " + std::to_string(ch);
        return check;
      }
    }
  }
  return check;
}

}  // namespace sim::machine
