// The render sources' mixer table. The filled cells are the shared saturating mixers: widening both
// samples left-aligned to 32 bits, adding in 64 and saturating is what their clamps do.
#include "drivers/iso/mixer_table.h"

namespace drivers::iso {

namespace {

constexpr SampleRoutineEntry kMix16To16{MixS16IntoS16, MixS16IntoS16Frames};
constexpr SampleRoutineEntry kMix16To24{MixS16IntoS24, MixS16IntoS24Frames};
constexpr SampleRoutineEntry kMix16To32{MixS16IntoS32, MixS16IntoS32Frames};
constexpr SampleRoutineEntry kMix24To24{MixS24IntoS24, MixS24IntoS24Frames};
constexpr SampleRoutineEntry kMix24To32{MixS24IntoS32, MixS24IntoS32Frames};
constexpr SampleRoutineEntry kMix32To32{MixS32IntoS32, MixS32IntoS32Frames};

// clang-format off
// [source bytes - 1][destination bytes - 1].
constexpr SaturatingMixer MixerTable[4][4] = {
    {nullptr, nullptr,     nullptr,     nullptr},
    {nullptr, &kMix16To16, &kMix16To24, &kMix16To32},
    {nullptr, nullptr,     &kMix24To24, &kMix24To32},
    {nullptr, nullptr,     nullptr,     &kMix32To32},
};
// clang-format on

bool ValidBits(ULONG bits) { return bits == 8 || bits == 16 || bits == 24 || bits == 32; }

}  // namespace

// The sample copy of 32-bit words is the DSD copy.
const SampleRoutineEntry kDsdCopy{CopySamples, CopySamplesFrames};

SaturatingMixer MixerFor(ULONG destinationBits, ULONG sourceBits) {
  if (!ValidBits(sourceBits) || !ValidBits(destinationBits)) return nullptr;
  return MixerTable[sourceBits / 8 - 1][destinationBits / 8 - 1];
}

void MixFrames(SaturatingMixer mixer, PUCHAR destination, ULONG destinationFrameBytes, const UCHAR* source,
               ULONG sourceFrameBytes, ULONG channels, ULONG frames) {
  if (mixer == nullptr || channels == 0 || frames == 0) return;
  mixer->frames(destination, destinationFrameBytes, source, sourceFrameBytes, channels, frames);
}

}  // namespace drivers::iso
