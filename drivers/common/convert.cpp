// Sample converters and mixers with their block forms.
#include "drivers/common/convert.h"

#include <cstring>

#include "drivers/common/convert_avx2.h"
#include "drivers/common/convert_avx512.h"
#include "drivers/common/convert_ssse3.h"
#include "drivers/common/sample_lanes.h"

namespace {

using namespace sample_lanes;

#if defined(ORVANE_SAMPLE_LANES_SSE2)

// A group of samples handled in vector registers: N registers of four samples each when the destination is
// 2 or 4 bytes wide, four samples packed as they lie when it is 3 bytes wide.
template <ULONG D, ULONG S, bool Mix, size_t N>
struct Group {
  static constexpr size_t samples = D == 3 ? 4 : 4 * N;
  // Loading 3-byte samples reads up to two bytes past the group: one more sample must follow it.
  static constexpr size_t readsPast = (S == 3 || (Mix && D == 3)) ? 1 : 0;

  static void Process(UCHAR* destination, const UCHAR* source) {
    if constexpr (D == 3) {
      // 3-byte destinations stay packed: two samples per 64-bit half, added field by field.
      const __m128i in = PairsOf<S>(source);
      if constexpr (Mix) {
        bool clipped;
        const __m128i sum = AddPairs3(LoadPairs3(destination), in, clipped);
        if (clipped) {
          for (size_t i = 0; i < samples; ++i) ProcessSample<D, S, Mix>(destination + i * D, source + i * S);
          return;
        }
        StorePairs3(destination, sum);
      } else {
        StorePairs3(destination, in);
      }
    } else if constexpr (D == 2) {
      // Sixteen-bit destinations saturate natively in 16-bit lanes.
      static_assert(N % 2 == 0);
      __m128i* out = reinterpret_cast<__m128i*>(destination);
      for (size_t i = 0; i < N / 2; ++i) {
        const __m128i in = LoadUpperHalves<S>(source + 8 * S * i);
        _mm_storeu_si128(out + i, Mix ? _mm_adds_epi16(_mm_loadu_si128(out + i), in) : in);
      }
    } else {
      static_assert(D == 4);
      __m128i lanes[N];
      LoadLanesN<S>(source, lanes);
      StoreLanes<Mix>(destination, lanes);
    }
  }
};

// Whole groups from sample i on, while a group and what it reads past fit in count; returns the next sample.
template <class G, ULONG D, ULONG S>
inline size_t RunGroups(UCHAR* destination, const UCHAR* source, size_t i, size_t count) {
  for (; i + G::samples + G::readsPast <= count; i += G::samples)
    G::Process(destination + i * D, source + i * S);
  return i;
}

#endif  // ORVANE_SAMPLE_LANES_SSE2

// count consecutive samples: long mixing runs into 3 and 4-byte samples sixteen at a time in AVX-512 or
// AVX2, then in groups of 32 or 16, then eight (a frame of eight channels between client slots), then one
// by one.
template <ULONG D, ULONG S, bool Mix>
inline void ProcessRun(UCHAR* destination, const UCHAR* source, size_t count) {
#if defined(ORVANE_CONVERT_AVX512)
  if constexpr (Mix && D >= 3) {
    if (count >= convert_avx512::MinimumRun && convert_avx512::Enabled()) {
      const size_t mixed = convert_avx512::Mix<D, S>(destination, source, count);
      destination += mixed * D;
      source += mixed * S;
      count -= mixed;
    }
  }
#endif
#if defined(ORVANE_CONVERT_AVX2)
  // 4-byte sources into 3 bytes gain nothing over the SSSE3 runs, which load them whole.
  if constexpr (Mix && D >= 3 && D >= S && !(D == 3 && S == 4)) {
    if (count >= convert_avx2::MinimumRun && convert_avx2::Enabled()) {
      const size_t mixed = convert_avx2::Mix<D, S>(destination, source, count);
      destination += mixed * D;
      source += mixed * S;
      count -= mixed;
    }
  }
#endif
#if defined(ORVANE_CONVERT_SSSE3)
  if constexpr (D == 3 || S == 3) {
    if (count >= convert_ssse3::MinimumRun && convert_ssse3::Enabled()) {
      convert_ssse3::Run<D, S, Mix>(destination, source, count);
      return;
    }
  }
#endif
  size_t i = 0;
#if defined(ORVANE_SAMPLE_LANES_SSE2)
  // Four 16-byte stores a turn: 32 samples into 16-bit destinations, 16 into 32-bit ones.
  if constexpr (D == 2) i = RunGroups<Group<D, S, Mix, 8>, D, S>(destination, source, i, count);
  i = RunGroups<Group<D, S, Mix, 4>, D, S>(destination, source, i, count);
  i = RunGroups<Group<D, S, Mix, 2>, D, S>(destination, source, i, count);
#endif
  for (; i < count; ++i) ProcessSample<D, S, Mix>(destination + i * D, source + i * S);
}

template <ULONG D, ULONG S, bool Mix>
void Samples(void* destination, const void* source, ULONG count) {
  ProcessRun<D, S, Mix>(static_cast<UCHAR*>(destination), static_cast<const UCHAR*>(source), count);
}

template <ULONG D, ULONG S, bool Mix>
void Frames(UCHAR* destination, ULONG destinationStep, const UCHAR* source, ULONG sourceStep, ULONG channels,
            ULONG frames) {
  if (frames == 1 || (destinationStep == channels * D && sourceStep == channels * S)) {
    ProcessRun<D, S, Mix>(destination, source, static_cast<size_t>(channels) * frames);
    return;
  }
  for (ULONG f = 0; f < frames; ++f) {
    ProcessRun<D, S, Mix>(destination, source, channels);
    destination += destinationStep;
    source += sourceStep;
  }
}

}  // namespace

void NoSampleConversion(void*, const void*, ULONG) {}
void NoFrameConversion(UCHAR*, ULONG, const UCHAR*, ULONG, ULONG, ULONG) {}

void ConvertS16ToS32(void* d, const void* s, ULONG n) { Samples<4, 2, false>(d, s, n); }
void ConvertS24ToS32(void* d, const void* s, ULONG n) { Samples<4, 3, false>(d, s, n); }
void CopySamples(void* d, const void* s, ULONG n) { std::memcpy(d, s, static_cast<size_t>(n) * 4); }
void ConvertS32ToS16(void* d, const void* s, ULONG n) { Samples<2, 4, false>(d, s, n); }
void ConvertS32ToS24(void* d, const void* s, ULONG n) { Samples<3, 4, false>(d, s, n); }

void MixS16IntoS16(void* d, const void* s, ULONG n) { Samples<2, 2, true>(d, s, n); }
void MixS24IntoS16(void* d, const void* s, ULONG n) { Samples<2, 3, true>(d, s, n); }
void MixS32IntoS16(void* d, const void* s, ULONG n) { Samples<2, 4, true>(d, s, n); }
void MixS16IntoS24(void* d, const void* s, ULONG n) { Samples<3, 2, true>(d, s, n); }
void MixS24IntoS24(void* d, const void* s, ULONG n) { Samples<3, 3, true>(d, s, n); }
void MixS32IntoS24(void* d, const void* s, ULONG n) { Samples<3, 4, true>(d, s, n); }
void MixS16IntoS32(void* d, const void* s, ULONG n) { Samples<4, 2, true>(d, s, n); }
void MixS24IntoS32(void* d, const void* s, ULONG n) { Samples<4, 3, true>(d, s, n); }
void MixS32IntoS32(void* d, const void* s, ULONG n) { Samples<4, 4, true>(d, s, n); }

void ConvertS16ToS32Frames(UCHAR* d, ULONG ds, const UCHAR* s, ULONG ss, ULONG c, ULONG f) {
  Frames<4, 2, false>(d, ds, s, ss, c, f);
}
void ConvertS24ToS32Frames(UCHAR* d, ULONG ds, const UCHAR* s, ULONG ss, ULONG c, ULONG f) {
  Frames<4, 3, false>(d, ds, s, ss, c, f);
}
void CopySamplesFrames(UCHAR* d, ULONG ds, const UCHAR* s, ULONG ss, ULONG c, ULONG f) {
  const size_t frameBytes = static_cast<size_t>(c) * 4;
  if (f == 1 || (ds == frameBytes && ss == frameBytes)) {
    std::memcpy(d, s, frameBytes * f);
    return;
  }
  for (ULONG i = 0; i < f; ++i, d += ds, s += ss) std::memcpy(d, s, frameBytes);
}
void ConvertS32ToS16Frames(UCHAR* d, ULONG ds, const UCHAR* s, ULONG ss, ULONG c, ULONG f) {
  Frames<2, 4, false>(d, ds, s, ss, c, f);
}
void ConvertS32ToS24Frames(UCHAR* d, ULONG ds, const UCHAR* s, ULONG ss, ULONG c, ULONG f) {
  Frames<3, 4, false>(d, ds, s, ss, c, f);
}
void MixS16IntoS16Frames(UCHAR* d, ULONG ds, const UCHAR* s, ULONG ss, ULONG c, ULONG f) {
  Frames<2, 2, true>(d, ds, s, ss, c, f);
}
void MixS24IntoS16Frames(UCHAR* d, ULONG ds, const UCHAR* s, ULONG ss, ULONG c, ULONG f) {
  Frames<2, 3, true>(d, ds, s, ss, c, f);
}
void MixS32IntoS16Frames(UCHAR* d, ULONG ds, const UCHAR* s, ULONG ss, ULONG c, ULONG f) {
  Frames<2, 4, true>(d, ds, s, ss, c, f);
}
void MixS16IntoS24Frames(UCHAR* d, ULONG ds, const UCHAR* s, ULONG ss, ULONG c, ULONG f) {
  Frames<3, 2, true>(d, ds, s, ss, c, f);
}
void MixS24IntoS24Frames(UCHAR* d, ULONG ds, const UCHAR* s, ULONG ss, ULONG c, ULONG f) {
  Frames<3, 3, true>(d, ds, s, ss, c, f);
}
void MixS32IntoS24Frames(UCHAR* d, ULONG ds, const UCHAR* s, ULONG ss, ULONG c, ULONG f) {
  Frames<3, 4, true>(d, ds, s, ss, c, f);
}
void MixS16IntoS32Frames(UCHAR* d, ULONG ds, const UCHAR* s, ULONG ss, ULONG c, ULONG f) {
  Frames<4, 2, true>(d, ds, s, ss, c, f);
}
void MixS24IntoS32Frames(UCHAR* d, ULONG ds, const UCHAR* s, ULONG ss, ULONG c, ULONG f) {
  Frames<4, 3, true>(d, ds, s, ss, c, f);
}
void MixS32IntoS32Frames(UCHAR* d, ULONG ds, const UCHAR* s, ULONG ss, ULONG c, ULONG f) {
  Frames<4, 4, true>(d, ds, s, ss, c, f);
}
