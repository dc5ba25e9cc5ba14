// Runs of samples with a 3-byte side on processors with SSSE3: one byte shuffle per four samples.
#include "drivers/common/convert_ssse3.h"

#if defined(ORVANE_CONVERT_SSSE3)

#include <tmmintrin.h>

#include "drivers/common/sample_lanes.h"
#include "platform/km/interlocked.h"
#include "platform/km/processor_features.h"

#define SSSE3_TARGET __attribute__((target("ssse3")))
#define SSSE3_INLINE __attribute__((target("ssse3"), always_inline)) inline

namespace convert_ssse3 {

namespace {

using namespace sample_lanes;

LONG volatile gAllowed = 1;

// Shuffle masks: -1 writes a zero byte.
SSSE3_INLINE __m128i Mask(char b0, char b1, char b2, char b3, char b4, char b5, char b6, char b7, char b8,
                          char b9, char b10, char b11, char b12, char b13, char b14, char b15) {
  return _mm_setr_epi8(b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15);
}

// Four 3-byte samples into four left-justified 32-bit lanes, from bytes 0-11 or bytes 4-15 of a register.
SSSE3_INLINE __m128i SpreadLow(__m128i packed) {
  return _mm_shuffle_epi8(packed, Mask(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11));
}
SSSE3_INLINE __m128i SpreadHigh(__m128i packed) {
  return _mm_shuffle_epi8(packed, Mask(-1, 4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15));
}

SSSE3_INLINE __m128i Load(const UCHAR* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
SSSE3_INLINE void Store(UCHAR* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// 4N samples into N registers of left-justified lanes. 3-byte samples are loaded 16 bytes at a time without
// reading past the group: the last four come from the register that ends with them.
template <ULONG bytes, size_t N>
SSSE3_INLINE void LanesOf(const UCHAR* p, __m128i (&lanes)[N]) {
  if constexpr (bytes == 3) {
    for (size_t i = 0; i + 1 < N; ++i) lanes[i] = SpreadLow(Load(p + 12 * i));
    lanes[N - 1] = SpreadHigh(Load(p + 12 * (N - 1) - 4));
  } else {
    LoadLanesN<bytes>(p, lanes);
  }
}

// 4N left-justified lanes back into 4N 3-byte samples, 12N bytes: each 16-byte store joins the bytes of two
// neighbouring registers.
template <size_t N>
SSSE3_INLINE void StoreGathered(UCHAR* p, const __m128i (&lanes)[N]) {
  static_assert(N == 2 || N == 4);
  const __m128i first = _mm_or_si128(
      _mm_shuffle_epi8(lanes[0], Mask(1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, -1, -1, -1, -1)),
      _mm_shuffle_epi8(lanes[1], Mask(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 2, 3, 5)));
  Store(p, first);
  const __m128i secondLow =
      _mm_shuffle_epi8(lanes[1], Mask(6, 7, 9, 10, 11, 13, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1));
  if constexpr (N == 2) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 16), secondLow);
  } else {
    Store(p + 16, _mm_or_si128(secondLow, _mm_shuffle_epi8(lanes[2], Mask(-1, -1, -1, -1, -1, -1, -1, -1, 1,
                                                                          2, 3, 5, 6, 7, 9, 10))));
    Store(p + 32,
          _mm_or_si128(
              _mm_shuffle_epi8(lanes[2], Mask(11, 13, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1)),
              _mm_shuffle_epi8(lanes[3], Mask(-1, -1, -1, -1, 1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15))));
  }
}

// Each register's four samples in one shuffle and one 16-byte store, 12 bytes apart, so every store's last
// four bytes (zeros) are overwritten by the next. The last store reaches four bytes past the 48: the caller
// keeps this for groups that another group of the run follows.
SSSE3_INLINE void StoreOverlapping(UCHAR* p, const __m128i (&lanes)[4]) {
  const __m128i gather = Mask(1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, -1, -1, -1, -1);
  for (size_t i = 0; i < 4; ++i) Store(p + 12 * i, _mm_shuffle_epi8(lanes[i], gather));
}

// Mixing sixteen samples into 3 bytes. The clamp is rare and runs out of line from the source loaded again,
// with the sums passed in registers, so the loop keeps neither the source lanes nor the overflow lanes
// across the test: with the shuffle masks they would not fit in the sixteen registers and would spill to
// the stack on every group. The clamped group is stored there, exactly.
template <ULONG S>
__attribute__((target("ssse3"), noinline, cold)) void ClampAndStore(UCHAR* d, const UCHAR* s, __m128i sum0,
                                                                   __m128i sum1, __m128i sum2, __m128i sum3) {
  __m128i sums[4] = {sum0, sum1, sum2, sum3};
  __m128i lanes[4];
  LanesOf<S>(s, lanes);
  ClampWrappedSums(sums, lanes);
  StoreGathered(d, sums);
}

// Adds the source's lanes onto four registers of destination lanes; false when something clipped, and the
// group is then already stored.
template <ULONG S>
SSSE3_INLINE bool MixLanes(UCHAR* d, __m128i (&mixed)[4], const UCHAR* s) {
  __m128i lanes[4];
  LanesOf<S>(s, lanes);
  if (AddLanesWrapping(mixed, lanes)) [[unlikely]] {
    ClampAndStore<S>(d, s, mixed[0], mixed[1], mixed[2], mixed[3]);
    return false;
  }
  return true;
}

// The upper 16 bits of eight 3-byte samples as eight 16-bit lanes, from bytes 0-11 and bytes 12-23 (read
// as bytes 4-15 of a register at 8), so nothing past the 24 bytes is read.
SSSE3_INLINE __m128i UpperHalves3(const UCHAR* p) {
  return _mm_or_si128(
      _mm_shuffle_epi8(Load(p), Mask(1, 2, 4, 5, 7, 8, 10, 11, -1, -1, -1, -1, -1, -1, -1, -1)),
      _mm_shuffle_epi8(Load(p + 8), Mask(-1, -1, -1, -1, -1, -1, -1, -1, 5, 6, 8, 9, 11, 12, 14, 15)));
}

// 4N samples.
template <ULONG D, ULONG S, bool Mix, size_t N>
SSSE3_INLINE void Group(UCHAR* d, const UCHAR* s) {
  if constexpr (D == 2) {
    // Sixteen-bit destinations saturate natively in 16-bit lanes.
    static_assert(Mix && S == 3);
    __m128i* out = reinterpret_cast<__m128i*>(d);
    for (size_t i = 0; i < N / 2; ++i)
      _mm_storeu_si128(out + i, _mm_adds_epi16(_mm_loadu_si128(out + i), UpperHalves3(s + 24 * i)));
  } else if constexpr (D == 3) {
    if constexpr (Mix) {
      // A 4-byte source keeps its low byte here: the destination's low byte is 0, so it can neither carry
      // into the kept bytes nor tip the sum over a limit.
      __m128i mixed[N];
      LanesOf<3>(d, mixed);
      if constexpr (N == 4) {
        if (MixLanes<S>(d, mixed, s)) StoreGathered(d, mixed);
      } else {
        __m128i lanes[N];
        LanesOf<S>(s, lanes);
        SaturatingAddLanes(mixed, lanes);
        StoreGathered(d, mixed);
      }
    } else {
      __m128i lanes[N];
      LanesOf<S>(s, lanes);
      StoreGathered(d, lanes);
    }
  } else {
    static_assert(D == 4);
    __m128i lanes[N];
    LanesOf<S>(s, lanes);
    StoreLanes<Mix>(d, lanes);
  }
}

// Groups into a 3-byte destination with overlapping stores, while another group of the run follows to take
// the four bytes each group writes past itself. A mixer loads the next group's destination before it stores
// the current one, so those bytes are read before they are overwritten. The last group is stored exactly.
// Returns the next sample.
template <ULONG S, bool Mix>
SSSE3_INLINE size_t RunOverlapping(UCHAR* destination, const UCHAR* source, size_t count) {
  size_t i = 0;
  if (count < 32) return i;
  __m128i next[4];
  if constexpr (Mix) LanesOf<3>(destination, next);
  for (; i + 32 <= count; i += 16) {
    if constexpr (Mix) {
      const bool clean = MixLanes<S>(destination + i * 3, next, source + i * S);
      __m128i mixed[4] = {next[0], next[1], next[2], next[3]};
      LanesOf<3>(destination + (i + 16) * 3, next);
      if (clean) StoreOverlapping(destination + i * 3, mixed);
    } else {
      __m128i lanes[4];
      LanesOf<S>(source + i * S, lanes);
      StoreOverlapping(destination + i * 3, lanes);
    }
  }
  if constexpr (Mix) {
    if (MixLanes<S>(destination + i * 3, next, source + i * S)) StoreGathered(destination + i * 3, next);
  } else {
    __m128i lanes[4];
    LanesOf<S>(source + i * S, lanes);
    StoreGathered(destination + i * 3, lanes);
  }
  return i + 16;
}

// The loop proper: the first declaration carries the target, so the shuffles inline into it. Run itself is
// plain code, as its callers are.
template <ULONG D, ULONG S, bool Mix>
SSSE3_TARGET void RunWithShuffles(UCHAR* destination, const UCHAR* source, size_t count) {
  static_assert(D == 3 || S == 3);
  size_t i = 0;
  if constexpr (D == 3) i = RunOverlapping<S, Mix>(destination, source, count);
  if constexpr (D == 2)
    for (; i + 32 <= count; i += 32) Group<D, S, Mix, 8>(destination + i * D, source + i * S);
  for (; i + 16 <= count; i += 16) Group<D, S, Mix, 4>(destination + i * D, source + i * S);
  if (i + 8 <= count) {
    Group<D, S, Mix, 2>(destination + i * D, source + i * S);
    i += 8;
  }
  for (; i < count; ++i) ProcessSample<D, S, Mix>(destination + i * D, source + i * S);
}

}  // namespace

bool Enabled() {
  return ReadNoFence(&gAllowed) != 0 && ExIsProcessorFeaturePresent(PF_SSSE3_INSTRUCTIONS_AVAILABLE);
}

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
