// 3-byte sample copies: the scalar kernel and the SSSE3 and AVX2 byte-shuffle kernels.
//
// Both go a block of frames at a time and, within a block, through the channel map in order, so that where
// a vector store reaches past its samples, the bytes it spoils belong to samples a later copy of the same
// block writes: the next frames of the same host buffer, the channels the map names next, or (when a run of
// channels fills the whole frame) the next frame of the same run. Nothing is ever read or written outside
// the buffers.
#include "asio/common/sample_copy24.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#include "asio/common/sample_copy24_vbmi.h"
#include "platform/win32/processor_features.h"

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#define ORVANE_SHUFFLE_KERNELS 1
#include <immintrin.h>
#endif

namespace {

using Byte = std::uint8_t;

std::atomic<ShuffleKernel> gCap{ShuffleKernel::Avx512Vbmi};

// Frames per block: about 4 KiB of device frames (64 frames of 32 channels: 6 KiB) stay in the first cache
// level while every channel takes its samples from them. A multiple of 16, so vector steps never straddle
// two blocks.
std::uint32_t blockFrames(std::size_t stride) {
  const std::size_t frames = 4096 / stride;
  return static_cast<std::uint32_t>(frames < 64 ? 64 : frames > 1024 ? 1024 : frames & ~std::size_t{15});
}

void copy3(const Byte* from, Byte* to) { std::memcpy(to, from, 3); }
void copy4(const Byte* from, Byte* to) { std::memcpy(to, from, 4); }

// The scalar kernel, frames [from, to) of one channel. Samples move as 4-byte words where the fourth byte
// lands where a later copy writes anyway: the next sample of the host buffer, or the next channel's sample
// when the map names that channel right after. The buffer's last frame, whose fourth byte may lie past a
// buffer's end, is copied byte-exact.
void readOne(const Byte* device, std::size_t stride, std::uint32_t frames, const SampleReader& channel,
             std::uint32_t from, std::uint32_t to) {
  if (from >= to) return;
  const Byte* source = device + std::size_t{channel.channel} * 3;
  const std::uint32_t wide = to == frames ? to - 1 : to;
  std::uint32_t f = from;
  for (; f < wide; ++f) copy4(source + f * stride, channel.host + std::size_t{f} * 3);
  for (; f < to; ++f) copy3(source + f * stride, channel.host + std::size_t{f} * 3);
}

void writeOne(const SampleWriter& channel, bool nextFollows, std::size_t stride, std::uint32_t frames,
              Byte* device, std::uint32_t from, std::uint32_t to) {
  Byte* target = device + std::size_t{channel.channel} * 3;
  std::uint32_t f = from;
  if (nextFollows)
    for (const std::uint32_t wide = to == frames ? to - 1 : to; f < wide; ++f)
      copy4(channel.host + std::size_t{f} * 3, target + f * stride);
  for (; f < to; ++f) copy3(channel.host + std::size_t{f} * 3, target + f * stride);
}

// The map goes on after entry i + n with the `more` channels that follow entry i's run of n.
template <typename Channel>
bool followedBy(const Channel* channels, std::uint32_t count, std::uint32_t i, std::uint32_t n,
                std::uint32_t more) {
  for (std::uint32_t k = 0; k < more; ++k)
    if (i + n + k >= count || channels[i + n + k].channel != channels[i].channel + n + k) return false;
  return true;
}

// One run of consecutive channels and what a pass needs of the buffers around it.
template <typename Channel>
struct Run {
  const Channel* channels;  // n entries of the map
  std::uint32_t n;          // 1, 2 or 4
  std::size_t offset;       // the first channel's bytes within a frame
  std::size_t stride;       // device bytes per frame
  std::uint32_t frames;     // frames in the buffers
  bool followed;            // the map's next entries take what a device row store spills
  bool wholeFrame;          // the run is the frame: a row store spills into the next frame's row

  // A device row store of frame g may reach past the run's samples.
  bool spills(std::uint32_t g) const { return followed || (wholeFrame && g + 1 < frames); }
  // Host samples from f on may be read or written `bytes` at a time while f lies below this: f * 3 + bytes
  // stays within the buffer's frames * 3. Counted without a division, as the device's rows are: the
  // kernels ask for each block.
  std::uint32_t hostRows(std::uint32_t bytes) const { return rowsBelow(frames, (bytes + 2) / 3); }
  // Device rows below this may be read `bytes` at a time from the run's first sample.
  std::uint32_t readableRows(std::size_t bytes) const {
    std::uint32_t rowsSpanned = 1;
    for (std::size_t reach = stride; reach < offset + bytes; reach += stride) ++rowsSpanned;
    return rowsBelow(frames, rowsSpanned);
  }
  // Of `frames` rows, those from which `spanned` rows lie within the buffer.
  static std::uint32_t rowsBelow(std::uint32_t frames, std::uint32_t spanned) {
    return frames >= spanned ? frames - spanned + 1 : 0;
  }
};

template <typename Channel>
Run<Channel> runAt(const Channel* channels, std::uint32_t count, std::uint32_t i,
                   std::uint32_t channelsPerFrame, std::uint32_t frames, std::uint32_t longest) {
  std::uint32_t n = 1;
  while (n < longest && i + n < count && channels[i + n].channel == channels[i].channel + n) ++n;
  if (n > 4 && n < 8) n = 4;
  if (n == 3) n = 2;
  const std::uint32_t first = channels[i].channel;
  // A 16-byte store of four samples spills into two channels, an 8-byte one of two samples into one; the
  // eight-channel kernels store exactly.
  const bool followed = n > 1 && n < 8 && followedBy(channels, count, i, n, n == 4 ? 2 : 1);
  return {channels + i,
          n,
          std::size_t{first} * 3,
          std::size_t{channelsPerFrame} * 3,
          frames,
          followed,
          first == 0 && n == channelsPerFrame};
}

#if defined(ORVANE_SHUFFLE_KERNELS)

#define SSSE3_INLINE __attribute__((target("ssse3"), always_inline)) inline
#define AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

SSSE3_INLINE __m128i load16(const Byte* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
SSSE3_INLINE __m128i load8(const Byte* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }

// Four 3-byte samples (bytes 0-11) into four 32-bit lanes, and back into bytes 0-11.
SSSE3_INLINE __m128i spread(__m128i v) {
  return _mm_shuffle_epi8(v, _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1));
}
SSSE3_INLINE __m128i pack(__m128i v) {
  return _mm_shuffle_epi8(v, _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1));
}

// Rows of four lanes into columns; its own inverse.
SSSE3_INLINE void transpose(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
  const __m128i ab0 = _mm_unpacklo_epi32(a, b), cd0 = _mm_unpacklo_epi32(c, d);
  const __m128i ab1 = _mm_unpackhi_epi32(a, b), cd1 = _mm_unpackhi_epi32(c, d);
  a = _mm_unpacklo_epi64(ab0, cd0);
  b = _mm_unpackhi_epi64(ab0, cd0);
  c = _mm_unpacklo_epi64(ab1, cd1);
  d = _mm_unpackhi_epi64(ab1, cd1);
}

// Bytes 0-11 of v at p; all 16 where the four after may be spoiled.
SSSE3_INLINE void store12(Byte* p, __m128i v, bool spill) {
  if (spill) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
    return;
  }
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
  const int last = _mm_cvtsi128_si32(_mm_srli_si128(v, 8));
  std::memcpy(p + 8, &last, 4);
}

// Bytes 0-5 of v at p; all 8 where the two after may be spoiled.
SSSE3_INLINE void store6(Byte* p, __m128i v, bool spill) {
  if (spill) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
    return;
  }
  const int first = _mm_cvtsi128_si32(v);
  const auto last = static_cast<std::uint16_t>(_mm_extract_epi16(v, 2));
  std::memcpy(p, &first, 4);
  std::memcpy(p + 4, &last, 2);
}

// Each kernel takes frames [f, to) of a run as far as whole steps go and returns the first frame left. The
// run comes by value and the host pointers are copied out before the loop: the vector stores may alias
// anything, and the compiler would otherwise load them again after every store.

// Four channels, four frames a step.
__attribute__((target("ssse3"))) std::uint32_t four(Run<SampleReader> run, const Byte* device,
                                                    std::uint32_t f, std::uint32_t to) {
  const std::size_t stride = run.stride;
  const std::uint32_t rows = run.readableRows(16), spillBelow = run.hostRows(16);
  Byte* const h0 = run.channels[0].host;
  Byte* const h1 = run.channels[1].host;
  Byte* const h2 = run.channels[2].host;
  Byte* const h3 = run.channels[3].host;
  for (; f + 4 <= to && f + 4 <= rows; f += 4) {
    const Byte* row = device + f * stride + run.offset;
    __m128i a = spread(load16(row)), b = spread(load16(row + stride));
    __m128i c = spread(load16(row + 2 * stride)), d = spread(load16(row + 3 * stride));
    transpose(a, b, c, d);
    const bool spill = f < spillBelow;
    const std::size_t at = std::size_t{f} * 3;
    store12(h0 + at, pack(a), spill);
    store12(h1 + at, pack(b), spill);
    store12(h2 + at, pack(c), spill);
    store12(h3 + at, pack(d), spill);
  }
  return f;
}

__attribute__((target("ssse3"))) std::uint32_t four(Run<SampleWriter> run, Byte* device, std::uint32_t f,
                                                    std::uint32_t to) {
  const std::size_t stride = run.stride;
  const std::uint32_t loadable = run.hostRows(16);
  const Byte* const h0 = run.channels[0].host;
  const Byte* const h1 = run.channels[1].host;
  const Byte* const h2 = run.channels[2].host;
  const Byte* const h3 = run.channels[3].host;
  for (; f + 4 <= to && f < loadable; f += 4) {
    const std::size_t at = std::size_t{f} * 3;
    __m128i a = spread(load16(h0 + at)), b = spread(load16(h1 + at));
    __m128i c = spread(load16(h2 + at)), d = spread(load16(h3 + at));
    transpose(a, b, c, d);
    Byte* row = device + f * stride + run.offset;
    store12(row, pack(a), run.spills(f));
    store12(row + stride, pack(b), run.spills(f + 1));
    store12(row + 2 * stride, pack(c), run.spills(f + 2));
    store12(row + 3 * stride, pack(d), run.spills(f + 3));
  }
  return f;
}

// Masks that take the two channels' 3-byte samples of two frames `apart` bytes apart (6: frames back to
// back; 8: two rows loaded 8 bytes each) and put a channel's pair at bytes 0-5 or 6-11; zeros elsewhere.
// [apart is 8][first or second channel][to bytes 0-5 or 6-11].
alignas(16) constexpr char kPairMasks[2][2][2][16] = {
    {{{0, 1, 2, 6, 7, 8, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
      {-1, -1, -1, -1, -1, -1, 0, 1, 2, 6, 7, 8, -1, -1, -1, -1}},
     {{3, 4, 5, 9, 10, 11, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
      {-1, -1, -1, -1, -1, -1, 3, 4, 5, 9, 10, 11, -1, -1, -1, -1}}},
    {{{0, 1, 2, 8, 9, 10, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
      {-1, -1, -1, -1, -1, -1, 0, 1, 2, 8, 9, 10, -1, -1, -1, -1}},
     {{3, 4, 5, 11, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
      {-1, -1, -1, -1, -1, -1, 3, 4, 5, 11, 12, 13, -1, -1, -1, -1}}},
};

SSSE3_INLINE __m128i pairMask(bool rows, int channel, int half) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(kPairMasks[rows][channel][half]));
}

// Masks that put four frames of two channels back to back, 24 bytes, from the first and the second
// channel's 12: [channel][bytes 0-15 or 16-23].
alignas(16) constexpr Byte kFramePairMasks[2][2][16] = {
    {{0, 1, 2, 0x80, 0x80, 0x80, 3, 4, 5, 0x80, 0x80, 0x80, 6, 7, 8, 0x80},
     {0x80, 0x80, 9, 10, 11, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}},
    {{0x80, 0x80, 0x80, 0, 1, 2, 0x80, 0x80, 0x80, 3, 4, 5, 0x80, 0x80, 0x80, 6},
     {7, 8, 0x80, 0x80, 0x80, 9, 10, 11, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}},
};

// Two channels, four frames a step: two frames a register, taken apart and joined by shuffles alone. Frames
// of just these two channels lie back to back and load 12 at a time; others, 8 bytes a row.
__attribute__((target("ssse3"))) std::uint32_t two(Run<SampleReader> run, const Byte* device, std::uint32_t f,
                                                   std::uint32_t to) {
  const std::size_t stride = run.stride;
  const bool packed = run.wholeFrame;
  const __m128i firstLow = pairMask(!packed, 0, 0), firstHigh = pairMask(!packed, 0, 1);
  const __m128i secondLow = pairMask(!packed, 1, 0), secondHigh = pairMask(!packed, 1, 1);
  // Packed: rows f and f + 2 read 16 bytes; otherwise rows f to f + 3 read 8.
  const std::uint32_t rows = packed ? run.readableRows(16) + 1 : run.readableRows(8);
  const std::uint32_t spillBelow = run.hostRows(16);
  Byte* const h0 = run.channels[0].host;
  Byte* const h1 = run.channels[1].host;
  for (; f + 4 <= to && f + 4 <= rows; f += 4) {
    const Byte* row = device + f * stride + run.offset;
    __m128i a, b;
    if (packed) {
      a = load16(row);
      b = load16(row + 12);
    } else {
      a = _mm_unpacklo_epi64(load8(row), load8(row + stride));
      b = _mm_unpacklo_epi64(load8(row + 2 * stride), load8(row + 3 * stride));
    }
    const bool spill = f < spillBelow;
    const std::size_t at = std::size_t{f} * 3;
    store12(h0 + at, _mm_or_si128(_mm_shuffle_epi8(a, firstLow), _mm_shuffle_epi8(b, firstHigh)), spill);
    store12(h1 + at, _mm_or_si128(_mm_shuffle_epi8(a, secondLow), _mm_shuffle_epi8(b, secondHigh)), spill);
  }
  return f;
}

__attribute__((target("ssse3"))) std::uint32_t two(Run<SampleWriter> run, Byte* device, std::uint32_t f,
                                                   std::uint32_t to) {
  const std::size_t stride = run.stride;
  const std::uint32_t loadable = run.hostRows(16);
  const Byte* const h0 = run.channels[0].host;
  const Byte* const h1 = run.channels[1].host;
  if (run.wholeFrame) {
    // Four frames are 24 bytes: the first 16 from the first five samples and a byte, the rest after.
    const __m128i firstFront = load16(kFramePairMasks[0][0]), secondFront = load16(kFramePairMasks[1][0]);
    const __m128i firstBack = load16(kFramePairMasks[0][1]), secondBack = load16(kFramePairMasks[1][1]);
    for (; f + 4 <= to && f < loadable; f += 4) {
      const std::size_t at = std::size_t{f} * 3;
      const __m128i first = load16(h0 + at), second = load16(h1 + at);
      Byte* row = device + f * stride;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(row), _mm_or_si128(_mm_shuffle_epi8(first, firstFront),
                                                                     _mm_shuffle_epi8(second, secondFront)));
      _mm_storel_epi64(
          reinterpret_cast<__m128i*>(row + 16),
          _mm_or_si128(_mm_shuffle_epi8(first, firstBack), _mm_shuffle_epi8(second, secondBack)));
    }
    return f;
  }
  const __m128i firstLow = _mm_setr_epi8(0, 1, 2, -1, -1, -1, -1, -1, 3, 4, 5, -1, -1, -1, -1, -1);
  const __m128i secondLow = _mm_setr_epi8(-1, -1, -1, 0, 1, 2, -1, -1, -1, -1, -1, 3, 4, 5, -1, -1);
  const __m128i firstHigh = _mm_setr_epi8(6, 7, 8, -1, -1, -1, -1, -1, 9, 10, 11, -1, -1, -1, -1, -1);
  const __m128i secondHigh = _mm_setr_epi8(-1, -1, -1, 6, 7, 8, -1, -1, -1, -1, -1, 9, 10, 11, -1, -1);
  for (; f + 4 <= to && f < loadable; f += 4) {
    const std::size_t at = std::size_t{f} * 3;
    const __m128i first = load16(h0 + at), second = load16(h1 + at);
    const __m128i low = _mm_or_si128(_mm_shuffle_epi8(first, firstLow), _mm_shuffle_epi8(second, secondLow));
    const __m128i high =
        _mm_or_si128(_mm_shuffle_epi8(first, firstHigh), _mm_shuffle_epi8(second, secondHigh));
    Byte* row = device + f * stride + run.offset;
    store6(row, low, run.spills(f));
    store6(row + stride, _mm_srli_si128(low, 8), run.spills(f + 1));
    store6(row + 2 * stride, high, run.spills(f + 2));
    store6(row + 3 * stride, _mm_srli_si128(high, 8), run.spills(f + 3));
  }
  return f;
}

// The AVX2 forms of the four-channel kernels: eight frames a step, frames f..f+3 in the low halves of the
// registers and f+4..f+7 in the high ones, so the shuffles and the transpose work on both at once.
AVX2_INLINE __m256i twice(__m128i v) { return _mm256_broadcastsi128_si256(v); }

// 16 bytes at `low` and at `high` as the two halves of a register.
AVX2_INLINE __m256i loadHalves(const Byte* low, const Byte* high) {
  return _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(high), reinterpret_cast<const __m128i*>(low));
}

AVX2_INLINE void transpose(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
  const __m256i ab0 = _mm256_unpacklo_epi32(a, b), cd0 = _mm256_unpacklo_epi32(c, d);
  const __m256i ab1 = _mm256_unpackhi_epi32(a, b), cd1 = _mm256_unpackhi_epi32(c, d);
  a = _mm256_unpacklo_epi64(ab0, cd0);
  b = _mm256_unpackhi_epi64(ab0, cd0);
  c = _mm256_unpacklo_epi64(ab1, cd1);
  d = _mm256_unpackhi_epi64(ab1, cd1);
}

// A channel's eight samples, packed by `packMask` into bytes 0-11 of each half, at p: the low half's four
// bytes past its samples are overwritten by the high half's store.
AVX2_INLINE void storeHost24(Byte* p, __m256i lanes, __m256i packMask, bool spill) {
  const __m256i v = _mm256_shuffle_epi8(lanes, packMask);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(v));
  store12(p + 12, _mm256_extracti128_si256(v, 1), spill);
}

__attribute__((target("avx2"))) std::uint32_t fourWide(Run<SampleReader> run, const Byte* device,
                                                       std::uint32_t f, std::uint32_t to) {
  const std::size_t stride = run.stride, fourRows = 4 * stride;
  const std::uint32_t rows = run.readableRows(16), spillBelow = run.hostRows(28);
  Byte* const h0 = run.channels[0].host;
  Byte* const h1 = run.channels[1].host;
  Byte* const h2 = run.channels[2].host;
  Byte* const h3 = run.channels[3].host;
  const __m256i spreadMask = twice(_mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1));
  const __m256i packMask = twice(_mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1));
  for (; f + 8 <= to && f + 8 <= rows; f += 8) {
    const Byte* row = device + f * stride + run.offset;
    __m256i a = _mm256_shuffle_epi8(loadHalves(row, row + fourRows), spreadMask);
    __m256i b = _mm256_shuffle_epi8(loadHalves(row + stride, row + stride + fourRows), spreadMask);
    __m256i c = _mm256_shuffle_epi8(loadHalves(row + 2 * stride, row + 2 * stride + fourRows), spreadMask);
    __m256i d = _mm256_shuffle_epi8(loadHalves(row + 3 * stride, row + 3 * stride + fourRows), spreadMask);
    transpose(a, b, c, d);
    const bool spill = f < spillBelow;
    const std::size_t at = std::size_t{f} * 3;
    storeHost24(h0 + at, a, packMask, spill);
    storeHost24(h1 + at, b, packMask, spill);
    storeHost24(h2 + at, c, packMask, spill);
    storeHost24(h3 + at, d, packMask, spill);
  }
  return f;
}

// A channel's eight samples at p (24 bytes, read as 32), frames f..f+3 into the low half's 32-bit lanes and
// A channel's eight samples at p (24 bytes, read as 16 at p and at p + 12), frames f..f+3 into the low
// half's 32-bit lanes and f+4..f+7 into the high half's.
AVX2_INLINE __m256i loadHost24(const Byte* p, __m256i spreadMask) {
  return _mm256_shuffle_epi8(loadHalves(p, p + 12), spreadMask);
}

__attribute__((target("avx2"))) std::uint32_t fourWide(Run<SampleWriter> run, Byte* device, std::uint32_t f,
                                                       std::uint32_t to) {
  const std::size_t stride = run.stride;
  const std::uint32_t loadable = run.hostRows(28);
  const Byte* const h0 = run.channels[0].host;
  const Byte* const h1 = run.channels[1].host;
  const Byte* const h2 = run.channels[2].host;
  const Byte* const h3 = run.channels[3].host;
  const __m256i spreadMask = twice(_mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1));
  const __m256i packMask = twice(_mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1));
  for (; f + 8 <= to && f < loadable; f += 8) {
    const std::size_t at = std::size_t{f} * 3;
    __m256i a = loadHost24(h0 + at, spreadMask), b = loadHost24(h1 + at, spreadMask);
    __m256i c = loadHost24(h2 + at, spreadMask), d = loadHost24(h3 + at, spreadMask);
    transpose(a, b, c, d);
    a = _mm256_shuffle_epi8(a, packMask);
    b = _mm256_shuffle_epi8(b, packMask);
    c = _mm256_shuffle_epi8(c, packMask);
    d = _mm256_shuffle_epi8(d, packMask);
    // Rows in order: a row's spill is overwritten by the next row's store.
    Byte* row = device + f * stride + run.offset;
    store12(row, _mm256_castsi256_si128(a), run.spills(f));
    store12(row + stride, _mm256_castsi256_si128(b), run.spills(f + 1));
    store12(row + 2 * stride, _mm256_castsi256_si128(c), run.spills(f + 2));
    store12(row + 3 * stride, _mm256_castsi256_si128(d), run.spills(f + 3));
    store12(row + 4 * stride, _mm256_extracti128_si256(a, 1), run.spills(f + 4));
    store12(row + 5 * stride, _mm256_extracti128_si256(b, 1), run.spills(f + 5));
    store12(row + 6 * stride, _mm256_extracti128_si256(c, 1), run.spills(f + 6));
    store12(row + 7 * stride, _mm256_extracti128_si256(d, 1), run.spills(f + 7));
  }
  return f;
}

// Two channels of frames back to back, eight frames a step: frames f..f+3 in the low halves, f+4..f+7 in
// the high ones, with the masks of the four-frame kernels in both.
__attribute__((target("avx2"))) std::uint32_t twoWide(Run<SampleReader> run, const Byte* device,
                                                      std::uint32_t f, std::uint32_t to) {
  const std::uint32_t rows = run.readableRows(16), spillBelow = run.hostRows(28);
  Byte* const h0 = run.channels[0].host;
  Byte* const h1 = run.channels[1].host;
  const __m256i firstLow = twice(pairMask(false, 0, 0)), firstHigh = twice(pairMask(false, 0, 1));
  const __m256i secondLow = twice(pairMask(false, 1, 0)), secondHigh = twice(pairMask(false, 1, 1));
  // Rows f + 2 and f + 6 are read 16 bytes from their start.
  for (; f + 8 <= to && f + 7 <= rows; f += 8) {
    const Byte* row = device + f * run.stride;
    const __m256i a = loadHalves(row, row + 24), b = loadHalves(row + 12, row + 36);
    const __m256i first =
        _mm256_or_si256(_mm256_shuffle_epi8(a, firstLow), _mm256_shuffle_epi8(b, firstHigh));
    const __m256i second =
        _mm256_or_si256(_mm256_shuffle_epi8(a, secondLow), _mm256_shuffle_epi8(b, secondHigh));
    // The low half's four bytes past its samples are overwritten by the high half's store.
    const bool spill = f < spillBelow;
    const std::size_t at = std::size_t{f} * 3;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h0 + at), _mm256_castsi256_si128(first));
    store12(h0 + at + 12, _mm256_extracti128_si256(first, 1), spill);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h1 + at), _mm256_castsi256_si128(second));
    store12(h1 + at + 12, _mm256_extracti128_si256(second, 1), spill);
  }
  return f;
}

__attribute__((target("avx2"))) std::uint32_t twoWide(Run<SampleWriter> run, Byte* device, std::uint32_t f,
                                                      std::uint32_t to) {
  const std::uint32_t loadable = run.hostRows(28);
  const Byte* const h0 = run.channels[0].host;
  const Byte* const h1 = run.channels[1].host;
  const __m256i firstFront = twice(load16(kFramePairMasks[0][0])),
                secondFront = twice(load16(kFramePairMasks[1][0]));
  const __m256i firstBack = twice(load16(kFramePairMasks[0][1])),
                secondBack = twice(load16(kFramePairMasks[1][1]));
  for (; f + 8 <= to && f < loadable; f += 8) {
    const std::size_t at = std::size_t{f} * 3;
    const __m256i first = loadHalves(h0 + at, h0 + at + 12), second = loadHalves(h1 + at, h1 + at + 12);
    const __m256i front =
        _mm256_or_si256(_mm256_shuffle_epi8(first, firstFront), _mm256_shuffle_epi8(second, secondFront));
    const __m256i back =
        _mm256_or_si256(_mm256_shuffle_epi8(first, firstBack), _mm256_shuffle_epi8(second, secondBack));
    Byte* row = device + f * run.stride;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row), _mm256_castsi256_si128(front));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(row + 16), _mm256_castsi256_si128(back));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + 24), _mm256_extracti128_si256(front, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(row + 40), _mm256_extracti128_si256(back, 1));
  }
  return f;
}

// The AVX-512 VBMI kernels: runs of eight channels, and frames of just two.
std::uint32_t widest(const Run<SampleReader>& run, const Byte* device, std::uint32_t f, std::uint32_t to) {
  const SampleReader* c = run.channels;
  if (run.n == 2) return copy24_vbmi::readPair(device, c[0].host, c[1].host, f, to);
  Byte* const host[8] = {c[0].host, c[1].host, c[2].host, c[3].host,
                         c[4].host, c[5].host, c[6].host, c[7].host};
  return copy24_vbmi::readEight(device + run.offset, run.stride, host, f, to, run.readableRows(32));
}

std::uint32_t widest(const Run<SampleWriter>& run, Byte* device, std::uint32_t f, std::uint32_t to) {
  const SampleWriter* c = run.channels;
  if (run.n == 2) return copy24_vbmi::writePair(c[0].host, c[1].host, device, f, to);
  const Byte* const host[8] = {c[0].host, c[1].host, c[2].host, c[3].host,
                               c[4].host, c[5].host, c[6].host, c[7].host};
  return copy24_vbmi::writeEight(host, run.stride, device + run.offset, f, to);
}

#endif  // ORVANE_SHUFFLE_KERNELS

ShuffleKernel chosenKernel() {
  const ShuffleKernel available = availableShuffleKernel();
  const ShuffleKernel cap = gCap.load(std::memory_order_relaxed);
  return cap < available ? cap : available;
}

// Frames [f, to) of a run by the widest kernel allowed, as far as whole steps go; returns the first frame
// left. Runs of one channel are left to the scalar copies.
template <typename Channel, typename DeviceByte>
std::uint32_t vectors(ShuffleKernel kernel, const Run<Channel>& run, DeviceByte* device, std::uint32_t f,
                      std::uint32_t to) {
  if (kernel == ShuffleKernel::Scalar || run.n == 1) return f;
#if defined(ORVANE_SHUFFLE_KERNELS)
  if (run.n == 8) return widest(run, device, f, to);
  if (run.n == 4) {
    if (kernel >= ShuffleKernel::Avx2) f = fourWide(run, device, f, to);
    return four(run, device, f, to);
  }
  if (kernel == ShuffleKernel::Avx512Vbmi && run.wholeFrame) f = widest(run, device, f, to);
  if (kernel >= ShuffleKernel::Avx2 && run.wholeFrame) f = twoWide(run, device, f, to);
  return two(run, device, f, to);
#else
  (void)device, (void)to;
  return f;
#endif
}

// A pass over the buffers a block of frames at a time: each run of the map by the kernels, then what they
// leave of every channel by `scalar(i, from, to)`, which copies frames [from, to) of map entry i.
template <typename Channel, typename DeviceByte, typename Scalar>
void pass(DeviceByte* device, std::uint32_t channelsPerFrame, std::uint32_t frames, const Channel* channels,
          std::uint32_t count, Scalar scalar) {
  const ShuffleKernel kernel = chosenKernel();
  const std::uint32_t block = blockFrames(std::size_t{channelsPerFrame} * 3);
  for (std::uint32_t from = 0; from < frames; from += block) {
    const std::uint32_t to = frames - from < block ? frames : from + block;
    for (std::uint32_t i = 0; i < count;) {
      const Run<Channel> run =
          runAt(channels, count, i, channelsPerFrame, frames, kernel == ShuffleKernel::Avx512Vbmi ? 8 : 4);
      const std::uint32_t n = kernel == ShuffleKernel::Scalar ? 1 : run.n;
      const std::uint32_t left = vectors(kernel, run, device, from, to);
      for (std::uint32_t k = 0; k < n; ++k, ++i) scalar(i, left, to);
    }
  }
}

}  // namespace

ShuffleKernel availableShuffleKernel() {
#if defined(ORVANE_SHUFFLE_KERNELS)
  return copy24_vbmi::present()                                       ? ShuffleKernel::Avx512Vbmi
         : IsProcessorFeaturePresent(PF_AVX2_INSTRUCTIONS_AVAILABLE)  ? ShuffleKernel::Avx2
         : IsProcessorFeaturePresent(PF_SSSE3_INSTRUCTIONS_AVAILABLE) ? ShuffleKernel::Ssse3
                                                                      : ShuffleKernel::Scalar;
#else
  return ShuffleKernel::Scalar;
#endif
}

ShuffleKernel limitShuffleKernel(ShuffleKernel cap) { return gCap.exchange(cap, std::memory_order_relaxed); }

void deinterleave24(const std::uint8_t* device, std::uint32_t channelsPerFrame, std::uint32_t frames,
                    const SampleReader* channels, std::uint32_t count) {
  const std::size_t stride = std::size_t{channelsPerFrame} * 3;
  pass(device, channelsPerFrame, frames, channels, count,
       [&](std::uint32_t i, std::uint32_t from, std::uint32_t to) {
         readOne(device, stride, frames, channels[i], from, to);
       });
}

void interleave24(const SampleWriter* channels, std::uint32_t count, std::uint32_t frames,
                  std::uint32_t channelsPerFrame, std::uint8_t* device) {
  const std::size_t stride = std::size_t{channelsPerFrame} * 3;
  pass(device, channelsPerFrame, frames, channels, count,
       [&](std::uint32_t i, std::uint32_t from, std::uint32_t to) {
         writeOne(channels[i], followedBy(channels, count, i, 1, 1), stride, frames, device, from, to);
       });
}
