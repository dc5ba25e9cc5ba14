// The isochronous render and capture data paths against memcpy of the same bytes, timed in the same
// iteration so both see the same machine: MixFrames at the six filled mixer cells, the DSD copy, and the
// capture conversion from device frames into Windows frames. One render transfer's worth (8 ms at 48 kHz)
// per call, cache-hot, as the engine moves it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "drivers/common/capture_convert.h"
#include "drivers/iso/mixer_table.h"

using namespace drivers::iso;

namespace {

using Clock = std::chrono::steady_clock;
constexpr ULONG kFrames = 8 * 48;

// Runs `work` and a memcpy of `bytes` each iteration; reports the work's time over memcpy's.
template <class Work>
void AgainstMemcpy(benchmark::State& state, size_t bytes, Work work) {
  std::vector<UCHAR> from(bytes, 0x21), to(bytes);
  double workNs = 0, copyNs = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    work();
    const auto t1 = Clock::now();
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
    const auto t2 = Clock::now();
    workNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    copyNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  state.counters["ratio_to_memcpy"] = copyNs > 0 ? workNs / copyNs : 0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

void Mix(benchmark::State& state) {
  const ULONG sourceBits = static_cast<ULONG>(state.range(0));
  const ULONG destinationBits = static_cast<ULONG>(state.range(1));
  const ULONG channels = static_cast<ULONG>(state.range(2));
  const ULONG sourceFrame = channels * sourceBits / 8, destinationFrame = channels * destinationBits / 8;
  std::vector<UCHAR> source(kFrames * sourceFrame, 0x12), destination(kFrames * destinationFrame, 0x01);
  SaturatingMixer mixer = MixerFor(destinationBits, sourceBits);
  AgainstMemcpy(state, destination.size(), [&] {
    MixFrames(mixer, destination.data(), destinationFrame, source.data(), sourceFrame, channels, kFrames);
    benchmark::DoNotOptimize(destination.data());
  });
}
BENCHMARK(Mix)
    ->ArgNames({"src", "dst", "ch"})
    ->ArgsProduct({{16}, {16, 24, 32}, {2, 8}})
    ->ArgsProduct({{24}, {24, 32}, {2, 8}})
    ->ArgsProduct({{32}, {32}, {2, 8}});

void DsdCopy(benchmark::State& state) {
  const ULONG channels = static_cast<ULONG>(state.range(0));
  const ULONG frame = channels * 4;
  std::vector<UCHAR> source(kFrames * frame, 0x69), destination(kFrames * frame, 0x96);
  AgainstMemcpy(state, destination.size(), [&] {
    MixFrames(&kDsdCopy, destination.data(), frame, source.data(), frame, channels, kFrames);
    benchmark::DoNotOptimize(destination.data());
  });
}
BENCHMARK(DsdCopy)->ArgName("ch")->Arg(2)->Arg(8);

void CaptureConversion(benchmark::State& state) {
  const ULONG deviceBytes = static_cast<ULONG>(state.range(0));
  const ULONG windowsBytes = static_cast<ULONG>(state.range(1));
  const ULONG channels = static_cast<ULONG>(state.range(2));
  const ULONG deviceFrame = channels * deviceBytes;
  std::vector<UCHAR> device(kFrames * deviceFrame, 0x33), windows(kFrames * channels * windowsBytes);
  AgainstMemcpy(state, windows.size(), [&] {
    ConvertCaptureFrames(windows.data(), channels, windowsBytes, device.data(), channels, deviceBytes, deviceFrame,
                         kFrames);
    benchmark::DoNotOptimize(windows.data());
  });
}
BENCHMARK(CaptureConversion)
    ->ArgNames({"dev", "win", "ch"})
    ->ArgsProduct({{2}, {2}, {2, 8}})
    ->ArgsProduct({{3}, {2, 3, 4}, {2, 8}})
    ->ArgsProduct({{4}, {2, 4}, {2, 8}});

}  // namespace

BENCHMARK_MAIN();
