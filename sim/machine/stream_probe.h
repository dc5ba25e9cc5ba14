// The Windows side of a stream for the main job, until the driver has its own WaveRT miniport: one render
// and one capture stream sharing cyclic buffers with the adapter's engine the way a WaveRT stream and the
// audio engine do. Render frames are tagged (channel and frame index in every sample) just before they
// are handed over; captured frames are collected at each capture notification and checked as tagged
// frames (CheckCaptured). Bound to the adapter as its wave miniport while it runs.
#pragma once

#include "sim/machine/recording_miniport.h"

namespace sim::machine {

class StreamProbe final : public RecordingMiniport {
 public:
  // Binds to `adapter` as its wave miniport; Detach (or the destructor) lets it go again.
  explicit StreamProbe(IUSBAudioAdapter* adapter);
  ~StreamProbe() override;
  void Detach();

  // Both streams enter RUN in this format with `bufferFrames` frames of cyclic buffer each.
  void Run(ULONG channels, ULONG bytesPerSample, ULONG rate, ULONG bufferFrames);
  ULONGLONG RenderedFrames();
};

}  // namespace sim::machine
