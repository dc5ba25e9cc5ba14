#include "asio/common/slot_copy.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Frames per block: 32 frames of 32 slots are 4 KiB, which the first cache level holds while every
// channel takes its words from them.
constexpr std::uint32_t kBlockFrames = 32;

// Channels i.. whose slots follow one another, up to 4.
template <typename Channel>
std::uint32_t runAt(const Channel* channels, std::uint32_t count, std::uint32_t i) {
  std::uint32_t n = 1;
  while (n < 4 && i + n < count && channels[i + n].slot == channels[i].slot + n) ++n;
  return n == 3 ? 2 : n;
}

#if defined(__SSE2__)
inline __m128i load(const std::uint32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m128i load2(const std::uint32_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline void store(std::uint32_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
inline void store2(std::uint32_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }
inline __m128i high(__m128i v) { return _mm_unpackhi_epi64(v, v); }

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
#endif

// Frames [from, to) of a run of `n` channels starting at channels[0]; `from` and `to` - `from` are
// multiples of 4 where the vector form is used.
void readRun(const std::uint32_t* device, std::uint32_t stride, const SlotReader* run, std::uint32_t n,
             std::uint32_t from, std::uint32_t to) {
  std::uint32_t f = from;
#if defined(__SSE2__)
  const std::uint32_t slot = run[0].slot;
  if (n == 4) {
    for (; f + 4 <= to; f += 4) {
      const std::uint32_t* row = device + static_cast<std::size_t>(f) * stride + slot;
      const std::uint32_t* const rows[4] = {row, row + stride, row + 2 * stride, row + 3 * stride};
      std::uint32_t* const columns[4] = {run[0].host + f, run[1].host + f, run[2].host + f, run[3].host + f};
      transpose4(rows, columns);
    }
  } else if (n == 2) {
    for (; f + 4 <= to; f += 4) {
      const std::uint32_t* row = device + static_cast<std::size_t>(f) * stride + slot;
      const __m128i a = _mm_unpacklo_epi32(load2(row), load2(row + stride));
      const __m128i b = _mm_unpacklo_epi32(load2(row + 2 * stride), load2(row + 3 * stride));
      store(run[0].host + f, _mm_unpacklo_epi64(a, b));
      store(run[1].host + f, _mm_unpackhi_epi64(a, b));
    }
  }
#endif
  for (std::uint32_t c = 0; c < n; ++c)
    for (std::uint32_t g = f; g < to; ++g) run[c].host[g] = device[static_cast<std::size_t>(g) * stride + run[c].slot];
}

void writeRun(const SlotWriter* run, std::uint32_t n, std::uint32_t stride, std::uint32_t* device,
              std::uint32_t from, std::uint32_t to) {
  std::uint32_t f = from;
#if defined(__SSE2__)
  const std::uint32_t slot = run[0].slot;
  if (n == 4) {
    for (; f + 4 <= to; f += 4) {
      std::uint32_t* row = device + static_cast<std::size_t>(f) * stride + slot;
      const std::uint32_t* const columns[4] = {run[0].host + f, run[1].host + f, run[2].host + f,
                                               run[3].host + f};
      std::uint32_t* const rows[4] = {row, row + stride, row + 2 * stride, row + 3 * stride};
      transpose4(columns, rows);
    }
  } else if (n == 2) {
    for (; f + 4 <= to; f += 4) {
      std::uint32_t* row = device + static_cast<std::size_t>(f) * stride + slot;
      const __m128i c0 = load(run[0].host + f);
      const __m128i c1 = load(run[1].host + f);
      const __m128i lo = _mm_unpacklo_epi32(c0, c1);
      const __m128i hi = _mm_unpackhi_epi32(c0, c1);
      store2(row, lo);
      store2(row + stride, high(lo));
      store2(row + 2 * stride, hi);
      store2(row + 3 * stride, high(hi));
    }
  }
#endif
  for (std::uint32_t c = 0; c < n; ++c)
    for (std::uint32_t g = f; g < to; ++g) device[static_cast<std::size_t>(g) * stride + run[c].slot] = run[c].host[g];
}

}  // namespace

void deinterleaveSlots(const std::uint32_t* device, std::uint32_t slotsPerFrame, std::uint32_t frames,
                       const SlotReader* channels, std::uint32_t count) {
  for (std::uint32_t from = 0; from < frames; from += kBlockFrames) {
    const std::uint32_t to = frames - from < kBlockFrames ? frames : from + kBlockFrames;
    for (std::uint32_t i = 0; i < count;) {
      const std::uint32_t n = runAt(channels, count, i);
      readRun(device, slotsPerFrame, channels + i, n, from, to);
      i += n;
    }
  }
}

void interleaveSlots(const SlotWriter* channels, std::uint32_t count, std::uint32_t frames,
                     std::uint32_t slotsPerFrame, std::uint32_t* device) {
  for (std::uint32_t from = 0; from < frames; from += kBlockFrames) {
    const std::uint32_t to = frames - from < kBlockFrames ? frames : from + kBlockFrames;
    for (std::uint32_t i = 0; i < count;) {
      const std::uint32_t n = runAt(channels, count, i);
      writeRun(channels + i, n, slotsPerFrame, device, from, to);
      i += n;
    }
  }
}
