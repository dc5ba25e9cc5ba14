// The all-channel copies of 3-byte samples between interleaved device frames and host channel buffers.
//
// A 3-byte sample fits no register lane, so a plain loop moves it a byte or a word at a time. The vector
// kernels take four (or two) consecutive channels over four or eight frames: a byte shuffle spreads each
// frame's samples into 32-bit lanes, a transpose turns frames into channels, and a second shuffle packs the
// lanes back into 3-byte samples. Where the processor picks bytes across 64-byte registers (AVX-512 VBMI),
// runs of eight channels and frames of two go sixteen frames a step instead (sample_copy24_vbmi.h). The
// processor's byte shuffles are found at run time; the build assumes none, and the scalar kernel serves
// where they are missing.
#pragma once

#include <cstdint>

#include "asio/common/sample_interleave.h"

// The kernels, narrowest first.
enum class ShuffleKernel { Scalar, Ssse3, Avx2, Avx512Vbmi };

// The widest kernel the processor has.
ShuffleKernel availableShuffleKernel();
// Caps the kernel the copies choose (call it while no copy runs); returns the previous cap. Tests run
// every kernel the processor has against the scalar one.
ShuffleKernel limitShuffleKernel(ShuffleKernel cap);

// As deinterleaveSampleChannels and interleaveSampleChannels for 3-byte samples; no alignment needed.
void deinterleave24(const std::uint8_t* device, std::uint32_t channelsPerFrame, std::uint32_t frames,
                    const SampleReader* channels, std::uint32_t count);
void interleave24(const SampleWriter* channels, std::uint32_t count, std::uint32_t frames,
                  std::uint32_t channelsPerFrame, std::uint8_t* device);
