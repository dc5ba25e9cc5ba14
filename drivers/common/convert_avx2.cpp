// Mixing runs into 3- and 4-byte samples with AVX2: sixteen samples a turn in two registers of
// left-justified 32-bit lanes, one overflow test for both, the clamp out of line.
#include "drivers/common/convert_avx2.h"

#if defined(ORVANE_CONVERT_AVX2)

#include <immintrin.h>

#include "platform/km/interlocked.h"
#include "platform/km/processor_features.h"
#include "platform/km/xstate.h"

#define AVX2_TARGET __attribute__((target("avx2")))
#define AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

namespace convert_avx2 {

namespace {

LONG volatile gAllowed = 1;

// Eight samples into eight left-justified lanes. 3-byte samples come from bytes 0-11 of the first 16 and
// bytes 4-15 of the 16 at p + 8, so nothing past the 24 is read.
template <ULONG S>
AVX2_INLINE __m256i Lanes(const UCHAR* p) {
  if constexpr (S == 2) {
    // Both halves hold all eight samples (a broadcast costs no shuffle); each half shuffles out its four.
    const __m256i spread = _mm256_setr_epi8(-1, -1, 0, 1, -1, -1, 2, 3, -1, -1, 4, 5, -1, -1, 6, 7,  //
                                            -1, -1, 8, 9, -1, -1, 10, 11, -1, -1, 12, 13, -1, -1, 14, 15);
    return _mm256_shuffle_epi8(
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))), spread);
  } else if constexpr (S == 3) {
    const __m256i spread = _mm256_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11,  //
                                            -1, 4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15);
    const __m256i bytes =
        _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p + 8), reinterpret_cast<const __m128i*>(p));
    return _mm256_shuffle_epi8(bytes, spread);
  } else {
    static_assert(S == 4);
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
}

// Lanes where a + b overflowed into `sum` have the sign bit set (see sample_lanes.h).
AVX2_INLINE __m256i Overflow(__m256i a, __m256i b, __m256i sum) {
  return _mm256_xor_si256(_mm256_cmpgt_epi32(a, sum), b);
}

// The wrapped sum of x and b with its overflowed lanes replaced by the limit on b's side; x is recovered as
// sum - b.
AVX2_INLINE __m256i Clamped(__m256i sum, __m256i b) {
  const __m256i mask = _mm256_srai_epi32(Overflow(_mm256_sub_epi32(sum, b), b, sum), 31);
  const __m256i limit = _mm256_xor_si256(_mm256_srai_epi32(b, 31), _mm256_set1_epi32(0x7FFFFFFF));
  return _mm256_blendv_epi8(sum, limit, mask);
}

// A group that clipped, mixed again from the source with the clamp: rare, so out of the loop.
// Sixteen lanes back into 3-byte samples at d, exactly 48 bytes: each register's twelve bytes a half are
// joined into 24; the first 32-byte store's last eight are overwritten by the second register's.
AVX2_INLINE void Store3(UCHAR* d, __m256i sum0, __m256i sum1) {
  const __m256i gather = _mm256_setr_epi8(1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, -1, -1, -1, -1,  //
                                          1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, -1, -1, -1, -1);
  const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  const __m256i first = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(sum0, gather), join);
  const __m256i second = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(sum1, gather), join);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), first);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 24), _mm256_castsi256_si128(second));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 40), _mm256_extracti128_si256(second, 1));
}

template <ULONG D>
AVX2_INLINE void StoreSums(UCHAR* d, __m256i sum0, __m256i sum1) {
  if constexpr (D == 3) {
    Store3(d, sum0, sum1);
  } else {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), sum0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 32), sum1);
  }
}

template <ULONG D, ULONG S>
__attribute__((target("avx2"), noinline, cold)) void ClampAndStore(UCHAR* d, const UCHAR* s, __m256i sum0,
                                                                   __m256i sum1) {
  StoreSums<D>(d, Clamped(sum0, Lanes<S>(s)), Clamped(sum1, Lanes<S>(s + 8 * S)));
}

// Eight 3-byte source samples from one 32-byte load at p - 4, where the four bytes before the samples and
// the four after them lie within the run: a single load where Lanes joins two.
AVX2_INLINE __m256i LanesAround3(const UCHAR* p) {
  const __m256i spread = _mm256_setr_epi8(-1, 4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15,  //
                                          -1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
  return _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p - 4)), spread);
}

// One group of sixteen; `inner` when a 3-byte source has samples before and after it.
template <ULONG D, ULONG S, bool Inner>
AVX2_INLINE void MixGroup(UCHAR* d, const UCHAR* s) {
  const __m256i a0 = Lanes<D>(d), a1 = Lanes<D>(d + 8 * D);
  __m256i b0, b1;
  if constexpr (Inner) {
    b0 = LanesAround3(s);
    b1 = LanesAround3(s + 24);
  } else {
    b0 = Lanes<S>(s);
    b1 = Lanes<S>(s + 8 * S);
  }
  const __m256i sum0 = _mm256_add_epi32(a0, b0), sum1 = _mm256_add_epi32(a1, b1);
  const __m256i overflow = _mm256_or_si256(Overflow(a0, b0, sum0), Overflow(a1, b1, sum1));
  if (_mm256_movemask_ps(_mm256_castsi256_ps(overflow)) != 0) [[unlikely]] {
    ClampAndStore<D, S>(d, s, sum0, sum1);
    return;
  }
  StoreSums<D>(d, sum0, sum1);
}

template <ULONG D, ULONG S>
AVX2_TARGET size_t MixGroups(UCHAR* destination, const UCHAR* source, size_t count) {
  size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    // A group's source reaches 4 bytes past its 48 from the 8 after it: 18 samples.
    if (S == 3 && i > 0 && i + 18 <= count)
      MixGroup<D, S, S == 3>(destination + i * D, source + i * S);
    else
      MixGroup<D, S, false>(destination + i * D, source + i * S);
  }
  return i;
}

}  // namespace

bool Enabled() {
  return ReadNoFence(&gAllowed) != 0 && ExIsProcessorFeaturePresent(PF_AVX2_INSTRUCTIONS_AVAILABLE);
}

bool Allow(bool allowed) { return InterlockedExchange(&gAllowed, allowed ? 1 : 0) != 0; }

template <ULONG D, ULONG S>
size_t Mix(UCHAR* destination, const UCHAR* source, size_t count) {
  XSTATE_SAVE state;
  if (!NT_SUCCESS(KeSaveExtendedProcessorState(XSTATE_MASK_AVX, &state))) return 0;
  const size_t mixed = MixGroups<D, S>(destination, source, count);
  KeRestoreExtendedProcessorState(&state);
  return mixed;
}

template size_t Mix<3, 2>(UCHAR*, const UCHAR*, size_t);
template size_t Mix<3, 3>(UCHAR*, const UCHAR*, size_t);
template size_t Mix<4, 2>(UCHAR*, const UCHAR*, size_t);
template size_t Mix<4, 3>(UCHAR*, const UCHAR*, size_t);
template size_t Mix<4, 4>(UCHAR*, const UCHAR*, size_t);

}  // namespace convert_avx2

#endif  // ORVANE_CONVERT_AVX2
