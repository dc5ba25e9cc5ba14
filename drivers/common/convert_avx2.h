// Mixing runs into 3- and 4-byte samples in 256-bit registers, on processors with AVX2.
//
// Twice the samples per instruction of the SSE2 runs. Kernel code may use the registers' upper halves only
// with the extended state saved around the use, which costs about as much as mixing a hundred samples, so
// only long runs take this path; the rest of a run is left to the SSE2 and SSSE3 code. Chosen at run time.
#pragma once

#include <cstddef>

#include "platform/km/nt_types.h"

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#define ORVANE_CONVERT_AVX2 1
#endif

#if defined(ORVANE_CONVERT_AVX2)

namespace convert_avx2 {

// The processor and the system support AVX2 and its use is allowed.
bool Enabled();
// Tests turn the AVX2 runs off to exercise the others; returns the previous setting.
bool Allow(bool allowed);

// Runs shorter than this do not repay saving the extended state.
inline constexpr size_t MinimumRun = 128;

// Mixes whole groups of sixteen samples of S bytes (2, 3 or 4) from the start of a run of `count` into
// destinations of D bytes (4, or 3 from 2- and 3-byte sources), saturating as the other runs do; returns the
// samples mixed (0 when the state could not be saved). Nothing past the groups is read or written.
template <ULONG D, ULONG S>
size_t Mix(UCHAR* destination, const UCHAR* source, size_t count);

}  // namespace convert_avx2

#endif  // ORVANE_CONVERT_AVX2
