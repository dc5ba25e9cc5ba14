// Loading, storing and saturating 2, 3 and 4-byte samples, one at a time or four to 32 at a time.
//
// One sample at a time, and in 32-bit vector lanes, a sample is handled left-justified in 32 bits (a
// 16-bit sample s becomes s x 65,536, a 24-bit one s x 256). In that form one saturating 32-bit add serves
// every width pair: clamping the left-justified sum to 32 bits is clamping the narrow sum to the
// destination's range, as long as the source is first cut to the destination's precision (arithmetic
// shift, i.e. its low bits cleared). 16-bit destinations use the 16-bit saturating add instead, and without
// SSSE3's byte shuffle 3-byte destinations stay packed as they lie in memory, two samples per 64-bit half.
#pragma once

#include <cstring>

#include "platform/km/nt_types.h"

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define ORVANE_SAMPLE_LANES_SSE2 1
#endif

namespace sample_lanes {

// The bits of a left-justified sample that a destination of `bytes` bytes keeps.
template <ULONG bytes>
constexpr ULONG KeptBits = bytes >= 4 ? 0xFFFFFFFFu : ~((1u << (32 - 8 * bytes)) - 1u);

template <ULONG bytes>
inline LONG LoadSample(const UCHAR* p) {
  if constexpr (bytes == 2) {
    USHORT v;
    std::memcpy(&v, p, 2);
    return static_cast<LONG>(static_cast<ULONG>(v) << 16);
  } else if constexpr (bytes == 3) {
    return static_cast<LONG>((ULONG{p[0]} << 8) | (ULONG{p[1]} << 16) | (ULONG{p[2]} << 24));
  } else {
    static_assert(bytes == 4);
    ULONG v;
    std::memcpy(&v, p, 4);
    return static_cast<LONG>(v);
  }
}

// Writes the upper `bytes` bytes of a left-justified sample.
template <ULONG bytes>
inline void StoreSample(UCHAR* p, LONG value) {
  const ULONG v = static_cast<ULONG>(value);
  if constexpr (bytes == 2) {
    const USHORT w = static_cast<USHORT>(v >> 16);
    std::memcpy(p, &w, 2);
  } else if constexpr (bytes == 3) {
    p[0] = static_cast<UCHAR>(v >> 8);
    p[1] = static_cast<UCHAR>(v >> 16);
    p[2] = static_cast<UCHAR>(v >> 24);
  } else {
    static_assert(bytes == 4);
    std::memcpy(p, &v, 4);
  }
}

inline LONG SaturatingAdd(LONG a, LONG b) {
  const LONGLONG sum = static_cast<LONGLONG>(a) + b;
  if (sum > 0x7FFFFFFFLL) return 0x7FFFFFFF;
  if (sum < -0x80000000LL) return static_cast<LONG>(-0x7FFFFFFFLL - 1);
  return static_cast<LONG>(sum);
}

// One sample: converting overwrites the destination, mixing adds the source cut to the destination's
// precision and saturates.
template <ULONG D, ULONG S, bool Mix>
inline void ProcessSample(UCHAR* destination, const UCHAR* source) {
  const LONG in = LoadSample<S>(source);
  if constexpr (Mix) {
    const LONG kept = static_cast<LONG>(static_cast<ULONG>(in) & KeptBits<D>);
    StoreSample<D>(destination, SaturatingAdd(LoadSample<D>(destination), kept));
  } else {
    StoreSample<D>(destination, in);
  }
}

#if defined(ORVANE_SAMPLE_LANES_SSE2)

inline __m128i LoadWord(const UCHAR* p) {
  int v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}

// Four samples into four left-justified 32-bit lanes. The 3-byte form reads one byte past the four samples.
template <ULONG bytes>
inline __m128i LoadLanes(const UCHAR* p) {
  if constexpr (bytes == 2) {
    return _mm_unpacklo_epi16(_mm_setzero_si128(), _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
  } else if constexpr (bytes == 3) {
    const __m128i low = _mm_unpacklo_epi32(LoadWord(p), LoadWord(p + 3));
    const __m128i high = _mm_unpacklo_epi32(LoadWord(p + 6), LoadWord(p + 9));
    return _mm_slli_epi32(_mm_unpacklo_epi64(low, high), 8);
  } else {
    static_assert(bytes == 4);
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  }
}

// Lanes where a + b overflowed have the sign bit set. Without overflow the sum lies below a exactly when b is
// negative; overflow reverses that. Two instructions, where testing the three signs takes three.
inline __m128i OverflowLanes(__m128i a, __m128i b, __m128i sum) {
  return _mm_xor_si128(_mm_cmpgt_epi32(a, sum), b);
}

inline bool AnyLane(__m128i signs) { return _mm_movemask_ps(_mm_castsi128_ps(signs)) != 0; }

// The wrapped sum with its overflowed lanes replaced by the limit on b's side.
inline __m128i ClampOverflow(__m128i b, __m128i sum, __m128i overflow) {
  const __m128i mask = _mm_srai_epi32(overflow, 31);
  const __m128i limit = _mm_xor_si128(_mm_srai_epi32(b, 31), _mm_set1_epi32(0x7FFFFFFF));
  return _mm_xor_si128(sum, _mm_and_si128(_mm_xor_si128(sum, limit), mask));
}

// a[i] += b[i] for N registers, wrapping; true when some lane overflowed. Mixed audio rarely clips, so one
// test covers all N registers and the clamp is worked out only when it is needed.
template <size_t N>
inline bool AddLanesWrapping(__m128i (&a)[N], const __m128i (&b)[N]) {
  __m128i any = _mm_setzero_si128();
  for (size_t i = 0; i < N; ++i) {
    const __m128i sum = _mm_add_epi32(a[i], b[i]);
    any = _mm_or_si128(any, OverflowLanes(a[i], b[i], sum));
    a[i] = sum;
  }
  return AnyLane(any);
}

// Saturates the lanes of wrapped sums a[i] of some x and b[i] that overflowed. x is recovered as a - b
// (wrapping arithmetic loses nothing), so callers need not keep it.
template <size_t N>
inline void ClampWrappedSums(__m128i (&a)[N], const __m128i (&b)[N]) {
  for (size_t i = 0; i < N; ++i) {
    const __m128i before = _mm_sub_epi32(a[i], b[i]);
    a[i] = ClampOverflow(b[i], a[i], OverflowLanes(before, b[i], a[i]));
  }
}

// N saturating 32-bit adds, a[i] += b[i].
template <size_t N>
inline void SaturatingAddLanes(__m128i (&a)[N], const __m128i (&b)[N]) {
  if (AddLanesWrapping(a, b)) [[unlikely]] ClampWrappedSums(a, b);
}

// 4N samples of 2 or 4 bytes into N registers of four left-justified lanes.
template <ULONG bytes, size_t N>
inline void LoadLanesN(const UCHAR* p, __m128i (&lanes)[N]) {
  if constexpr (bytes == 2) {
    static_assert(N % 2 == 0);
    for (size_t i = 0; i < N; i += 2) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8 * i));
      lanes[i] = _mm_unpacklo_epi16(_mm_setzero_si128(), x);
      lanes[i + 1] = _mm_unpackhi_epi16(_mm_setzero_si128(), x);
    }
  } else {
    for (size_t i = 0; i < N; ++i) lanes[i] = LoadLanes<bytes>(p + 4 * bytes * i);
  }
}

// 4N 32-bit samples from N registers into `p`; when mixing, added with saturation to the samples already
// there.
template <bool Mix, size_t N>
inline void StoreLanes(UCHAR* p, __m128i (&lanes)[N]) {
  __m128i* out = reinterpret_cast<__m128i*>(p);
  if constexpr (Mix) {
    __m128i mixed[N];
    for (size_t i = 0; i < N; ++i) mixed[i] = _mm_loadu_si128(out + i);
    SaturatingAddLanes(mixed, lanes);
    for (size_t i = 0; i < N; ++i) lanes[i] = mixed[i];
  }
  for (size_t i = 0; i < N; ++i) _mm_storeu_si128(out + i, lanes[i]);
}

// Eight samples as eight 16-bit lanes holding their upper 16 bits.
template <ULONG bytes>
inline __m128i LoadUpperHalves(const UCHAR* p) {
  if constexpr (bytes == 2) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  } else {
    return _mm_packs_epi32(_mm_srai_epi32(LoadLanes<bytes>(p), 16),
                           _mm_srai_epi32(LoadLanes<bytes>(p + 4 * bytes), 16));
  }
}

// Four 3-byte samples as two 64-bit halves of two samples each: bytes 0-5 of a half hold its samples as
// they lie in memory, bytes 6-7 the two bytes that follow them. Reads two bytes past the four samples.
inline __m128i LoadPairs3(const UCHAR* p) {
  return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 6)));
}

// Writes the four samples of two halves, exactly 12 bytes. Nothing past them is written: a later load of
// the next samples must not partly overlap this store, or it waits for the store to retire.
inline void StorePairs3(UCHAR* p, __m128i v) {
  const __m128i packed =
      _mm_or_si128(_mm_and_si128(v, _mm_set_epi64x(0, 0x0000FFFFFFFFFFFFLL)),
                   _mm_and_si128(_mm_srli_si128(v, 2), _mm_set_epi64x(0xFFFFFFFFLL, -0x1000000000000LL)));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), packed);
  const int last = _mm_cvtsi128_si32(_mm_srli_si128(packed, 8));
  std::memcpy(p + 8, &last, 4);
}

// Four samples as 3-byte pairs at 24-bit precision (a wider source keeps its upper bytes); bytes 6-7 of
// each half carry nothing.
template <ULONG bytes>
inline __m128i PairsOf(const UCHAR* p) {
  if constexpr (bytes == 2) {
    // s0 | s1 << 16 per half, wanted s0 x 256 | s1 x 256 << 24.
    const __m128i x =
        _mm_unpacklo_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
    const __m128i first = _mm_slli_epi64(_mm_and_si128(x, _mm_set1_epi64x(0xFFFF)), 8);
    const __m128i second = _mm_slli_epi64(_mm_and_si128(x, _mm_set1_epi64x(0xFFFF0000LL)), 16);
    return _mm_or_si128(first, second);
  } else if constexpr (bytes == 3) {
    return LoadPairs3(p);
  } else {
    static_assert(bytes == 4);
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i first = _mm_and_si128(_mm_srli_epi64(x, 8), _mm_set1_epi64x(0x0000000000FFFFFFLL));
    const __m128i second = _mm_and_si128(_mm_srli_epi64(x, 16), _mm_set1_epi64x(0x0000FFFFFF000000LL));
    return _mm_or_si128(first, second);
  }
}

// Adds 3-byte pairs field by field, wrapping: the fields' top bits are kept out of the add so no carry
// crosses into the next field, then put back. Bytes 6-7 of each half are left to whatever they add up to.
// Sets `clipped` when some field overflowed.
inline __m128i AddPairs3(__m128i destination, __m128i source, bool& clipped) {
  const __m128i top = _mm_set1_epi64x((1LL << 47) | (1LL << 23));
  const __m128i low = _mm_add_epi64(_mm_andnot_si128(top, destination), _mm_andnot_si128(top, source));
  const __m128i sum = _mm_xor_si128(low, _mm_and_si128(_mm_xor_si128(destination, source), top));
  const __m128i overflow = _mm_and_si128(_mm_xor_si128(destination, sum), _mm_xor_si128(source, sum));
  // The top bit of bytes 2 and 5 of each half is a field's sign.
  clipped = (_mm_movemask_epi8(overflow) & 0x2424) != 0;
  return sum;
}

#endif  // ORVANE_SAMPLE_LANES_SSE2

}  // namespace sample_lanes
