#include "asio/common/slot_copy.h"

#include <cstddef>
#include <cstring>

#include "platform/win32/processor_features.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// 256-bit registers where the processor has them, chosen at run time: the build assumes none.
#if defined(__SSE2__) && defined(__GNUC__) && defined(__x86_64__)
#define ORVANE_SLOT_COPY_AVX2 1
#include <immintrin.h>
#endif

namespace {

bool gWideVectorsAllowed = true;

// Frames per block: about 4 KiB of device frames (32 frames of 32 words), which the first cache level
// holds while every channel takes its words from them; at least 32 and a multiple of 8, so vector steps
// of 4 or 8 frames never straddle two blocks.
template <typename Word>
std::uint32_t blockFrames(std::uint32_t slotsPerFrame) {
  const std::uint32_t frameBytes = slotsPerFrame * static_cast<std::uint32_t>(sizeof(Word));
  std::uint32_t frames = frameBytes == 0 ? 256 : 4096 / frameBytes;
  if (frames < 32) frames = 32;
  if (frames > 256) frames = 256;
  return frames & ~7u;
}

// The channels i.. whose slots follow one another, as many as the largest power of two up to kMaxRun:
// the transposes take runs of those sizes.
template <std::uint32_t kMaxRun, typename Channel>
std::uint32_t runAt(const Channel* channels, std::uint32_t count, std::uint32_t i) {
  std::uint32_t n = 1;
  while (n < kMaxRun && i + n < count && channels[i + n].slot == channels[i].slot + n) ++n;
  std::uint32_t run = 1;
  while (run * 2 <= n) run *= 2;
  return run;
}

// Calls copy(run, n, from, to) for every run of channels, a block of frames at a time. A vector holds
// 16 bytes, so runs go up to as many channels as it holds words.
template <typename Word, typename Channel, typename Copy>
void forEachRun(const Channel* channels, std::uint32_t count, std::uint32_t frames,
                std::uint32_t slotsPerFrame, Copy copy) {
  const std::uint32_t block = blockFrames<Word>(slotsPerFrame);
  for (std::uint32_t from = 0; from < frames; from += block) {
    const std::uint32_t to = frames - from < block ? frames : from + block;
    for (std::uint32_t i = 0; i < count;) {
      const std::uint32_t n = runAt<16 / sizeof(Word)>(channels, count, i);
      copy(channels + i, n, from, to);
      i += n;
    }
  }
}

// What the vectors leave: frames [f, to) of the run, one word at a time.
template <typename Word>
void readTail(const Word* device, std::size_t stride, const SlotReaderOf<Word>* run, std::uint32_t n,
              std::uint32_t f, std::uint32_t to) {
  for (std::uint32_t c = 0; c < n; ++c)
    for (std::uint32_t g = f; g < to; ++g) run[c].host[g] = device[g * stride + run[c].slot];
}
template <typename Word>
void writeTail(const SlotWriterOf<Word>* run, std::uint32_t n, std::size_t stride, Word* device,
               std::uint32_t f, std::uint32_t to) {
  for (std::uint32_t c = 0; c < n; ++c)
    for (std::uint32_t g = f; g < to; ++g) device[g * stride + run[c].slot] = run[c].host[g];
}

#if defined(__SSE2__)
template <typename Word>
__m128i load(const Word* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
template <typename Word>
__m128i load2(const Word* p) {
  return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}
template <typename Word>
void store(Word* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}
template <typename Word>
void store2(Word* p, __m128i v) {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
}
inline __m128i high(__m128i v) { return _mm_unpackhi_epi64(v, v); }
// Four bytes at p (a pair of 16-bit words) in the low lane, and back.
inline __m128i load4(const void* p) {
  std::int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}
inline void store4(void* p, __m128i v) {
  const std::int32_t word = _mm_cvtsi128_si32(v);
  std::memcpy(p, &word, 4);
}

// Four vectors of four words at `from` go to `to` rows into columns (the transpose is its own inverse,
// so one routine serves both directions).
inline void transpose4(const std::uint32_t* const from[4], std::uint32_t* const to[4]) {
  const __m128i r0 = load(from[0]), r1 = load(from[1]), r2 = load(from[2]), r3 = load(from[3]);
  const __m128i a = _mm_unpacklo_epi32(r0, r1);
  const __m128i b = _mm_unpacklo_epi32(r2, r3);
  const __m128i c = _mm_unpackhi_epi32(r0, r1);
  const __m128i d = _mm_unpackhi_epi32(r2, r3);
  store(to[0], _mm_unpacklo_epi64(a, b));
  store(to[1], _mm_unpackhi_epi64(a, b));
  store(to[2], _mm_unpacklo_epi64(c, d));
  store(to[3], _mm_unpackhi_epi64(c, d));
}

// The same for eight vectors of eight 16-bit words.
inline void transpose8(const std::uint16_t* const from[8], std::uint16_t* const to[8]) {
  __m128i a[8];
  for (int k = 0; k < 8; k += 2) {
    const __m128i r0 = load(from[k]), r1 = load(from[k + 1]);
    a[k] = _mm_unpacklo_epi16(r0, r1);
    a[k + 1] = _mm_unpackhi_epi16(r0, r1);
  }
  // b[0..3]: columns 0-1, 2-3, 4-5, 6-7 of rows 0-3; b[4..7] the same of rows 4-7.
  __m128i b[8];
  for (int k = 0; k < 8; k += 4) {
    b[k] = _mm_unpacklo_epi32(a[k], a[k + 2]);
    b[k + 1] = _mm_unpackhi_epi32(a[k], a[k + 2]);
    b[k + 2] = _mm_unpacklo_epi32(a[k + 1], a[k + 3]);
    b[k + 3] = _mm_unpackhi_epi32(a[k + 1], a[k + 3]);
  }
  for (int k = 0; k < 4; ++k) {
    store(to[2 * k], _mm_unpacklo_epi64(b[k], b[k + 4]));
    store(to[2 * k + 1], _mm_unpackhi_epi64(b[k], b[k + 4]));
  }
}

// Four frames' pairs of 16-bit words, one frame a lane, from rows `stride` words apart, and back.
inline __m128i gatherPairs(const std::uint16_t* row, std::size_t stride) {
  return _mm_unpacklo_epi64(_mm_unpacklo_epi32(load4(row), load4(row + stride)),
                            _mm_unpacklo_epi32(load4(row + 2 * stride), load4(row + 3 * stride)));
}
inline void scatterPairs(std::uint16_t* row, std::size_t stride, __m128i pairs) {
  for (int k = 0; k < 4; ++k, pairs = _mm_srli_si128(pairs, 4)) store4(row + k * stride, pairs);
}
#endif

#if defined(ORVANE_SLOT_COPY_AVX2)
bool wideVectors() {
  return IsProcessorFeaturePresent(PF_AVX2_INSTRUCTIONS_AVAILABLE) && gWideVectorsAllowed;
}

// Four channels, eight frames a step: each 256-bit register holds frames f..f+3 in its low half and
// f+4..f+7 in its high half, so the 4x4 transpose above runs on both halves at once.
__attribute__((target("avx2"))) std::uint32_t readFourWide(const std::uint32_t* device, std::size_t stride,
                                                           const SlotReader* run, std::uint32_t f,
                                                           std::uint32_t to) {
  for (; f + 8 <= to; f += 8) {
    const std::uint32_t* row = device + f * stride + run[0].slot;
    __m256i r[4];
    for (std::size_t k = 0; k < 4; ++k)
      r[k] = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(row + (k + 4) * stride),
                                 reinterpret_cast<const __m128i*>(row + k * stride));
    const __m256i a = _mm256_unpacklo_epi32(r[0], r[1]), b = _mm256_unpacklo_epi32(r[2], r[3]);
    const __m256i c = _mm256_unpackhi_epi32(r[0], r[1]), d = _mm256_unpackhi_epi32(r[2], r[3]);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(run[0].host + f), _mm256_unpacklo_epi64(a, b));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(run[1].host + f), _mm256_unpackhi_epi64(a, b));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(run[2].host + f), _mm256_unpacklo_epi64(c, d));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(run[3].host + f), _mm256_unpackhi_epi64(c, d));
  }
  return f;
}

__attribute__((target("avx2"))) std::uint32_t writeFourWide(const SlotWriter* run, std::size_t stride,
                                                            std::uint32_t* device, std::uint32_t f,
                                                            std::uint32_t to) {
  for (; f + 8 <= to; f += 8) {
    std::uint32_t* row = device + f * stride + run[0].slot;
    __m256i c[4];
    for (std::size_t k = 0; k < 4; ++k)
      c[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(run[k].host + f));
    const __m256i a = _mm256_unpacklo_epi32(c[0], c[1]), b = _mm256_unpacklo_epi32(c[2], c[3]);
    const __m256i e = _mm256_unpackhi_epi32(c[0], c[1]), g = _mm256_unpackhi_epi32(c[2], c[3]);
    const __m256i rows[4] = {_mm256_unpacklo_epi64(a, b), _mm256_unpackhi_epi64(a, b),
                             _mm256_unpacklo_epi64(e, g), _mm256_unpackhi_epi64(e, g)};
    for (std::size_t k = 0; k < 4; ++k)
      _mm256_storeu2_m128i(reinterpret_cast<__m128i*>(row + (k + 4) * stride),
                           reinterpret_cast<__m128i*>(row + k * stride), rows[k]);
  }
  return f;
}
#endif

// Frames [from, to) of a run of `n` channels starting at run[0], as far as whole vector steps go; returns
// the first frame left. `from` is a multiple of the step.
std::uint32_t readVectors(const std::uint32_t* device, std::size_t stride, const SlotReader* run,
                          std::uint32_t n, std::uint32_t from, std::uint32_t to) {
  std::uint32_t f = from;
#if defined(__SSE2__)
  const std::uint32_t slot = run[0].slot;
  if (n == 4) {
#if defined(ORVANE_SLOT_COPY_AVX2)
    if (wideVectors()) f = readFourWide(device, stride, run, f, to);
#endif
    for (; f + 4 <= to; f += 4) {
      const std::uint32_t* row = device + f * stride + slot;
      const std::uint32_t* const rows[4] = {row, row + stride, row + 2 * stride, row + 3 * stride};
      std::uint32_t* const columns[4] = {run[0].host + f, run[1].host + f, run[2].host + f, run[3].host + f};
      transpose4(rows, columns);
    }
  } else if (n == 2 && stride == 2) {
    // Frames of just this pair lie back to back: even and odd words of two vectors.
    for (; f + 4 <= to; f += 4) {
      const __m128 a = _mm_castsi128_ps(load(device + f * 2)), b = _mm_castsi128_ps(load(device + f * 2 + 4));
      store(run[0].host + f, _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))));
      store(run[1].host + f, _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))));
    }
  } else if (n == 2) {
    for (; f + 4 <= to; f += 4) {
      const std::uint32_t* row = device + f * stride + slot;
      const __m128i a = _mm_unpacklo_epi32(load2(row), load2(row + stride));
      const __m128i b = _mm_unpacklo_epi32(load2(row + 2 * stride), load2(row + 3 * stride));
      store(run[0].host + f, _mm_unpacklo_epi64(a, b));
      store(run[1].host + f, _mm_unpackhi_epi64(a, b));
    }
  }
#endif
  return f;
}

std::uint32_t writeVectors(const SlotWriter* run, std::uint32_t n, std::size_t stride, std::uint32_t* device,
                           std::uint32_t from, std::uint32_t to) {
  std::uint32_t f = from;
#if defined(__SSE2__)
  const std::uint32_t slot = run[0].slot;
  if (n == 4) {
#if defined(ORVANE_SLOT_COPY_AVX2)
    if (wideVectors()) f = writeFourWide(run, stride, device, f, to);
#endif
    for (; f + 4 <= to; f += 4) {
      std::uint32_t* row = device + f * stride + slot;
      const std::uint32_t* const columns[4] = {run[0].host + f, run[1].host + f, run[2].host + f,
                                               run[3].host + f};
      std::uint32_t* const rows[4] = {row, row + stride, row + 2 * stride, row + 3 * stride};
      transpose4(columns, rows);
    }
  } else if (n == 2) {
    for (; f + 4 <= to; f += 4) {
      std::uint32_t* row = device + f * stride + slot;
      const __m128i c0 = load(run[0].host + f);
      const __m128i c1 = load(run[1].host + f);
      const __m128i lo = _mm_unpacklo_epi32(c0, c1);
      const __m128i hi = _mm_unpackhi_epi32(c0, c1);
      if (stride == 2) {
        store(row, lo);
        store(row + 4, hi);
        continue;
      }
      store2(row, lo);
      store2(row + stride, high(lo));
      store2(row + 2 * stride, hi);
      store2(row + 3 * stride, high(hi));
    }
  }
#endif
  return f;
}

std::uint32_t readVectors(const std::uint16_t* device, std::size_t stride, const SlotReader16* run,
                          std::uint32_t n, std::uint32_t from, std::uint32_t to) {
  std::uint32_t f = from;
#if defined(__SSE2__)
  const std::uint32_t slot = run[0].slot;
  if (n == 8) {
    for (; f + 8 <= to; f += 8) {
      const std::uint16_t* row = device + f * stride + slot;
      const std::uint16_t* rows[8];
      std::uint16_t* columns[8];
      for (std::uint32_t k = 0; k < 8; ++k) {
        rows[k] = row + k * stride;
        columns[k] = run[k].host + f;
      }
      transpose8(rows, columns);
    }
  } else if (n == 4) {
    for (; f + 8 <= to; f += 8) {
      const std::uint16_t* row = device + f * stride + slot;
      // Two frames of four words a vector, then columns taken apart in two steps.
      __m128i v[4];
      for (std::uint32_t k = 0; k < 4; ++k)
        v[k] = _mm_unpacklo_epi64(load2(row + 2 * k * stride), load2(row + (2 * k + 1) * stride));
      const __m128i t0 = _mm_unpacklo_epi16(v[0], v[1]), t1 = _mm_unpackhi_epi16(v[0], v[1]);
      const __m128i t2 = _mm_unpacklo_epi16(v[2], v[3]), t3 = _mm_unpackhi_epi16(v[2], v[3]);
      const __m128i u0 = _mm_unpacklo_epi16(t0, t1), u1 = _mm_unpackhi_epi16(t0, t1);
      const __m128i u2 = _mm_unpacklo_epi16(t2, t3), u3 = _mm_unpackhi_epi16(t2, t3);
      store(run[0].host + f, _mm_unpacklo_epi64(u0, u2));
      store(run[1].host + f, _mm_unpackhi_epi64(u0, u2));
      store(run[2].host + f, _mm_unpacklo_epi64(u1, u3));
      store(run[3].host + f, _mm_unpackhi_epi64(u1, u3));
    }
  } else if (n == 2) {
    for (; f + 8 <= to; f += 8) {
      const std::uint16_t* row = device + f * stride + slot;
      const __m128i w0 = stride == 2 ? load(row) : gatherPairs(row, stride);
      const __m128i w1 = stride == 2 ? load(row + 8) : gatherPairs(row + 4 * stride, stride);
      // A lane holds a frame's pair; each half, sign-extended to the lane, packs back unchanged.
      store(run[0].host + f, _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(w0, 16), 16),
                                             _mm_srai_epi32(_mm_slli_epi32(w1, 16), 16)));
      store(run[1].host + f, _mm_packs_epi32(_mm_srai_epi32(w0, 16), _mm_srai_epi32(w1, 16)));
    }
  }
#endif
  return f;
}

std::uint32_t writeVectors(const SlotWriter16* run, std::uint32_t n, std::size_t stride,
                           std::uint16_t* device, std::uint32_t from, std::uint32_t to) {
  std::uint32_t f = from;
#if defined(__SSE2__)
  const std::uint32_t slot = run[0].slot;
  if (n == 8) {
    for (; f + 8 <= to; f += 8) {
      std::uint16_t* row = device + f * stride + slot;
      const std::uint16_t* columns[8];
      std::uint16_t* rows[8];
      for (std::uint32_t k = 0; k < 8; ++k) {
        columns[k] = run[k].host + f;
        rows[k] = row + k * stride;
      }
      transpose8(columns, rows);
    }
  } else if (n == 4) {
    for (; f + 8 <= to; f += 8) {
      std::uint16_t* row = device + f * stride + slot;
      const __m128i c0 = load(run[0].host + f), c1 = load(run[1].host + f);
      const __m128i c2 = load(run[2].host + f), c3 = load(run[3].host + f);
      const __m128i a0 = _mm_unpacklo_epi16(c0, c1), a1 = _mm_unpackhi_epi16(c0, c1);
      const __m128i a2 = _mm_unpacklo_epi16(c2, c3), a3 = _mm_unpackhi_epi16(c2, c3);
      // Two frames of four words a vector.
      const __m128i pairs[4] = {_mm_unpacklo_epi32(a0, a2), _mm_unpackhi_epi32(a0, a2),
                                _mm_unpacklo_epi32(a1, a3), _mm_unpackhi_epi32(a1, a3)};
      for (std::uint32_t k = 0; k < 4; ++k) {
        store2(row + 2 * k * stride, pairs[k]);
        store2(row + (2 * k + 1) * stride, high(pairs[k]));
      }
    }
  } else if (n == 2) {
    for (; f + 8 <= to; f += 8) {
      std::uint16_t* row = device + f * stride + slot;
      const __m128i c0 = load(run[0].host + f), c1 = load(run[1].host + f);
      const __m128i lo = _mm_unpacklo_epi16(c0, c1), hi = _mm_unpackhi_epi16(c0, c1);
      if (stride == 2) {
        store(row, lo);
        store(row + 8, hi);
      } else {
        scatterPairs(row, stride, lo);
        scatterPairs(row + 4 * stride, stride, hi);
      }
    }
  }
#endif
  return f;
}

template <typename Word>
void deinterleaveAll(const Word* device, std::uint32_t slotsPerFrame, std::uint32_t frames,
                     const SlotReaderOf<Word>* channels, std::uint32_t count) {
  forEachRun<Word>(channels, count, frames, slotsPerFrame,
                   [&](const SlotReaderOf<Word>* run, std::uint32_t n, std::uint32_t from, std::uint32_t to) {
                     readTail(device, slotsPerFrame, run, n,
                              readVectors(device, slotsPerFrame, run, n, from, to), to);
                   });
}

template <typename Word>
void interleaveAll(const SlotWriterOf<Word>* channels, std::uint32_t count, std::uint32_t frames,
                   std::uint32_t slotsPerFrame, Word* device) {
  forEachRun<Word>(channels, count, frames, slotsPerFrame,
                   [&](const SlotWriterOf<Word>* run, std::uint32_t n, std::uint32_t from, std::uint32_t to) {
                     writeTail(run, n, slotsPerFrame, device,
                               writeVectors(run, n, slotsPerFrame, device, from, to), to);
                   });
}

}  // namespace

void deinterleaveSlots(const std::uint32_t* device, std::uint32_t slotsPerFrame, std::uint32_t frames,
                       const SlotReader* channels, std::uint32_t count) {
  deinterleaveAll(device, slotsPerFrame, frames, channels, count);
}

void deinterleaveSlots(const std::uint16_t* device, std::uint32_t slotsPerFrame, std::uint32_t frames,
                       const SlotReader16* channels, std::uint32_t count) {
  deinterleaveAll(device, slotsPerFrame, frames, channels, count);
}

void interleaveSlots(const SlotWriter* channels, std::uint32_t count, std::uint32_t frames,
                     std::uint32_t slotsPerFrame, std::uint32_t* device) {
  interleaveAll(channels, count, frames, slotsPerFrame, device);
}

void interleaveSlots(const SlotWriter16* channels, std::uint32_t count, std::uint32_t frames,
                     std::uint32_t slotsPerFrame, std::uint16_t* device) {
  interleaveAll(channels, count, frames, slotsPerFrame, device);
}

void allowWideVectors(bool allowed) { gWideVectorsAllowed = allowed; }
