// The render sources' mixers: MixerTable[source bytes - 1][destination bytes - 1]. The six filled cells
// (no narrowing, no 8-bit) are the shared saturating mixers with their block forms; the DSD copy
// overwrites whole 32-bit words.
#pragma once

#include "drivers/common/convert.h"
#include "platform/km/nt_types.h"

namespace drivers::iso {

// A mixer: its per-sample routine (count samples) and its block form (whole frames).
using SaturatingMixer = const SampleRoutineEntry*;

// The filled cell for (destination bits, source bits), or null: a width outside 8/16/24/32, narrowing, or
// 8-bit on either side. Destination first, as every routine here and the bulk driver's MixerFor take it;
// bits, not bytes, because the formats this driver mixes are checked by their bits.
SaturatingMixer MixerFor(ULONG destinationBits, ULONG sourceBits);

// DSD mode: each call copies its count of 32-bit words, overwriting the destination.
extern const SampleRoutineEntry kDsdCopy;

// For each of `frames` frames: `mixer` over `channels` samples, then the destination advances one
// destination frame and the source one source frame.
void MixFrames(SaturatingMixer mixer, PUCHAR destination, ULONG destinationFrameBytes, const UCHAR* source,
               ULONG sourceFrameBytes, ULONG channels, ULONG frames);

}  // namespace drivers::iso
