// Sample converters and mixers: the documented cases, every table entry against a plain model of its
// formula, and the frame walk over device, client and ring layouts.
#include "drivers/common/convert.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "drivers/bulk/convert_table.h"
#include "drivers/common/convert_avx2.h"
#include "drivers/common/convert_avx512.h"
#include "drivers/common/convert_ssse3.h"
#include "platform/km/verifier_gtest.h"

using namespace drivers::bulk;

namespace {

using Bytes = std::vector<UCHAR>;

// Chooses which routine the frame walk calls: Client goes to ConvertFrames, which overwrites each
// destination sample, and Mixer goes to MixFrames, which adds into it with saturation.
enum class Table { Client, Mixer };

// Encodes the low width bytes of value in two's complement, least significant byte first. Le(-2,
// 2) gives FE FF, and Le(0x55555555, 4) gives four 0x55 bytes, so a value wider than width is
// simply cut off.
Bytes Le(int64_t value, ULONG width) {
  Bytes out(width);
  for (ULONG i = 0; i < width; ++i) out[i] = static_cast<UCHAR>(static_cast<uint64_t>(value) >> (8 * i));
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Passes every argument through unchanged, so each test runs the same call shape against either
// routine. The step arguments are byte distances between the starts of successive frames.
void WalkTable(Table table, void* d, ULONG dCh, ULONG dBytes, ULONG dStep, const void* s, ULONG sCh,
               ULONG sBytes, ULONG sStep, ULONG frames) {
  if (table == Table::Client) {
    ConvertFrames(d, dCh, dBytes, dStep, s, sCh, sBytes, sStep, frames);
  } else {
    MixFrames(d, dCh, dBytes, dStep, s, sCh, sBytes, sStep, frames);
  }
}

// ---- the documented cases, one frame of packed samples each ----

struct Example {
  const char* name;
  Table table;
  ULONG destinationBytes;
  ULONG sourceBytes;
  ULONG channels;
  // Holds the bytes the destination starts with, so a case can show which bytes a conversion
  // leaves alone.
  Bytes destination;  // before
  Bytes source;
  Bytes expected;  // destination after
};

// Each entry is worked by hand. s16 -32768 widened to 4 bytes is multiplied by 65536 and gives
// INT32_MIN, bytes 00 00 00 80. For s24 mixed into 16, 0x1234FF shifted right by 8 is 0x1234, and
// the destination's 1 makes 0x1235. Pairs that are not listed, and widths such as 5, 7, 8 or
// 0xFFFFFFFF, must leave every destination byte as it was.
const Example kExamples[] = {
    {"s16 -32768 captured becomes INT32_MIN",
     Table::Client,
     4,
     2,
     1,
     Le(0x55555555, 4),
     Le(-32768, 2),
     {0x00, 0x00, 0x00, 0x80}},
    {"s24 bytes 1,2,3 become 0,1,2,3", Table::Client, 4, 3, 1, Le(-1, 4), {1, 2, 3}, {0, 1, 2, 3}},
    {"s32 copied", Table::Client, 4, 4, 2, Le(0, 8), Concat({Le(0x12345678, 4), Le(-2, 4)}),
     Concat({Le(0x12345678, 4), Le(-2, 4)})},
    {"client s32 to a 16-bit ring keeps the upper bytes", Table::Client, 2, 4, 2, Le(0, 4),
     Concat({Le(0x11223344, 4), Le(-0x7FFFFFFF - 1, 4)}), Concat({Le(0x1122, 2), Le(-32768, 2)})},
    {"client s32 to a 24-bit ring keeps the upper bytes",
     Table::Client,
     3,
     4,
     1,
     Le(0, 3),
     Le(0x11223344, 4),
     {0x33, 0x22, 0x11}},
    {"client 24 from 24 is not listed",
     Table::Client,
     3,
     3,
     1,
     {0xAA, 0xBB, 0xCC},
     {1, 2, 3},
     {0xAA, 0xBB, 0xCC}},
    {"1-byte device sample writes nothing",
     Table::Client,
     4,
     1,
     1,
     Le(0x0BADF00D, 4),
     {0x7F},
     Le(0x0BADF00D, 4)},
    {"client 16 from 16 is not listed", Table::Client, 2, 2, 1, Le(7, 2), Le(9, 2), Le(7, 2)},
    {"client destination width 5 selects nothing", Table::Client, 5, 4, 1, Le(0x0102030405, 5),
     Le(0x11223344, 4), Le(0x0102030405, 5)},
    {"client source width 8 selects nothing", Table::Client, 4, 8, 1, Le(0x0BADF00D, 4),
     Le(0x1122334455667788, 8), Le(0x0BADF00D, 4)},
    {"mix 16: 30000 into 10000 saturates high", Table::Mixer, 2, 2, 1, Le(10000, 2), Le(30000, 2),
     Le(32767, 2)},
    {"mix 16: -30000 into -10000 saturates low", Table::Mixer, 2, 2, 1, Le(-10000, 2), Le(-30000, 2),
     Le(-32768, 2)},
    {"mix 16 into 16 without overflow", Table::Mixer, 2, 2, 2, Concat({Le(100, 2), Le(-5, 2)}),
     Concat({Le(-300, 2), Le(4, 2)}), Concat({Le(-200, 2), Le(-1, 2)})},
    {"mix 24: 16 into 8388592 saturates", Table::Mixer, 3, 3, 1, Le(8388592, 3), Le(16, 3), Le(8388607, 3)},
    {"mix 24: more than 16 into 8388592 saturates", Table::Mixer, 3, 3, 1, Le(8388592, 3), Le(8000000, 3),
     Le(8388607, 3)},
    {"mix 24: low saturation", Table::Mixer, 3, 3, 1, Le(-8388600, 3), Le(-9, 3), Le(-8388608, 3)},
    {"mix s16 into 24 scales by 256", Table::Mixer, 3, 2, 1, Le(8388592, 3), Le(1, 2), Le(8388607, 3)},
    {"mix s16 into 24 below the limit", Table::Mixer, 3, 2, 1, Le(-1000, 3), Le(-2, 2), Le(-1512, 3)},
    {"mix s32 into 24 shifts arithmetically", Table::Mixer, 3, 4, 1, Le(0, 3), Le(-255, 4), Le(-1, 3)},
    {"mix s32 into 24 saturates", Table::Mixer, 3, 4, 1, Le(8388592, 3), Le(16 * 256, 4), Le(8388607, 3)},
    {"mix s24 into 16 takes the upper 16 bits",
     Table::Mixer,
     2,
     3,
     1,
     Le(1, 2),
     {0xFF, 0x34, 0x12},
     Le(0x1235, 2)},
    {"mix s24 into 16 saturates", Table::Mixer, 2, 3, 1, Le(1, 2), Le(8388607, 3), Le(32767, 2)},
    {"mix s32 into 16 takes the upper 16 bits", Table::Mixer, 2, 4, 1, Le(-1, 2), Le(-65536, 4), Le(-2, 2)},
    {"mix s32 into 16 saturates low", Table::Mixer, 2, 4, 1, Le(-32768, 2), Le(-1, 4), Le(-32768, 2)},
    {"mix s16 into 32 scales by 65536 and saturates", Table::Mixer, 4, 2, 1, Le(0x7FFF0000, 4), Le(1, 2),
     Le(0x7FFFFFFF, 4)},
    {"mix s24 into 32 scales by 256", Table::Mixer, 4, 3, 1, Le(1000, 4), Le(-3, 3), Le(1000 - 768, 4)},
    {"mix s32: INT32_MAX plus 1 saturates", Table::Mixer, 4, 4, 1, Le(0x7FFFFFFF, 4), Le(1, 4),
     Le(0x7FFFFFFF, 4)},
    {"mix s32: INT32_MIN minus 1 saturates", Table::Mixer, 4, 4, 1, Le(-0x7FFFFFFF - 1, 4), Le(-1, 4),
     Le(-0x7FFFFFFF - 1, 4)},
    {"mix s32: opposite signs never saturate", Table::Mixer, 4, 4, 1, Le(-0x7FFFFFFF - 1, 4),
     Le(0x7FFFFFFF, 4), Le(-1, 4)},
    {"mix 8-bit pair is not listed", Table::Mixer, 1, 1, 1, {0x10}, {0x20}, {0x10}},
    {"mix destination width 7 selects nothing", Table::Mixer, 7, 2, 1, Le(0x01020304050607, 7), Le(5, 2),
     Le(0x01020304050607, 7)},
    {"mix source width 0xFFFFFFFF selects nothing", Table::Mixer, 2, 0xFFFFFFFFu, 1, Le(5, 2), Le(5, 4),
     Le(5, 2)},
};

// GoogleTest calls this to print a failing parameter, so a failure shows the case's name rather
// than its raw bytes.
void PrintTo(const Example& e, std::ostream* os) { *os << e.name; }

class DocumentedCase : public ::testing::TestWithParam<Example> {};

TEST_P(DocumentedCase, GivesTheExpectedBytes) {
  const Example& e = GetParam();
  Bytes destination = e.destination;
  const Bytes source = e.source;
  // Each step is channels times width, so every case is one packed frame with no gaps between
  // samples.
  const ULONG dStep = e.channels * e.destinationBytes;
  const ULONG sStep = e.channels * e.sourceBytes;
  WalkTable(e.table, destination.data(), e.channels, e.destinationBytes, dStep, source.data(), e.channels,
            e.sourceBytes, sStep, 1);
  EXPECT_EQ(destination, e.expected);
}

// GoogleTest accepts only letters, digits and underscores in parameter names, so every other
// character of the case name becomes an underscore.
INSTANTIATE_TEST_SUITE_P(Table, DocumentedCase, ::testing::ValuesIn(kExamples),
                         [](const ::testing::TestParamInfo<Example>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c; ++c)
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           return name;
                         });

// ---- every table entry against the formula, written out plainly ----

// Each instruction-set path this processor can take: the SSE2 runs always, the SSSE3 runs and the AVX2
// and AVX-512 mixing runs where present, the last with and without the dot products.
enum class Path { Sse2, Ssse3, Avx2, Avx512, Avx512Dot };

// Produces the text for SCOPED_TRACE, so a failure names the instruction-set path that was allowed
// when it happened.
const char* Describe(Path path) {
  return path == Path::Avx512Dot ? "AVX-512 runs with dot products"
         : path == Path::Avx512  ? "AVX-512 runs"
         : path == Path::Avx2 ? "AVX2 runs"
         : path == Path::Ssse3 ? "SSSE3 runs"
                               : "SSE2 runs";
}

std::vector<Path> Paths() {
  // SSE2 is always the first path. The others are appended only where they were compiled in and,
  // for AVX2 and AVX-512, only where the processor reports support.
  std::vector<Path> paths{Path::Sse2};
#if defined(ORVANE_CONVERT_SSSE3)
  paths.push_back(Path::Ssse3);
#endif
#if defined(ORVANE_CONVERT_AVX2)
  if (convert_avx2::Enabled()) paths.push_back(Path::Avx2);
#endif
#if defined(ORVANE_CONVERT_AVX512)
  if (convert_avx512::Enabled()) paths.push_back(Path::Avx512);
  {
    // Dot products are switched on only long enough to ask whether they would be used. The earlier
    // setting returned by the call is then put back, so listing the paths leaves the global state
    // as it found it.
    const bool dot = convert_avx512::AllowDotProducts(true);
    if (convert_avx512::DotProductsEnabled()) paths.push_back(Path::Avx512Dot);
    convert_avx512::AllowDotProducts(dot);
  }
#endif
  return paths;
}

// Allows exactly the instruction sets of one path for the lifetime of the object and restores the
// previous settings on destruction. The comparisons rely on the order of the Path enumerators: the
// AVX-512 path also allows AVX2 and SSSE3, while the SSE2 path turns off every wider set.
class PathSetting {
 public:
  explicit PathSetting(Path path) {
#if defined(ORVANE_CONVERT_SSSE3)
    previousSsse3_ = convert_ssse3::Allow(path != Path::Sse2);
#endif
#if defined(ORVANE_CONVERT_AVX2)
    previousAvx2_ = convert_avx2::Allow(path >= Path::Avx2);
#endif
#if defined(ORVANE_CONVERT_AVX512)
    previousAvx512_ = convert_avx512::Allow(path >= Path::Avx512);
    previousDot_ = convert_avx512::AllowDotProducts(path == Path::Avx512Dot);
#endif
  }
  ~PathSetting() {
#if defined(ORVANE_CONVERT_SSSE3)
    convert_ssse3::Allow(previousSsse3_);
#endif
#if defined(ORVANE_CONVERT_AVX2)
    convert_avx2::Allow(previousAvx2_);
#endif
#if defined(ORVANE_CONVERT_AVX512)
    convert_avx512::Allow(previousAvx512_);
    convert_avx512::AllowDotProducts(previousDot_);
#endif
  }
  // Copying is deleted because two objects would each restore the same saved settings when
  // destroyed.
  PathSetting(const PathSetting&) = delete;
  PathSetting& operator=(const PathSetting&) = delete;

 private:
  // These fields are unused when a set's macro is undefined, so the attribute keeps that build
  // free of warnings.
  [[maybe_unused]] bool previousSsse3_ = false;
  [[maybe_unused]] bool previousAvx2_ = false;
  [[maybe_unused]] bool previousAvx512_ = false;
  [[maybe_unused]] bool previousDot_ = false;
};

// Assembles width bytes least significant first, then sign-extends with an xor and a subtract. For
// FE FF at width 2: v is 0xFFFE, sign is 0x8000, v xor sign is 0x7FFE, and subtracting 0x8000
// gives -2. The width must be 1 to 8; every caller passes 2 to 4.
int64_t ReadSigned(const UCHAR* p, ULONG width) {
  uint64_t v = 0;
  for (ULONG i = 0; i < width; ++i) v |= uint64_t{p[i]} << (8 * i);
  const uint64_t sign = uint64_t{1} << (8 * width - 1);
  return static_cast<int64_t>((v ^ sign) - sign);
}

void WriteSigned(UCHAR* p, ULONG width, int64_t value) {
  for (ULONG i = 0; i < width; ++i) p[i] = static_cast<UCHAR>(static_cast<uint64_t>(value) >> (8 * i));
}

// Models which width pairs have real routines. Both widths must be 2 to 4. The mixer covers all
// nine such pairs, while the client table covers only pairs where one side is 4 bytes, so client
// (3, 3) and (2, 2) fall outside it.
bool Listed(Table table, ULONG d, ULONG s) {
  if (d < 2 || d > 4 || s < 2 || s > 4) return false;
  return table == Table::Mixer || d == 4 || s == 4;
}

// The source sample in the destination's precision: widened by multiplying, narrowed by an arithmetic
// shift that keeps the upper bytes.
int64_t Rescaled(int64_t s, ULONG d, ULONG sBytes) {
  // Widening multiplies by 256 for each extra byte, so an s16 value of 1 mixed into 3 bytes adds
  // 256.
  if (d >= sBytes) return s * (int64_t{1} << (8 * (d - sBytes)));
  // Narrowing shifts arithmetically, which rounds toward minus infinity: an s32 value of -255
  // shifted right by 8 into 3 bytes becomes -1, not 0.
  return s >> (8 * (sBytes - d));
}

// Reference for one sample. The client table writes the rescaled source over the destination. The
// mixer adds it to the destination and clamps the sum to the destination's signed range.
void ModelSample(Table table, UCHAR* dp, ULONG d, const UCHAR* sp, ULONG s) {
  const int64_t in = Rescaled(ReadSigned(sp, s), d, s);
  if (table == Table::Client) {
    WriteSigned(dp, d, in);
    return;
  }
  // The largest value d bytes can hold: 32767 for 2 bytes and 8388607 for 3.
  const int64_t high = (int64_t{1} << (8 * d - 1)) - 1;
  const int64_t low = -high - 1;
  int64_t sum = ReadSigned(dp, d) + in;
  // For example, 8388592 plus 16 in 3 bytes is clamped to 8388607.
  sum = sum > high ? high : sum < low ? low : sum;
  WriteSigned(dp, d, sum);
}

// Test samples from a fixed seed.
class SampleSource {
 public:
  // The xorshift state must be nonzero, because a zero state would produce only zeros. Every seed
  // in this file is nonzero.
  explicit SampleSource(uint64_t seed) : state_(seed) {}
  // Applies xorshift64 with shifts 13, 7 and 17, so a fixed seed always gives the same sequence.
  uint64_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  void Fill(Bytes& bytes, ULONG width) {
    // Widths that name no sample get plain random bytes, since there is no range to aim at.
    if (width == 0 || width > 4) {
      for (UCHAR& b : bytes) b = static_cast<UCHAR>(Next());
      return;
    }
    // Writes only whole samples. Any trailing partial sample is filled later by the tail loop.
    for (size_t i = 0; i + width <= bytes.size(); i += width) {
      const int64_t high = (int64_t{1} << (8 * width - 1)) - 1;
      int64_t v;
      // Extremes and near-extremes, where saturation and sign handling go wrong; quiet samples, whose sums
      // do not clip; and anything at all.
      const uint64_t kind = Next() % 8;
      if (kind == 0) {
        v = high;
      } else if (kind == 1) {
        v = -high - 1;
      } else if (kind == 2) {
        v = high - static_cast<int64_t>(Next() % 300);
      } else if (kind == 3) {
        v = -high - 1 + static_cast<int64_t>(Next() % 300);
      } else if (kind <= 5) {
        const int64_t quiet = (high + 1) / 16;
        v = static_cast<int64_t>(Next() % static_cast<uint64_t>(2 * quiet)) - quiet;
      } else {
        // Whatever the raw 64-bit value, WriteSigned keeps only its low width bytes.
        v = static_cast<int64_t>(Next());
      }
      WriteSigned(&bytes[i], width, v);
    }
    // Fills the bytes left over when the buffer length is not a multiple of the width. When the
    // length is a multiple, the loop starts at the end and runs zero times.
    for (size_t i = bytes.size() - bytes.size() % (width ? width : 1); i < bytes.size(); ++i)
      bytes[i] = static_cast<UCHAR>(Next());
  }

 private:
  uint64_t state_;
};

// Describes the frame shape of one side of a walk. Only the smaller of the two channel counts is
// converted per frame.
struct Layout {
  const char* name;
  ULONG destinationChannels;
  ULONG sourceChannels;
  ULONG destinationPad;  // bytes after the used samples of each destination frame
  ULONG sourcePad;
  // 128 bytes is one client frame: 32 channels of 4 bytes each.
  bool clientDestination;  // destination frames are 128-byte client frames
  bool clientSource;
};

const Layout kLayouts[] = {
    {"packed stereo", 2, 2, 0, 0, false, false},
    {"packed 8 channels", 8, 8, 0, 0, false, false},
    {"packed 32 channels", 32, 32, 0, 0, false, false},
    {"mono", 1, 1, 0, 0, false, false},
    {"odd channels with padding", 3, 5, 1, 3, false, false},
    {"stereo device into client frames", 32, 2, 0, 0, true, false},
    {"8 channels from client frames", 8, 32, 0, 0, false, true},
    {"client frames both sides", 32, 32, 0, 0, true, true},
    {"fewer destination channels", 2, 8, 0, 0, false, false},
    {"fewer source channels", 8, 2, 0, 0, false, false},
};

// Includes zero frames and counts just below, at and above 8, 16 and 32 frames.
const ULONG kFrameCounts[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 16, 17, 33, 100};

// Buffers are exactly as long as the frame walk may touch, so AddressSanitizer catches any access past them.
struct Walk {
  // The frame walk converts channels samples per frame, which is the lesser of the two channel
  // counts.
  ULONG dStep, sStep, channels;
  size_t dSize, sSize;
};

// Widths of 0 or above 4 are sized as 1 byte, so the buffers still exist. Each size ends at the
// last used sample rather than at a whole step. For "odd channels with padding" with 2-byte
// destination, 4-byte source and 3 frames: channels is 3, dStep is 7, sStep is 23, dSize is
// 2*7+3*2 = 20, and sSize is 2*23+3*4 = 58.
Walk Plan(const Layout& l, ULONG d, ULONG s, ULONG frames) {
  const ULONG dWidth = d == 0 || d > 4 ? 1 : d;
  const ULONG sWidth = s == 0 || s > 4 ? 1 : s;
  Walk w{};
  w.channels = l.destinationChannels < l.sourceChannels ? l.destinationChannels : l.sourceChannels;
  w.dStep = l.clientDestination ? 128 : l.destinationChannels * dWidth + l.destinationPad;
  w.sStep = l.clientSource ? 128 : l.sourceChannels * sWidth + l.sourcePad;
  w.dSize = frames == 0 ? 0 : size_t{frames - 1} * w.dStep + size_t{w.channels} * dWidth;
  w.sSize = frames == 0 ? 0 : size_t{frames - 1} * w.sStep + size_t{w.channels} * sWidth;
  return w;
}

struct EntryCase {
  Table table;
  ULONG destinationBytes;
  ULONG sourceBytes;
};

// Every pair of widths 0 to 4 for both tables, 50 cases in all, including the pairs with no
// routine.
std::vector<EntryCase> AllEntries() {
  std::vector<EntryCase> out;
  for (Table t : {Table::Client, Table::Mixer}) {
    for (ULONG d = 0; d <= 4; ++d)
      for (ULONG s = 0; s <= 4; ++s) out.push_back({t, d, s});
  }
  return out;
}

void PrintTo(const EntryCase& c, std::ostream* os) {
  *os << (c.table == Table::Client ? "client" : "mixer") << " (" << c.destinationBytes << ", "
      << c.sourceBytes << ")";
}

class TableEntry : public ::testing::TestWithParam<EntryCase> {};

TEST_P(TableEntry, FrameWalkMatchesTheFormulaInEveryLayout) {
  const EntryCase& c = GetParam();
  // The seed depends on both widths, so each entry draws its own data. One generator serves every
  // path, layout and frame count in turn.
  SampleSource random(0x9E3779B97F4A7C15ull ^ (c.destinationBytes * 131 + c.sourceBytes));
  for (Path p : Paths()) {
    PathSetting path(p);
    SCOPED_TRACE(Describe(p));
    for (const Layout& layout : kLayouts) {
      for (ULONG frames : kFrameCounts) {
        const Walk w = Plan(layout, c.destinationBytes, c.sourceBytes, frames);
        Bytes destination(w.dSize), source(w.sSize);
        random.Fill(destination, c.destinationBytes);
        random.Fill(source, c.sourceBytes);
        Bytes expected = destination;
        // Pairs with no routine expect the destination unchanged. The model is never reached for
        // widths of 0, which could not be indexed this way.
        if (Listed(c.table, c.destinationBytes, c.sourceBytes)) {
          for (ULONG f = 0; f < frames; ++f)
            for (ULONG ch = 0; ch < w.channels; ++ch)
              ModelSample(c.table, &expected[f * w.dStep + ch * c.destinationBytes], c.destinationBytes,
                          &source[f * w.sStep + ch * c.sourceBytes], c.sourceBytes);
        }
        const Bytes sourceBefore = source;
        // Empty buffers, which occur at zero frames, are passed as null rather than as the data
        // pointer of an empty vector.
        WalkTable(c.table, destination.empty() ? nullptr : destination.data(), layout.destinationChannels,
                  c.destinationBytes, w.dStep, source.empty() ? nullptr : source.data(),
                  layout.sourceChannels, c.sourceBytes, w.sStep, frames);
        ASSERT_EQ(destination, expected) << layout.name << ", " << frames << " frames";
        // Both routines must read the source without writing to it.
        ASSERT_EQ(source, sourceBefore) << layout.name << ", " << frames << " frames";
      }
    }
  }
}

TEST_P(TableEntry, PerFrameRoutineMatchesTheFormula) {
  const EntryCase& c = GetParam();
  // Calls the per-sample routine directly, without the frame walk, with count samples at a time.
  const SampleRoutineEntry& entry = c.table == Table::Client
                                        ? ClientConverterFor(c.destinationBytes, c.sourceBytes)
                                        : MixerFor(c.destinationBytes, c.sourceBytes);
  SampleSource random(77 + c.destinationBytes * 5 + c.sourceBytes);
  // A width of 0 still gets one byte per sample, so the routine receives real buffers.
  const ULONG dWidth = c.destinationBytes ? c.destinationBytes : 1;
  const ULONG sWidth = c.sourceBytes ? c.sourceBytes : 1;
  for (Path p : Paths()) {
    PathSetting path(p);
    SCOPED_TRACE(Describe(p));
    // Short runs, and long ones around the wide runs' threshold and their groups of sixteen.
    std::vector<ULONG> counts;
    for (ULONG count = 1; count <= 40; ++count) counts.push_back(count);
    for (ULONG count : {127u, 128u, 129u, 130u, 143u, 144u, 145u, 159u, 160u, 175u, 191u, 255u, 256u, 257u})
      counts.push_back(count);
    for (ULONG count : counts) {
      Bytes destination(size_t{count} * dWidth), source(size_t{count} * sWidth);
      random.Fill(destination, c.destinationBytes);
      random.Fill(source, c.sourceBytes);
      Bytes expected = destination;
      if (Listed(c.table, c.destinationBytes, c.sourceBytes))
        for (ULONG i = 0; i < count; ++i)
          ModelSample(c.table, &expected[i * c.destinationBytes], c.destinationBytes,
                      &source[i * c.sourceBytes], c.sourceBytes);
      entry.samples(destination.data(), source.data(), count);
      ASSERT_EQ(destination, expected) << count << " samples";
    }
  }
}

// Produces names such as Client_d4_s2 and Mixer_d0_s3.
INSTANTIATE_TEST_SUITE_P(AllWidths, TableEntry, ::testing::ValuesIn(AllEntries()),
                         [](const ::testing::TestParamInfo<EntryCase>& info) {
                           const EntryCase& c = info.param;
                           return std::string(c.table == Table::Client ? "Client" : "Mixer") + "_d" +
                                  std::to_string(c.destinationBytes) + "_s" + std::to_string(c.sourceBytes);
                         });

// The vector runs take sixteen samples at a time, then eight, then one by one, and runs of 128 or more
// mixed into 3 and 4 bytes go sixteen at a time in AVX2 first; every channel count from 1 to 32 on packed
// frames puts the seams at every place, and buffers at every offset within 16 bytes check that no load or
// store assumes alignment. Bytes before the destination must stay as they were.
TEST_P(TableEntry, PackedRunsMatchTheFormulaAtEveryChannelCountAndOffset) {
  const EntryCase& c = GetParam();
  const ULONG d = c.destinationBytes, s = c.sourceBytes;
  // Skips widths that name no sample, because these buffers are sized directly by width.
  if (d == 0 || d > 4 || s == 0 || s > 4) return;  // widths of no sample: the frame walk test covers them
  SampleSource random(0xC0FFEEull + d * 7 + s);
  for (Path p : Paths()) {
    PathSetting path(p);
    SCOPED_TRACE(Describe(p));
    for (ULONG channels = 1; channels <= 32; ++channels) {
      for (ULONG frames : {1u, 2u, 3u, 5u, 9u}) {
        const size_t samples = size_t{channels} * frames;
        // Shifts each buffer start within 16 bytes. With 3 channels and 5 frames, the destination
        // sits 4 bytes in and the source (4*3)%16 = 12 bytes in. The expected copy keeps the bytes
        // before the offset, so the comparison also catches writes before the destination.
        const size_t offset = (channels * 5 + frames) % 16;
        Bytes destination(offset + samples * d), source((offset * 3) % 16 + samples * s);
        random.Fill(destination, d);
        random.Fill(source, s);
        UCHAR* dp = destination.data() + offset;
        const UCHAR* sp = source.data() + (offset * 3) % 16;
        Bytes expected = destination;
        if (Listed(c.table, d, s))
          for (size_t i = 0; i < samples; ++i) ModelSample(c.table, &expected[offset + i * d], d, sp + i * s, s);
        // Steps equal channels times width, so frames are packed and the whole call is one run of
        // channels times frames samples.
        WalkTable(c.table, dp, channels, d, channels * d, sp, channels, s, channels * s, frames);
        ASSERT_EQ(destination, expected) << channels << " channels, " << frames << " frames, offset " << offset;
      }
    }
  }
}

// One clipping sample among quiet ones, at every place of runs that fill one, two and a half groups: the
// clamp is worked out for a whole group at once, so each lane must get its own limit and the quiet lanes
// around it their plain sums.
void OneClippingSampleAnywhere(ULONG d, ULONG s) {
  // The top of each signed range. The neighbours are placed at fractions of these so their sums
  // stay within range.
  const int64_t dHigh = (int64_t{1} << (8 * d - 1)) - 1, sHigh = (int64_t{1} << (8 * s - 1)) - 1;
  for (Path p : Paths()) {
    PathSetting path(p);
    SCOPED_TRACE(Describe(p));
    // The counts cover runs up to two and a half groups of sixteen, plus 136, which is above the
    // 128-sample threshold of the long runs.
    for (ULONG count : {8u, 16u, 24u, 32u, 40u, 136u}) {
      for (ULONG at = 0; at < count; ++at) {
        for (int64_t sign : {1, -1}) {
          Bytes destination(size_t{count} * d), source(size_t{count} * s);
          for (ULONG i = 0; i < count; ++i) {
            // Destinations cycle through -1, 0 and +1 eighths of full scale, and sources through
            // -2 to +2 sixteenths. Quiet sums therefore stay under a quarter of the range.
            WriteSigned(&destination[i * d], d, dHigh / 8 * (static_cast<int64_t>(i % 3) - 1));
            WriteSigned(&source[i * s], s, sHigh / 16 * (static_cast<int64_t>(i % 5) - 2));
          }
          WriteSigned(&destination[at * d], d, sign * (dHigh - 3));
          // Half of the source's full scale on top of a destination 3 below its limit always
          // clips. Mixing 4 bytes into 2: 0x3FFFFFFF shifted right by 16 gives 16383, and 32764
          // plus 16383 clamps to 32767.
          WriteSigned(&source[at * s], s, sign * (sHigh / 2));
          Bytes expected = destination;
          for (ULONG i = 0; i < count; ++i) ModelSample(Table::Mixer, &expected[i * d], d, &source[i * s], s);
          // All count samples form one frame of count channels, so the clipping sample falls at
          // every lane position of the vector groups.
          MixFrames(destination.data(), count, d, count * d, source.data(), count, s, count * s, 1);
          ASSERT_EQ(destination, expected) << count << " samples, clipping at " << at << ", sign " << sign;
          // Checks the limit itself as well, since the model and the routine could otherwise agree
          // on a wrong value.
          ASSERT_EQ(ReadSigned(&destination[at * d], d), sign > 0 ? dHigh : -dHigh - 1);
        }
      }
    }
  }
}

// Runs all nine listed width pairs of the mixer.
TEST(Mixers, OneClippingSampleAnywhereInARunSaturatesOnlyThere) {
  for (ULONG d = 2; d <= 4; ++d) {
    for (ULONG s = 2; s <= 4; ++s) {
      SCOPED_TRACE("mix " + std::to_string(s) + " bytes into " + std::to_string(d));
      OneClippingSampleAnywhere(d, s);
    }
  }
}

// Widths beyond the table, including values near 2^32. Plan sizes their buffers as 1-byte samples,
// so any write would also land outside those buffers.
TEST(FrameWalk, WidthsOutsideTheTableTouchNothing) {
  const EntryCase cases[] = {{Table::Client, 5, 4},
                             {Table::Client, 4, 6},
                             {Table::Mixer, 4, 0xFFFFFFFFu},
                             {Table::Mixer, 0x80000002u, 2}};
  for (const EntryCase& c : cases) {
    for (const Layout& layout : kLayouts) {
      const Walk w = Plan(layout, c.destinationBytes, c.sourceBytes, 9);
      Bytes destination(w.dSize, 0x3C);
      const Bytes source(w.sSize, 0x7E);
      WalkTable(c.table, destination.data(), layout.destinationChannels, c.destinationBytes, w.dStep,
                source.data(), layout.sourceChannels, c.sourceBytes, w.sStep, 9);
      ASSERT_EQ(destination, Bytes(w.dSize, 0x3C)) << layout.name;
    }
  }
}

// ---- the frame walks the engine makes ----

TEST(ConvertFrames, CaptureFillsOnlyTheDeviceChannelsOfEachClientFrame) {
  constexpr ULONG kFrames = 3;
  const Bytes device = Concat({Le(1, 2), Le(-1, 2), Le(0x1234, 2), Le(-32768, 2), Le(32767, 2), Le(0, 2)});
  Bytes client(kFrames * 128, 0xEE);
  // Device stereo s16 with a 4-byte step goes into 32-channel client frames with a 128-byte step.
  // Only the two shared channels of each frame are written.
  ConvertFrames(client.data(), 32, 4, 128, device.data(), 2, 2, 4, kFrames);
  // Each s16 value is multiplied by 65536: 1 becomes 0x10000 and -32768 becomes INT32_MIN.
  const int64_t expected[kFrames][2] = {{0x10000, -0x10000}, {0x12340000, -0x80000000LL}, {0x7FFF0000, 0}};
  for (ULONG f = 0; f < kFrames; ++f) {
    EXPECT_EQ(ReadSigned(&client[f * 128], 4), expected[f][0]) << "frame " << f;
    EXPECT_EQ(ReadSigned(&client[f * 128 + 4], 4), expected[f][1]) << "frame " << f;
    // The other 30 channels keep the 0xEE fill.
    for (ULONG b = 8; b < 128; ++b) ASSERT_EQ(client[f * 128 + b], 0xEE) << "frame " << f << " byte " << b;
  }
}

TEST(ConvertFrames, AsioPlaybackReachesA24BitRing) {
  // Client frames into a 24-bit stereo ring: upper three bytes of slots 0 and 1, the other slots unused.
  Bytes client(2 * 128, 0);
  // Shifted right by 8 this is 0x7FFFFF, the top of the 24-bit range.
  WriteSigned(&client[0], 4, 0x7FFFFF80);
  WriteSigned(&client[4], 4, -256);
  WriteSigned(&client[128], 4, 0x00000100);
  WriteSigned(&client[132], 4, -0x7FFFFFFF - 1);
  Bytes ring(2 * 6, 0);
  // Reads only channels 0 and 1 of each 128-byte client frame and packs them into 6-byte ring
  // frames.
  ConvertFrames(ring.data(), 2, 3, 6, client.data(), 32, 4, 128, 2);
  // -256 shifted right by 8 gives -1, 0x100 gives 1, and INT32_MIN gives -0x800000.
  EXPECT_EQ(ring, Concat({Le(0x7FFFFF, 3), Le(-1, 3), Le(1, 3), Le(-0x800000, 3)}));
}

TEST(ConvertFrames, NothingHappensWithoutBuffersFramesOrChannels) {
  Bytes destination(8, 0x5A);
  const Bytes source(8, 0x11);
  // In turn: no destination, no source, zero frames, no destination channels and no source
  // channels. Each of these calls must leave the destination's 0x5A fill as it is.
  ConvertFrames(nullptr, 2, 4, 8, source.data(), 2, 4, 8, 1);
  ConvertFrames(destination.data(), 2, 4, 8, nullptr, 2, 4, 8, 1);
  ConvertFrames(destination.data(), 2, 4, 8, source.data(), 2, 4, 8, 0);
  ConvertFrames(destination.data(), 0, 4, 8, source.data(), 2, 4, 8, 1);
  MixFrames(destination.data(), 2, 4, 8, source.data(), 0, 4, 8, 1);
  EXPECT_EQ(destination, Bytes(8, 0x5A));
}

TEST(SampleTableIndex, WidthsOutsideTheTableSelectTheEmptyEntry) {
  const ULONG widths[][2] = {{5, 2}, {2, 5}, {0xFFFFFFFFu, 4}, {4, 0x80000000u}, {0xFFFFFFFBu, 0}};
  for (const auto& w : widths) {
    // Any width pair outside the table maps to entry 0, whose routines are the ones that change
    // nothing.
    EXPECT_EQ(SampleTableIndex(w[0], w[1]), 0u) << w[0] << "," << w[1];
    EXPECT_EQ(ClientConverterFor(w[0], w[1]).frames, &NoFrameConversion);
    EXPECT_EQ(MixerFor(w[0], w[1]).samples, &NoSampleConversion);
  }
  // The pair (4, 3) is expected at index 23.
  EXPECT_EQ(SampleTableIndex(4, 3), 23u);
}

}  // namespace
