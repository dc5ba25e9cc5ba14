// Runs of samples with a 3-byte side on processors with SSSE3: one byte shuffle per four samples.
#include "drivers/bulk/convert_ssse3.h"

#if defined(ORVANE_CONVERT_SSSE3)

#include <cpuid.h>
#include <tmmintrin.h>

#include "drivers/bulk/sample_lanes.h"
#include "platform/km/interlocked.h"

#define SSSE3_TARGET __attribute__((target("ssse3")))
#define SSSE3_INLINE __attribute__((target("ssse3"), always_inline)) inline

namespace convert_ssse3 {

namespace {

using namespace sample_lanes;

LONG volatile gPresent = -1;  // -1: not asked yet
LONG volatile gAllowed = 1;

bool Present() {
  LONG present = ReadNoFence(&gPresent);
  if (present < 0) {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    present = __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_SSSE3) != 0 ? 1 : 0;
    WriteNoFence(&gPresent, present);
  }
  return present != 0;
}

// Four 3-byte samples (bytes 0-11) into four left-justified 32-bit lanes, and back.
SSSE3_INLINE __m128i Spread(__m128i packed) {
  return _mm_shuffle_epi8(packed, _mm_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11));
}

SSSE3_INLINE __m128i Gather(__m128i lanes) {
  return _mm_shuffle_epi8(lanes, _mm_setr_epi8(1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, -1, -1, -1, -1));
}

// Four samples into left-justified lanes; a 3-byte load reads four bytes past them.
template <ULONG bytes>
SSSE3_INLINE __m128i Lanes(const UCHAR* p) {
  if constexpr (bytes == 3) {
    return Spread(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  } else {
    return LoadLanes<bytes>(p);
  }
}

// Eight 3-byte samples from two registers of four gathered samples each: exactly 24 bytes.
SSSE3_INLINE void StoreGathered(UCHAR* p, __m128i first, __m128i second) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_or_si128(first, _mm_slli_si128(second, 12)));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 16), _mm_srli_si128(second, 4));
}

// The loop proper: the first declaration carries the target, so the shuffles inline into it. Run itself is
// plain code, as its callers are.
template <ULONG D, ULONG S, bool Mix>
SSSE3_TARGET void RunWithShuffles(UCHAR* destination, const UCHAR* source, size_t count) {
  static_assert(D == 3 || S == 3);
  constexpr size_t kGroup = 8;
  // 16-byte loads of 3-byte samples read four bytes past the last of them: two more samples must follow.
  constexpr size_t kFollowing = (S == 3 || (Mix && D == 3)) ? 2 : 0;
  size_t i = 0;
  for (; i + kGroup + kFollowing <= count; i += kGroup) {
    UCHAR* d = destination + i * D;
    const UCHAR* s = source + i * S;
    __m128i low = Lanes<S>(s);
    __m128i high = Lanes<S>(s + 4 * S);
    if constexpr (D == 2) {
      // Sixteen-bit destinations saturate natively in 16-bit lanes.
      static_assert(Mix);
      const __m128i in = _mm_packs_epi32(_mm_srai_epi32(low, 16), _mm_srai_epi32(high, 16));
      __m128i* out = reinterpret_cast<__m128i*>(d);
      _mm_storeu_si128(out, _mm_adds_epi16(_mm_loadu_si128(out), in));
    } else if constexpr (D == 3) {
      if constexpr (Mix) {
        // A 4-byte source keeps its low byte here: the destination's low byte is 0, so it can neither
        // carry into the kept bytes nor tip the sum over a limit.
        __m128i mixedLow = Lanes<3>(d);
        __m128i mixedHigh = Lanes<3>(d + 12);
        SaturatingAddLanes(mixedLow, low, mixedHigh, high);
        low = mixedLow;
        high = mixedHigh;
      }
      StoreGathered(d, Gather(low), Gather(high));
    } else {
      static_assert(D == 4);
      StoreLanes<Mix>(d, low, high);
    }
  }
  for (; i < count; ++i) ProcessSample<D, S, Mix>(destination + i * D, source + i * S);
}

}  // namespace

bool Enabled() { return ReadNoFence(&gAllowed) != 0 && Present(); }

bool Allow(bool allowed) { return InterlockedExchange(&gAllowed, allowed ? 1 : 0) != 0; }

template <ULONG D, ULONG S, bool Mix>
void Run(UCHAR* destination, const UCHAR* source, size_t count) {
  RunWithShuffles<D, S, Mix>(destination, source, count);
}

template void Run<3, 4, false>(UCHAR*, const UCHAR*, size_t);
template void Run<3, 2, true>(UCHAR*, const UCHAR*, size_t);
template void Run<3, 3, true>(UCHAR*, const UCHAR*, size_t);
template void Run<3, 4, true>(UCHAR*, const UCHAR*, size_t);
template void Run<4, 3, false>(UCHAR*, const UCHAR*, size_t);
template void Run<4, 3, true>(UCHAR*, const UCHAR*, size_t);
template void Run<2, 3, true>(UCHAR*, const UCHAR*, size_t);

}  // namespace convert_ssse3

#endif  // ORVANE_CONVERT_SSSE3
