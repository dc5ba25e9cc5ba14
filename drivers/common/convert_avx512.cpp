// Mixing runs into 3- and 4-byte samples with AVX-512 VBMI: sixteen samples a register of left-justified
// 32-bit lanes, four registers a turn. Into 3 bytes, the byte picks run on one execution port and the
// rest of the vector work on it and one other, so the count of vector operations per sixteen samples
// sets the pace: three picks, an add and the overflow test's share make six. The saturating dot products
// (VNNI) add and saturate in the same operations: five for 2-byte sources, whose widening a load does.
#include "drivers/common/convert_avx512.h"

#if defined(ORVANE_CONVERT_AVX512)

// GCC 12's AVX-512 intrinsics start from an "undefined" register that its own flow analysis then reports
// as used uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#include "platform/km/interlocked.h"
#include "platform/km/processor_features.h"
#include "platform/km/xstate.h"

#define VBMI_INLINE __attribute__((target("avx512f,avx512bw,avx512dq,avx512vbmi"), always_inline)) inline

namespace convert_avx512 {

namespace {

LONG volatile gAllowed = 1;
LONG volatile gDotProducts = 1;

// Picks that put sample i's bytes at the top of lane i (byte 0 of a lane, or its two low bytes, zero),
// and that take the top three bytes of each lane back into sixteen 3-byte samples.
struct alignas(64) Picks {
  char from[64];
};

template <ULONG S>
constexpr Picks Widen() {
  Picks t{};
  for (int lane = 0; lane < 16; ++lane)
    for (int b = 0; b < 4; ++b) {
      const int kept = 4 - static_cast<int>(S);  // low bytes of the lane left zero
      t.from[4 * lane + b] = static_cast<char>(b < kept ? 0 : static_cast<int>(S) * lane + b - kept);
    }
  return t;
}

constexpr Picks Narrow() {
  Picks t{};
  for (int p = 0; p < 48; ++p) t.from[p] = static_cast<char>(4 * (p / 3) + 1 + p % 3);
  return t;
}

// 3-byte samples 2j into lane j and 2j + 1 into lane 8 + j, left-justified, and back: the order of a
// register holding sixteen 2-byte samples in each half, where lane j and lane 8 + j hold samples 2j and
// 2j + 1 as their low and high word.
constexpr Picks WidenSplit() {
  Picks t{};
  for (int lane = 0; lane < 16; ++lane) {
    const int sample = lane < 8 ? 2 * lane : 2 * (lane - 8) + 1;
    for (int b = 1; b < 4; ++b) t.from[4 * lane + b] = static_cast<char>(3 * sample + b - 1);
  }
  return t;
}
constexpr Picks NarrowSplit() {
  Picks t{};
  for (int p = 0; p < 48; ++p) {
    const int sample = p / 3, lane = sample % 2 == 0 ? sample / 2 : 8 + sample / 2;
    t.from[p] = static_cast<char>(4 * lane + 1 + p % 3);
  }
  return t;
}

constexpr Picks kWiden2 = Widen<2>();
constexpr Picks kWiden3 = Widen<3>();
constexpr Picks kNarrow = Narrow();
constexpr Picks kWidenSplit = WidenSplit();
constexpr Picks kNarrowSplit = NarrowSplit();

// The lane bytes filled from the samples; the low ones stay zero.
template <ULONG S>
constexpr __mmask64 kFilled = S == 2 ? 0xCCCCCCCCCCCCCCCCull : 0xEEEEEEEEEEEEEEEEull;

VBMI_INLINE __m512i Load(const Picks& t) { return _mm512_load_si512(t.from); }

// Sixteen samples of `bytes` bytes at p as left-justified lanes. 2-byte samples are loaded exactly; of
// 3-byte ones `Exact` reads just their bytes, otherwise 64 bytes from p (a plain load: a masked one costs
// an ALU operation as well).
template <ULONG bytes, bool Exact>
VBMI_INLINE __m512i Lanes(const UCHAR* p, __m512i widen) {
  if constexpr (bytes == 4) {
    return _mm512_loadu_si512(p);
  } else {
    __m512i packed;
    if constexpr (bytes == 2)
      packed = _mm512_zextsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    else if constexpr (Exact)
      packed = _mm512_maskz_loadu_epi8((__mmask64{1} << 48) - 1, p);
    else
      packed = _mm512_loadu_si512(p);
    return _mm512_maskz_permutexvar_epi8(kFilled<bytes>, widen, packed);
  }
}

// Sixteen lanes into D-byte samples at d. `Spill`: a 3-byte group is stored 64 bytes wide, its last 16
// bytes landing on the next group of the run, which is loaded by then and stored after; otherwise exactly.
// A masked store is no help: a later load that overlaps its full span waits for it to retire.
template <ULONG D, bool Spill>
VBMI_INLINE void Store(UCHAR* d, __m512i lanes, __m512i narrow) {
  if constexpr (D == 4) {
    _mm512_storeu_si512(d, lanes);
  } else {
    const __m512i packed = _mm512_permutexvar_epi8(narrow, lanes);
    if constexpr (Spill) {
      _mm512_storeu_si512(d, packed);
    } else {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), _mm512_castsi512_si256(packed));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 32), _mm512_extracti32x4_epi32(packed, 2));
    }
  }
}

// Lanes where a + b overflowed into `sum` (a and b agree in sign and the sum does not) are negative here.
VBMI_INLINE __m512i Overflow(__m512i a, __m512i b, __m512i sum) {
  return _mm512_ternarylogic_epi32(a, b, sum, 0x42);  // (a ^ sum) & (b ^ sum)
}

// `sum` with the lanes that overflowed replaced by the limit on b's side (0x7FFFFFFF for a positive b,
// 0x80000000 for a negative one). Overflow is rare: the callers test for it first.
VBMI_INLINE __m512i Clamped(__m512i a, __m512i b, __m512i sum) {
  const __m512i limit = _mm512_xor_si512(_mm512_srai_epi32(b, 31), _mm512_set1_epi32(0x7FFFFFFF));
  return _mm512_mask_blend_epi32(_mm512_movepi32_mask(Overflow(a, b, sum)), sum, limit);
}

VBMI_INLINE __m512i SaturatingAdd(__m512i a, __m512i b) {
  const __m512i sum = _mm512_add_epi32(a, b);
  if (_mm512_movepi32_mask(Overflow(a, b, sum)) == 0) [[likely]]
    return sum;
  return Clamped(a, b, sum);
}

template <ULONG D, ULONG S>
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vbmi"))) size_t MixGroups(UCHAR* destination,
                                                                                 const UCHAR* source,
                                                                                 size_t count) {
  if (count < 16) return 0;
  const __m512i widenD = D == 3 ? Load(kWiden3) : _mm512_setzero_si512();
  const __m512i widenS = S == 2 ? Load(kWiden2) : S == 3 ? Load(kWiden3) : _mm512_setzero_si512();
  const __m512i narrow = Load(kNarrow);
  // A 4-byte source mixed into 3 bytes is first cut to the destination's precision.
  const __m512i kept = _mm512_set1_epi32(static_cast<int>(0xFFFFFF00u));
  // The next group's destination is loaded before this one's is stored. Loads go 64 bytes wide while 22
  // samples of the run lie ahead of them.
  __m512i next = Lanes<D, true>(destination, widenD);
  size_t i = 0;
  // Four groups a turn with one overflow test, while a fifth follows with room for its wide loads.
  constexpr size_t kTurn = 4;
  for (; i + 16 * kTurn + 22 <= count; i += 16 * kTurn) {
    __m512i a[kTurn], b[kTurn], sum[kTurn];
    a[0] = next;
    for (size_t g = 1; g < kTurn; ++g) a[g] = Lanes<D, false>(destination + (i + 16 * g) * D, widenD);
    next = Lanes<D, false>(destination + (i + 16 * kTurn) * D, widenD);
    __m512i over = _mm512_setzero_si512();
    for (size_t g = 0; g < kTurn; ++g) {
      b[g] = Lanes<S, false>(source + (i + 16 * g) * S, widenS);
      if constexpr (D == 3 && S == 4) b[g] = _mm512_and_si512(b[g], kept);
      sum[g] = _mm512_add_epi32(a[g], b[g]);
      over = _mm512_or_si512(over, Overflow(a[g], b[g], sum[g]));
    }
    if (_mm512_movepi32_mask(over) != 0) [[unlikely]]
      for (size_t g = 0; g < kTurn; ++g) sum[g] = Clamped(a[g], b[g], sum[g]);
    for (size_t g = 0; g < kTurn; ++g) Store<D, true>(destination + (i + 16 * g) * D, sum[g], narrow);
  }
  for (;; i += 16) {
    const __m512i a = next;
    const bool roomy = i + 16 + 22 <= count;
    const UCHAR* s = source + i * S;
    __m512i b = i + 22 <= count ? Lanes<S, false>(s, widenS) : Lanes<S, true>(s, widenS);
    if constexpr (D == 3 && S == 4) b = _mm512_and_si512(b, kept);
    if (i + 32 > count) {
      Store<D, false>(destination + i * D, SaturatingAdd(a, b), narrow);
      return i + 16;
    }
    UCHAR* d = destination + (i + 16) * D;
    next = roomy ? Lanes<D, false>(d, widenD) : Lanes<D, true>(d, widenD);
    Store<D, true>(destination + i * D, SaturatingAdd(a, b), narrow);
  }
}

#define VNNI_TARGET __attribute__((target("avx512f,avx512bw,avx512dq,avx512vbmi,avx512vnni")))

// Word pairs of the low half's lanes (low0, high0) and of the high half's (low1, high1).
VNNI_TARGET inline __m512i WordPairs(int low0, int high0, int low1, int high1) {
  const auto pair = [](int low, int high) {
    return static_cast<int>((static_cast<unsigned>(high) << 16) | (static_cast<unsigned>(low) & 0xFFFFu));
  };
  return _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_set1_epi32(pair(low0, high0))),
                            _mm256_set1_epi32(pair(low1, high1)), 1);
}

// Sources of 2 and 3 bytes are added with the saturating word dot product (VNNI), which leaves out the
// overflow test and, for 2-byte sources, the widening pick. A lane takes the source sample as words
// (low, high) and adds low * f + high * g three times over, the factors chosen so that the three steps
// add the sample's left-justified value and each has its sign (so their saturations are the one sum's):
// - 2 bytes: sixteen samples loaded into both halves of a register, lane j and lane 8 + j holding
//   samples 2j and 2j + 1 as their low and high word: s * 32767, s * 32767, s * 2 on the word of the lane's
//   sample (the destination is widened in that order);
// - 3 bytes: widened by a pick into (low byte, 0, upper 16 bits) words:
//   low * 128 + high * 32767 twice, then high * 2.
template <ULONG S>
struct WordSource;

template <>
struct WordSource<2> {
  static constexpr const Picks& kWidenDestination = kWidenSplit;
  static constexpr const Picks& kNarrowDestination = kNarrowSplit;
  VNNI_TARGET WordSource() : big(WordPairs(32767, 0, 0, 32767)), small(WordPairs(2, 0, 0, 2)) {}
  const __m512i big, small;
  template <bool Exact>
  VNNI_TARGET __m512i Words(const UCHAR* p) const {
    return _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  }
};

// 3-byte samples into (low byte, 0, upper two bytes): the low and high word of the dot products.
constexpr Picks WidenWords() {
  Picks t{};
  for (int lane = 0; lane < 16; ++lane) {
    t.from[4 * lane] = static_cast<char>(3 * lane);
    t.from[4 * lane + 2] = static_cast<char>(3 * lane + 1);
    t.from[4 * lane + 3] = static_cast<char>(3 * lane + 2);
  }
  return t;
}
constexpr Picks kWidenWords = WidenWords();

template <>
struct WordSource<3> {
  static constexpr const Picks& kWidenDestination = kWiden3;
  static constexpr const Picks& kNarrowDestination = kNarrow;
  VNNI_TARGET WordSource()
      : big(WordPairs(128, 32767, 128, 32767)), small(WordPairs(0, 2, 0, 2)), widen(Load(kWidenWords)) {}
  const __m512i big, small, widen;
  template <bool Exact>
  VNNI_TARGET __m512i Words(const UCHAR* p) const {
    const __m512i packed =
        Exact ? _mm512_maskz_loadu_epi8((__mmask64{1} << 48) - 1, p) : _mm512_loadu_si512(p);
    return _mm512_maskz_permutexvar_epi8(0xDDDDDDDDDDDDDDDDull, widen, packed);
  }
};

template <ULONG S, bool Exact>
VNNI_TARGET inline __m512i AddWords(__m512i lanes, const UCHAR* p, const WordSource<S>& source) {
  const __m512i w = source.template Words<Exact>(p);
  return _mm512_dpwssds_epi32(_mm512_dpwssds_epi32(_mm512_dpwssds_epi32(lanes, w, source.big), w, source.big),
                              w, source.small);
}

VNNI_TARGET inline __m512i Lanes3(__m512i packed, __m512i widen) {
  return _mm512_maskz_permutexvar_epi8(kFilled<3>, widen, packed);
}

template <ULONG S>
VNNI_TARGET size_t MixWordsInto3(UCHAR* destination, const UCHAR* source, size_t count) {
  if (count < 16) return 0;
  const WordSource<S> words;
  const __m512i widen = Load(WordSource<S>::kWidenDestination),
                narrow = Load(WordSource<S>::kNarrowDestination);
  constexpr __mmask64 kExact = (__mmask64{1} << 48) - 1;
  __m512i next = Lanes3(_mm512_maskz_loadu_epi8(kExact, destination), widen);
  size_t i = 0;
  constexpr size_t kTurn = 4;
  for (; i + 16 * kTurn + 22 <= count; i += 16 * kTurn) {
    __m512i a[kTurn];
    a[0] = next;
    for (size_t g = 1; g < kTurn; ++g)
      a[g] = Lanes3(_mm512_loadu_si512(destination + (i + 16 * g) * 3), widen);
    next = Lanes3(_mm512_loadu_si512(destination + (i + 16 * kTurn) * 3), widen);
    for (size_t g = 0; g < kTurn; ++g)
      Store<3, true>(destination + (i + 16 * g) * 3,
                     AddWords<S, false>(a[g], source + (i + 16 * g) * S, words), narrow);
  }
  for (;; i += 16) {
    const UCHAR* s = source + i * S;
    const __m512i sum =
        i + 22 <= count ? AddWords<S, false>(next, s, words) : AddWords<S, true>(next, s, words);
    if (i + 32 > count) {
      Store<3, false>(destination + i * 3, sum, narrow);
      return i + 16;
    }
    const UCHAR* d = destination + (i + 16) * 3;
    next = Lanes3(i + 16 + 22 <= count ? _mm512_loadu_si512(d) : _mm512_maskz_loadu_epi8(kExact, d), widen);
    Store<3, true>(destination + i * 3, sum, narrow);
  }
}

}  // namespace

bool Enabled() {
  return ReadNoFence(&gAllowed) != 0 && ExIsProcessorFeaturePresent(PF_AVX512_VBMI_INSTRUCTIONS_AVAILABLE);
}

bool Allow(bool allowed) { return InterlockedExchange(&gAllowed, allowed ? 1 : 0) != 0; }

bool DotProductsEnabled() {
  return Enabled() && ReadNoFence(&gDotProducts) != 0 &&
         ExIsProcessorFeaturePresent(PF_AVX512_VNNI_INSTRUCTIONS_AVAILABLE);
}

bool AllowDotProducts(bool allowed) { return InterlockedExchange(&gDotProducts, allowed ? 1 : 0) != 0; }

template <ULONG D, ULONG S>
size_t Mix(UCHAR* destination, const UCHAR* source, size_t count) {
  XSTATE_SAVE state;
  if (!NT_SUCCESS(KeSaveExtendedProcessorState(XSTATE_MASK_AVX | XSTATE_MASK_AVX512, &state))) return 0;
  size_t mixed;
  if constexpr (D == 3 && S <= 3)
    mixed = DotProductsEnabled() ? MixWordsInto3<S>(destination, source, count)
                                 : MixGroups<D, S>(destination, source, count);
  else
    mixed = MixGroups<D, S>(destination, source, count);
  KeRestoreExtendedProcessorState(&state);
  return mixed;
}

template size_t Mix<3, 2>(UCHAR*, const UCHAR*, size_t);
template size_t Mix<3, 3>(UCHAR*, const UCHAR*, size_t);
template size_t Mix<3, 4>(UCHAR*, const UCHAR*, size_t);
template size_t Mix<4, 2>(UCHAR*, const UCHAR*, size_t);
template size_t Mix<4, 3>(UCHAR*, const UCHAR*, size_t);
template size_t Mix<4, 4>(UCHAR*, const UCHAR*, size_t);

}  // namespace convert_avx512

#endif  // ORVANE_CONVERT_AVX512
