// Runs of samples with a 3-byte side, on processors with SSSE3.
//
// SSE2 has no byte shuffle, so 3-byte samples cost it a dozen instructions per four; with SSSE3 one shuffle
// moves four of them into or out of 32-bit lanes. The routines use only XMM registers, as SSE2 code does,
// and are chosen at run time: SSSE3 is not part of the x64 baseline.
#pragma once

#include <cstddef>

#include "platform/km/nt_types.h"

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#define ORVANE_CONVERT_SSSE3 1
#endif

#if defined(ORVANE_CONVERT_SSSE3)

namespace convert_ssse3 {

// The processor has SSSE3 and its use is allowed.
bool Enabled();
// Tests turn the SSSE3 runs off to exercise the SSE2 ones on any processor; returns the previous setting.
bool Allow(bool allowed);

// count consecutive samples, as the SSE2 runs do. Instantiated for 3-byte destinations (converting from
// 4 bytes, mixing from 2, 3 and 4) and 3-byte sources (mixing into 2 and 4, converting into 4).
template <ULONG D, ULONG S, bool Mix>
void Run(UCHAR* destination, const UCHAR* source, size_t count);

// Below this many samples a run has no whole group and is left to the per-sample code.
inline constexpr size_t MinimumRun = 8;

}  // namespace convert_ssse3

#endif  // ORVANE_CONVERT_SSSE3
