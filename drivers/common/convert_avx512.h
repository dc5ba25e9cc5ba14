// Mixing runs into 3- and 4-byte samples in 512-bit registers, on processors with AVX-512 VBMI.
//
// One byte pick (VBMI) widens sixteen 2- or 3-byte samples into left-justified 32-bit lanes and one packs
// sixteen lanes back into 3-byte samples, where the AVX2 runs need several shuffles and lane moves for as
// many. Nothing outside the run's groups is read or written. As with the AVX2 runs, the extended state is
// saved around each run, so only long runs take this path. Chosen at run time.
#pragma once

#include <cstddef>

#include "platform/km/nt_types.h"

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#define ORVANE_CONVERT_AVX512 1
#endif

#if defined(ORVANE_CONVERT_AVX512)

namespace convert_avx512 {

// The processor has AVX-512 F, BW, DQ and VBMI, the system saves their registers, and their use is allowed.
bool Enabled();
// Tests turn these runs off to exercise the others; returns the previous setting.
bool Allow(bool allowed);
// Where the processor has the saturating dot products (VNNI) as well, 2- and 3-byte sources are mixed into
// 3-byte destinations with them; tests turn that off to exercise the byte-pick runs. Returns the previous
// setting.
bool AllowDotProducts(bool allowed);
bool DotProductsEnabled();

// Runs shorter than this do not repay saving the extended state.
inline constexpr size_t MinimumRun = 128;

// Mixes whole groups of sixteen samples of S bytes (2, 3 or 4) from the start of a run of `count` into
// destinations of D bytes (3 or 4), saturating as the other runs do; returns the samples mixed (0 when the
// state could not be saved). Nothing past the groups is read or written.
template <ULONG D, ULONG S>
size_t Mix(UCHAR* destination, const UCHAR* source, size_t count);

}  // namespace convert_avx512

#endif  // ORVANE_CONVERT_AVX512
