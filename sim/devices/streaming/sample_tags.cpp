#include "sim/devices/streaming/sample_tags.h"

namespace sim::streaming {

void WriteTaggedFrames(std::span<std::uint8_t> out, unsigned channels, unsigned bytesPerSample,
                       std::uint64_t firstFrame, std::size_t frames) {
  const std::size_t frameBytes = static_cast<std::size_t>(channels) * bytesPerSample;
  for (std::size_t f = 0; f < frames && (f + 1) * frameBytes <= out.size(); ++f)
    for (unsigned c = 0; c < channels; ++c)
      WriteSample(&out[f * frameBytes + c * bytesPerSample], TaggedSample(c, firstFrame + f, bytesPerSample),
                  bytesPerSample);
}

}  // namespace sim::streaming
