// What the 3-byte kernels' shuffles cost on this processor: eight independent chains of one instruction,
// so the figure is its throughput, not its latency. "per_pick" is the time per instruction over that of
// the one-register byte pick (vpermb), the cheapest full-width byte shuffle: the two-register pick
// (vpermt2b) that the eight-channel and two-channel copies use, the two-register dword pick (vpermt2d),
// the in-lane shuffle (vpshufb, also on 256-bit registers), the multishift (vpmultishiftqb), a blend, a
// three-input logic op, a shift and the saturating word dot product (vpdpwssds, VNNI), and 24-byte masked
// stores of 256-bit registers at a 24-byte stride. The "with_vpermb" forms run four chains of the instruction
// beside four of vpermb, against eight of vpermb: near 0.5, the instruction runs beside the picks on another
// port; near 1 or above, it takes the picks' port (or, for the dot product, whose chains wait five cycles a
// step, its latency shows). Runs only where the processor has AVX-512 VBMI (and the dot product where it has
// VNNI).
#include <benchmark/benchmark.h>

#include <chrono>

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
// GCC 12's AVX-512 intrinsics start from an "undefined" register that its own flow analysis then reports
// as used uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "platform/win32/processor_features.h"

namespace {

#define VBMI __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vnni")))

constexpr int kRounds = 4096;

enum class Op {
  Pick,
  PickTwo,
  PickTwoDwords,
  Shuffle,
  Shuffle256,
  MultiShift,
  Blend,
  Logic,
  Shift,
  DotProduct,
  Store24
};

// Stores go to this buffer, 24 bytes apart, within the first cache level.
alignas(64) unsigned char gStores[8 * 24 * 64 + 64];

template <Op op>
VBMI inline __m512i Apply(__m512i a, __m512i t, int round, int chain) {
  if constexpr (op == Op::Pick) return _mm512_permutexvar_epi8(t, a);
  if constexpr (op == Op::PickTwo) return _mm512_permutex2var_epi8(a, t, t);
  if constexpr (op == Op::PickTwoDwords) return _mm512_permutex2var_epi32(a, t, t);
  if constexpr (op == Op::Shuffle) return _mm512_shuffle_epi8(a, t);
  if constexpr (op == Op::Shuffle256)
    return _mm512_castsi256_si512(_mm256_shuffle_epi8(_mm512_castsi512_si256(a), _mm512_castsi512_si256(t)));
  if constexpr (op == Op::MultiShift) return _mm512_multishift_epi64_epi8(t, a);
  if constexpr (op == Op::Blend) return _mm512_mask_blend_epi8(0x0F0F0F0F0F0F0F0Full, a, t);
  if constexpr (op == Op::Shift) return _mm512_slli_epi32(a, 1);
  if constexpr (op == Op::DotProduct) return _mm512_dpwssds_epi32(a, t, t);
  if constexpr (op == Op::Store24) {
    _mm256_mask_storeu_epi8(gStores + 24 * (8 * (round & 63) + chain), 0xFFFFFF, _mm512_castsi512_si256(a));
    return a;
  }
  return _mm512_ternarylogic_epi32(a, t, t, 0x96);
}

// Seconds for kRounds rounds of eight independent instructions; `Mixed`: chains 1, 3, 5 and 7 take vpermb.
template <Op op, bool Mixed = false>
VBMI __attribute__((noinline)) double Time(int seed) {
  __m512i r[8];
  for (int i = 0; i < 8; ++i) r[i] = _mm512_set1_epi32(seed + i);
  const __m512i t = _mm512_set1_epi8(static_cast<char>(seed & 7));
  const auto start = std::chrono::steady_clock::now();
  for (int k = 0; k < kRounds; ++k) {
    for (int i = 0; i < 8; ++i)
      r[i] = Mixed && i % 2 == 1 ? Apply<Op::Pick>(r[i], t, k, i) : Apply<op>(r[i], t, k, i);
  }
  const auto end = std::chrono::steady_clock::now();
  __m512i all = r[0];
  for (int i = 1; i < 8; ++i) all = _mm512_xor_si512(all, r[i]);
  benchmark::DoNotOptimize(all);
  return std::chrono::duration<double>(end - start).count();
}

template <Op op, bool Mixed = false>
void Instruction(benchmark::State& state) {
  if (op == Op::DotProduct && !IsProcessorFeaturePresent(PF_AVX512_VNNI_INSTRUCTIONS_AVAILABLE)) {
    state.SkipWithError("the processor has no AVX-512 VNNI");
    return;
  }
  if (!IsProcessorFeaturePresent(PF_AVX512_VBMI_INSTRUCTIONS_AVAILABLE)) {
    state.SkipWithError("the processor has no AVX-512 VBMI");
    return;
  }
  double opSeconds = 0, pickSeconds = 0;
  int seed = 1;
  for (auto _ : state) {
    const double t = Time<op, Mixed>(seed);
    pickSeconds += Time<Op::Pick>(seed++);
    opSeconds += t;
    state.SetIterationTime(t);
  }
  state.counters["per_pick"] = pickSeconds > 0 ? opSeconds / pickSeconds : 0;
  state.counters["ns_per_instruction"] =
      opSeconds * 1e9 / (static_cast<double>(state.iterations()) * kRounds * 8);
}

BENCHMARK_TEMPLATE(Instruction, Op::PickTwo)->Name("vpermt2b")->UseManualTime();
BENCHMARK_TEMPLATE(Instruction, Op::PickTwoDwords)->Name("vpermt2d")->UseManualTime();
BENCHMARK_TEMPLATE(Instruction, Op::Shuffle)->Name("vpshufb")->UseManualTime();
BENCHMARK_TEMPLATE(Instruction, Op::Blend)->Name("vpblendmb")->UseManualTime();
BENCHMARK_TEMPLATE(Instruction, Op::Logic)->Name("vpternlogd")->UseManualTime();
BENCHMARK_TEMPLATE(Instruction, Op::Shuffle256)->Name("vpshufb_ymm")->UseManualTime();
BENCHMARK_TEMPLATE(Instruction, Op::MultiShift)->Name("vpmultishiftqb")->UseManualTime();
BENCHMARK_TEMPLATE(Instruction, Op::Shift)->Name("vpslld")->UseManualTime();
BENCHMARK_TEMPLATE(Instruction, Op::DotProduct)->Name("vpdpwssds")->UseManualTime();
BENCHMARK_TEMPLATE(Instruction, Op::Store24)->Name("store_24_bytes")->UseManualTime();
BENCHMARK_TEMPLATE(Instruction, Op::PickTwoDwords, true)->Name("vpermt2d_with_vpermb")->UseManualTime();
BENCHMARK_TEMPLATE(Instruction, Op::Shuffle256, true)->Name("vpshufb_ymm_with_vpermb")->UseManualTime();
BENCHMARK_TEMPLATE(Instruction, Op::MultiShift, true)->Name("vpmultishiftqb_with_vpermb")->UseManualTime();
BENCHMARK_TEMPLATE(Instruction, Op::Blend, true)->Name("vpblendmb_with_vpermb")->UseManualTime();
BENCHMARK_TEMPLATE(Instruction, Op::Shift, true)->Name("vpslld_with_vpermb")->UseManualTime();
BENCHMARK_TEMPLATE(Instruction, Op::DotProduct, true)->Name("vpdpwssds_with_vpermb")->UseManualTime();
BENCHMARK_TEMPLATE(Instruction, Op::Store24, true)->Name("store_24_bytes_with_vpermb")->UseManualTime();

}  // namespace

#endif

BENCHMARK_MAIN();
