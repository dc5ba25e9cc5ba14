// What the 3-byte kernels' shuffles cost on this processor: eight independent chains of one instruction,
// so the figure is its throughput, not its latency. "per_pick" is the time per instruction over that of
// the one-register byte pick (vpermb), the cheapest full-width byte shuffle: the two-register pick
// (vpermt2b) that the eight-channel and two-channel copies use, the two-register dword pick (vpermt2d),
// the in-lane shuffle (vpshufb), and a blend and a three-input logic op, which need not take the shuffle
// port. Runs only where the processor has AVX-512 VBMI.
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

#define VBMI __attribute__((target("avx512f,avx512bw,avx512vbmi")))

constexpr int kRounds = 4096;

enum class Op { Pick, PickTwo, PickTwoDwords, Shuffle, Blend, Logic };

template <Op op>
VBMI inline __m512i Apply(__m512i a, __m512i t) {
  if constexpr (op == Op::Pick) return _mm512_permutexvar_epi8(t, a);
  if constexpr (op == Op::PickTwo) return _mm512_permutex2var_epi8(a, t, t);
  if constexpr (op == Op::PickTwoDwords) return _mm512_permutex2var_epi32(a, t, t);
  if constexpr (op == Op::Shuffle) return _mm512_shuffle_epi8(a, t);
  if constexpr (op == Op::Blend) return _mm512_mask_blend_epi8(0x0F0F0F0F0F0F0F0Full, a, t);
  return _mm512_ternarylogic_epi32(a, t, t, 0x96);
}

// Seconds for kRounds rounds of eight independent instructions.
template <Op op>
VBMI __attribute__((noinline)) double Time(int seed) {
  __m512i r[8];
  for (int i = 0; i < 8; ++i) r[i] = _mm512_set1_epi32(seed + i);
  const __m512i t = _mm512_set1_epi8(static_cast<char>(seed & 7));
  const auto start = std::chrono::steady_clock::now();
  for (int k = 0; k < kRounds; ++k) {
    for (int i = 0; i < 8; ++i) r[i] = Apply<op>(r[i], t);
  }
  const auto end = std::chrono::steady_clock::now();
  __m512i all = r[0];
  for (int i = 1; i < 8; ++i) all = _mm512_xor_si512(all, r[i]);
  benchmark::DoNotOptimize(all);
  return std::chrono::duration<double>(end - start).count();
}

template <Op op>
void Instruction(benchmark::State& state) {
  if (!IsProcessorFeaturePresent(PF_AVX512_VBMI_INSTRUCTIONS_AVAILABLE)) {
    state.SkipWithError("the processor has no AVX-512 VBMI");
    return;
  }
  double opSeconds = 0, pickSeconds = 0;
  int seed = 1;
  for (auto _ : state) {
    const double t = Time<op>(seed);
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

}  // namespace

#endif

BENCHMARK_MAIN();
