// A RIFF/WAVE file of what the audio-engine client played or recorded, so a person can look at a run's
// audio in any editor. Integer PCM only: the client's streams are what the driver's ranges offer.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace sim::hosts {

struct WavFormat {
  unsigned channels = 2;
  unsigned bitsPerSample = 16;  // 8, 16, 24 or 32; whole bytes per sample
  unsigned sampleRate = 48000;
};

// The bytes of a whole file: header, then `frames` (interleaved little-endian samples, whole frames).
// Formats a plain WAVEFORMATEX cannot describe unambiguously (more than two channels, more than 16 bits)
// get the extensible header, as Windows writes them.
std::string WavBytes(const WavFormat& format, std::span<const std::uint8_t> frames);

// Writes WavBytes to `path`; false (with the reason in `error`) when the file cannot be written.
bool WriteWavFile(const std::string& path, const WavFormat& format, std::span<const std::uint8_t> frames,
                  std::string* error);

}  // namespace sim::hosts
