// The render sources' mixer table. The filled cells are the shared saturating mixers: widening both
// samples left-aligned to 32 bits, adding in 64 and saturating is what their clamps do.
#include "drivers/iso/mixer_table.h"

#include "drivers/common/convert.h"
#include "platform/km/rtl_memory.h"

namespace {

// clang-format off
// [source bytes - 1][destination bytes - 1].
constexpr SaturatingMixer MixerTable[4][4] = {
    {nullptr, nullptr,       nullptr,       nullptr},
    {nullptr, MixS16IntoS16, MixS16IntoS24, MixS16IntoS32},
    {nullptr, nullptr,       MixS24IntoS24, MixS24IntoS32},
    {nullptr, nullptr,       nullptr,       MixS32IntoS32},
};
// clang-format on

bool ValidBits(ULONG bits) { return bits == 8 || bits == 16 || bits == 24 || bits == 32; }

}  // namespace

SaturatingMixer MixerFor(ULONG sourceBits, ULONG destinationBits) {
  if (!ValidBits(sourceBits) || !ValidBits(destinationBits)) return nullptr;
  return MixerTable[sourceBits / 8 - 1][destinationBits / 8 - 1];
}

void CopyDsdWords(void* destination, const void* source, ULONG count) {
  RtlCopyMemory(destination, source, static_cast<SIZE_T>(count) * 4);
}

void MixFrames(SaturatingMixer mixer, PUCHAR destination, ULONG destinationFrameBytes, const UCHAR* source,
               ULONG sourceFrameBytes, ULONG channels, ULONG frames) {
  if (mixer == nullptr || channels == 0) return;
  for (ULONG f = 0; f < frames; ++f) {
    mixer(destination, source, channels);
    destination += destinationFrameBytes;
    source += sourceFrameBytes;
  }
}
