// The render sources' mixers: MixerTable[source bytes - 1][destination bytes - 1]. The six filled cells
// (no narrowing, no 8-bit) add the source onto the destination with saturation; the DSD copy overwrites.
#pragma once

#include "platform/km/nt_types.h"

// count samples (the DSD copy: 32-bit words) from source onto destination.
using SaturatingMixer = void (*)(void* destination, const void* source, ULONG count);

// The filled cell for (source bits, destination bits), or null: a width outside 8/16/24/32, narrowing, or
// 8-bit on either side.
SaturatingMixer MixerFor(ULONG sourceBits, ULONG destinationBits);

// DSD mode: each call copies `count` 32-bit words, overwriting the destination.
void CopyDsdWords(void* destination, const void* source, ULONG count);

// For each of `frames` frames: `mixer` over min(destination channels, source channels) samples, then the
// destination advances one destination frame and the source one source frame.
void MixFrames(SaturatingMixer mixer, PUCHAR destination, ULONG destinationFrameBytes, const UCHAR* source,
               ULONG sourceFrameBytes, ULONG channels, ULONG frames);
