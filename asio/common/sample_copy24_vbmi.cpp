// The AVX-512 VBMI kernels of the 3-byte copies. Eight channels by sixteen frames go as four quarters of
// four channels by eight frames: a dword pick puts one frame's four samples in each 16-byte lane of two
// registers, and one two-register byte pick turns them into two channels' eight samples each (and back).
// Both picks run on one execution port (the byte pick two cycles); the dword picks take the rows from
// and to pairs of whole 24-byte rows, which plain loads and stores move, where lane inserts and extracts
// of single rows cost that port more. Frames of two channels need one pick per channel for sixteen
// frames. Every pick table below is written as "output byte p takes input byte i" of the two registers,
// i >= 64 naming the second.
#include "asio/common/sample_copy24_vbmi.h"

#if defined(ORVANE_VBMI_KERNELS)

// GCC 12's AVX-512 casts and extracts start from an "undefined" register that its own flow analysis then
// reports as used uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#include "platform/win32/processor_features.h"

namespace copy24_vbmi {

namespace {

using Byte = std::uint8_t;

struct alignas(64) Picks {
  Byte from[64];
};

// Output bytes p < `used` take pick(p); the rest take byte 0 and are masked off when stored.
template <typename Pick>
constexpr Picks makePicks(int used, Pick pick) {
  Picks t{};
  for (int p = 0; p < used; ++p) t.from[p] = static_cast<Byte>(pick(p));
  return t;
}

// A sample's byte b of frame (row) j and channel k sits at 3k + b within its row. Eight channels by
// sixteen rows go as eight registers of four rows by four channels, one row a 16-byte lane (bytes 0-11),
// which dword picks make from registers of two whole rows (at bytes 0 and 32) and back; a byte pick turns
// two of them (eight rows) into two channels' eight samples at bytes 0 and 32, which two stores place,
// and back.

// Channels 2k and 2k + 1 of the quad.
constexpr Picks lanesToPair(int k) {
  return makePicks(56, [k](int p) {
    const int r = p % 32, j = r / 3;
    if (r >= 24) return 0;
    return 64 * (j / 4) + 16 * (j % 4) + 3 * (2 * k + p / 32) + r % 3;
  });
}
// Rows 4t..4t+3 of a quad from its channels 0-1 and 2-3 (eight rows each).
constexpr Picks pairsToLanes(int t) {
  return makePicks(64, [t](int p) {
    const int r = p % 16, k = r / 3;
    if (r >= 12) return 0;
    return 64 * (k / 2) + 32 * (k % 2) + 3 * (4 * t + p / 16) + r % 3;
  });
}

// Frames of two channels: 96 bytes (sixteen frames) give channel c's sixteen samples, and back: output
// bytes 64w.. of the frames from the two channels' 48.
constexpr Picks framesToChannel(int c) {
  return makePicks(48, [c](int p) { return 6 * (p / 3) + 3 * c + p % 3; });
}
constexpr Picks channelsToFrames(int w) {
  return makePicks(w == 0 ? 64 : 32, [w](int p) {
    const int o = 64 * w + p, r = o % 6;
    return 64 * (r / 3) + 3 * (o / 6) + r % 3;
  });
}

constexpr Picks kLanesToPair[2] = {lanesToPair(0), lanesToPair(1)};
constexpr Picks kPairsToLanes[2] = {pairsToLanes(0), pairsToLanes(1)};
constexpr Picks kFramesToChannel[2] = {framesToChannel(0), framesToChannel(1)};
constexpr Picks kChannelsToFrames[2] = {channelsToFrames(0), channelsToFrames(1)};

constexpr __mmask32 kEight = 0xFFFFFF;  // eight samples

#define VBMI __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi")))
#define VBMI_INLINE VBMI __attribute__((always_inline)) inline

VBMI_INLINE __m512i picks(const Picks& t) { return _mm512_load_si512(t.from); }
VBMI_INLINE __m512i pick(__m512i a, __m512i table, __m512i b) {
  return _mm512_permutex2var_epi8(a, table, b);
}

// Eight samples at p and eight at q, at bytes 0 and 32, and back.
// `Exact` reads only the samples; otherwise 32 bytes from each, the caller having checked that they lie
// within the buffers (the second then goes straight from memory into the upper half).
template <bool Exact>
VBMI_INLINE __m512i loadEights(const Byte* p, const Byte* q) {
  if constexpr (Exact)
    return _mm512_inserti64x4(_mm512_zextsi256_si512(_mm256_maskz_loadu_epi8(kEight, p)),
                              _mm256_maskz_loadu_epi8(kEight, q), 1);
  return _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q)), 1);
}
// The 24 bytes at byte 32 of v to q. The extract's store form with a mask moves them without the
// shuffle port, which its register form (all the compilers emit for the intrinsics) takes.
VBMI_INLINE void storeUpper24(Byte* q, __m512i v) {
  const __mmask8 threeQwords = 0x7;
  __asm__ volatile("vextracti64x4 $1, %1, %0%{%2%}"
                   : "=m"(*reinterpret_cast<Byte(*)[24]>(q))
                   : "v"(v), "Yk"(threeQwords));
}
VBMI_INLINE void storeEights(Byte* p, Byte* q, __m512i v) {
  _mm256_mask_storeu_epi8(p, kEight, _mm512_castsi512_si256(v));
  storeUpper24(q, v);
}

// Sixteen samples (48 bytes) at p, and back.
VBMI_INLINE __m512i loadSixteen(const Byte* p) {
  return _mm512_inserti32x4(_mm512_zextsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))),
                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), 2);
}
VBMI_INLINE void storeSixteen(Byte* p, __m512i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm512_castsi512_si256(v));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 32), _mm512_extracti32x4_epi32(v, 2));
}

// Rows r and r + stride, eight samples each, at bytes 0 and 32. `Exact` reads only the samples; otherwise
// 32 bytes a row, the caller having checked that they lie within the buffer.
template <bool Exact>
VBMI_INLINE __m256i rowEight(const Byte* p) {
  if constexpr (Exact) return _mm256_maskz_loadu_epi8(kEight, p);
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
template <bool Exact>
VBMI_INLINE __m512i rowPair(const Byte* r, std::size_t stride) {
  return _mm512_inserti64x4(_mm512_castsi256_si512(rowEight<Exact>(r)), rowEight<Exact>(r + stride), 1);
}

// Four rows of a quad (channels 4g..4g+3) into the four lanes, from two row pairs: a dword pick, the
// quad's 12 bytes being whole dwords of each row.
struct alignas(64) DwordPicks {
  std::uint32_t from[16];
};
constexpr DwordPicks pairsToQuadLanes(int g) {
  DwordPicks t{};
  for (int j = 0; j < 4; ++j)
    for (int m = 0; m < 4; ++m)
      t.from[4 * j + m] = static_cast<std::uint32_t>(16 * (j / 2) + 8 * (j % 2) + 3 * g + (m < 3 ? m : 0));
  return t;
}
constexpr DwordPicks kQuadLanes[2] = {pairsToQuadLanes(0), pairsToQuadLanes(1)};
// And back: rows 2u and 2u + 1 of the lanes of quads 0 and 1 into a row pair.
constexpr DwordPicks lanesToRows(int u) {
  DwordPicks t{};
  for (int v = 0; v < 2; ++v)
    for (int m = 0; m < 8; ++m)
      t.from[8 * v + m] = static_cast<std::uint32_t>(m < 6 ? 16 * (m / 3) + 4 * (2 * u + v) + m % 3 : 0);
  return t;
}
constexpr DwordPicks kLanesToRows[2] = {lanesToRows(0), lanesToRows(1)};

// Steps of eight channels, frames [f, to) as far as whole steps go.
template <bool Exact>
VBMI_INLINE std::uint32_t readEightSteps(const Byte* rows, std::size_t stride, Byte* const (&h)[8],
                                         const __m512i (&pairs)[2], const __m512i (&quads)[2],
                                         std::uint32_t f, std::uint32_t to) {
  // Where the frames hold more channels than the run, the other runs' host buffers take the first cache
  // level too: the next step's host lines are asked for ahead (for writing) while this step's picks run.
  const bool ahead = stride > 24;
  for (; f + kStep <= to; f += kStep) {
    const Byte* row = rows + f * stride;
    if (ahead && f + 2 * kStep <= to)
      for (int c = 0; c < 8; ++c)
        _mm_prefetch(reinterpret_cast<const char*>(h[c] + (std::size_t{f} + kStep) * 3 + 47), _MM_HINT_ET0);
    for (int s = 0; s < 2; ++s) {
      const std::size_t at = (std::size_t{f} + 8 * s) * 3;
      const Byte* r = row + 8 * s * stride;
      const __m512i p01 = rowPair<Exact>(r, stride), p23 = rowPair<Exact>(r + 2 * stride, stride);
      const __m512i p45 = rowPair<Exact>(r + 4 * stride, stride),
                    p67 = rowPair<Exact>(r + 6 * stride, stride);
      for (int g = 0; g < 2; ++g) {
        const __m512i early = _mm512_permutex2var_epi32(p01, quads[g], p23),
                      late = _mm512_permutex2var_epi32(p45, quads[g], p67);
        for (int k = 0; k < 2; ++k)
          storeEights(h[4 * g + 2 * k] + at, h[4 * g + 2 * k + 1] + at, pick(early, pairs[k], late));
      }
    }
  }
  return f;
}

}  // namespace

bool present() { return IsProcessorFeaturePresent(PF_AVX512_VBMI_INSTRUCTIONS_AVAILABLE); }

VBMI std::uint32_t readEight(const Byte* rows, std::size_t stride, Byte* const* host, std::uint32_t f,
                             std::uint32_t to, std::uint32_t wideTo) {
  const __m512i pairs[2] = {picks(kLanesToPair[0]), picks(kLanesToPair[1])};
  const __m512i quads[2] = {_mm512_load_si512(kQuadLanes[0].from), _mm512_load_si512(kQuadLanes[1].from)};
  Byte* const h[8] = {host[0], host[1], host[2], host[3], host[4], host[5], host[6], host[7]};
  f = readEightSteps<false>(rows, stride, h, pairs, quads, f, to < wideTo ? to : wideTo);
  return readEightSteps<true>(rows, stride, h, pairs, quads, f, to);
}

// Steps of eight channels, frames [f, to) as far as whole steps go.
template <bool Exact>
VBMI_INLINE std::uint32_t writeEightSteps(const Byte* const (&h)[8], std::size_t stride, Byte* rows,
                                          const __m512i (&lanes)[2], const __m512i (&rowPairs)[2],
                                          std::uint32_t f, std::uint32_t to) {
  for (; f + kStep <= to; f += kStep) {
    Byte* row = rows + f * stride;
    for (int s = 0; s < 2; ++s) {
      const std::size_t at = (std::size_t{f} + 8 * s) * 3;
      __m512i quad[2][2];  // [g][t]: rows 4t..4t+3 of channels 4g..4g+3
      for (int g = 0; g < 2; ++g) {
        const __m512i first = loadEights<Exact>(h[4 * g] + at, h[4 * g + 1] + at);
        const __m512i second = loadEights<Exact>(h[4 * g + 2] + at, h[4 * g + 3] + at);
        for (int t = 0; t < 2; ++t) quad[g][t] = pick(first, lanes[t], second);
      }
      for (int t = 0; t < 2; ++t)
        for (int u = 0; u < 2; ++u) {
          Byte* r = row + (8 * s + 4 * t + 2 * u) * stride;
          const __m512i pair = _mm512_permutex2var_epi32(quad[0][t], rowPairs[u], quad[1][t]);
          storeEights(r, r + stride, pair);
        }
    }
  }
  return f;
}

VBMI std::uint32_t writeEight(const Byte* const* host, std::size_t stride, Byte* rows, std::uint32_t f,
                              std::uint32_t to) {
  const __m512i lanes[2] = {picks(kPairsToLanes[0]), picks(kPairsToLanes[1])};
  const __m512i rowPairs[2] = {_mm512_load_si512(kLanesToRows[0].from),
                               _mm512_load_si512(kLanesToRows[1].from)};
  const Byte* const h[8] = {host[0], host[1], host[2], host[3], host[4], host[5], host[6], host[7]};
  // The last loads of a step start eight frames in and read 32 bytes: within the buffers while three
  // frames follow the step (frames up to `to` lie within them).
  const std::uint32_t wideTo = to >= kStep + 3 ? to - 3 : 0;
  f = writeEightSteps<false>(h, stride, rows, lanes, rowPairs, f, wideTo);
  return writeEightSteps<true>(h, stride, rows, lanes, rowPairs, f, to);
}

VBMI std::uint32_t readPair(const Byte* frames, Byte* first, Byte* second, std::uint32_t f,
                            std::uint32_t to) {
  const __m512i toFirst = picks(kFramesToChannel[0]), toSecond = picks(kFramesToChannel[1]);
  // While six frames follow the step, its 64-byte stores spill only into samples the next step writes.
  for (; f + kStep + 6 <= to; f += kStep) {
    const Byte* at = frames + std::size_t{f} * 6;
    const __m512i a = _mm512_loadu_si512(at);
    const __m512i b = _mm512_zextsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 64)));
    _mm512_storeu_si512(first + std::size_t{f} * 3, pick(a, toFirst, b));
    _mm512_storeu_si512(second + std::size_t{f} * 3, pick(a, toSecond, b));
  }
  for (; f + kStep <= to; f += kStep) {
    const Byte* at = frames + std::size_t{f} * 6;
    const __m512i a = _mm512_loadu_si512(at);
    const __m512i b = _mm512_zextsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 64)));
    storeSixteen(first + std::size_t{f} * 3, pick(a, toFirst, b));
    storeSixteen(second + std::size_t{f} * 3, pick(a, toSecond, b));
  }
  return f;
}

VBMI std::uint32_t writePair(const Byte* first, const Byte* second, Byte* frames, std::uint32_t f,
                             std::uint32_t to) {
  const __m512i front = picks(kChannelsToFrames[0]), back = picks(kChannelsToFrames[1]);
  for (; f + kStep <= to; f += kStep) {
    // While six frames follow the step, 64 bytes from its first sample lie within the buffers.
    const bool wide = f + kStep + 6 <= to;
    const Byte* p = first + std::size_t{f} * 3;
    const Byte* q = second + std::size_t{f} * 3;
    const __m512i a = wide ? _mm512_loadu_si512(p) : loadSixteen(p);
    const __m512i b = wide ? _mm512_loadu_si512(q) : loadSixteen(q);
    Byte* at = frames + std::size_t{f} * 6;
    _mm512_storeu_si512(at, pick(a, front, b));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(at + 64), _mm512_castsi512_si256(pick(a, back, b)));
  }
  return f;
}

}  // namespace copy24_vbmi

#endif  // ORVANE_VBMI_KERNELS
