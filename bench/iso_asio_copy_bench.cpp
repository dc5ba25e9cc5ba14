// The isochronous ASIO driver's copies between a device half (interleaved, any channel count) and the
// host's per-channel buffers, at 512 frames, against memcpy of the same payload in the same iteration.
// "vs_memcpy" is memcpy time over copy time (1.0: as fast as memcpy of the useful bytes). 32-bit samples
// go through the one-pass slot copies; 16- and 24-bit samples are copied one channel at a time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "asio/common/sample_interleave.h"
#include "asio/common/slot_copy.h"

namespace {

constexpr std::uint32_t kFrames = 512;

template <bool kInterleave>
void Copy(benchmark::State& state) {
  const auto channels = static_cast<std::uint32_t>(state.range(0));
  const auto bytes = static_cast<std::uint32_t>(state.range(1));
  const std::uint32_t stride = channels * bytes;
  std::vector<std::uint32_t> deviceWords((kFrames * stride + 3) / 4, 1);
  auto* device = reinterpret_cast<std::uint8_t*>(deviceWords.data());
  std::vector<std::vector<std::uint32_t>> host(channels, std::vector<std::uint32_t>(kFrames, 2));
  std::vector<SlotReader> readers;
  std::vector<SlotWriter> writers;
  for (std::uint32_t c = 0; c < channels; ++c) {
    readers.push_back({c, host[c].data()});
    writers.push_back({c, host[c].data()});
  }
  std::vector<std::uint8_t> flatSource(channels * kFrames * bytes, 3), flatTarget(flatSource.size());
  double copyNs = 0, memcpyNs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (bytes == 4) {
      if constexpr (kInterleave)
        interleaveSlots(writers.data(), channels, kFrames, channels, deviceWords.data());
      else
        deinterleaveSlots(deviceWords.data(), channels, kFrames, readers.data(), channels);
    } else {
      for (std::uint32_t c = 0; c < channels; ++c) {
        auto* h = reinterpret_cast<std::uint8_t*>(host[c].data());
        if constexpr (kInterleave)
          interleaveSamples(h, device + c * bytes, stride, bytes, kFrames);
        else
          deinterleaveSamples(device + c * bytes, stride, bytes, kFrames, h);
      }
    }
    benchmark::ClobberMemory();
    auto t1 = std::chrono::steady_clock::now();
    std::memcpy(flatTarget.data(), flatSource.data(), flatSource.size());
    benchmark::ClobberMemory();
    auto t2 = std::chrono::steady_clock::now();
    copyNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    memcpyNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  state.counters["vs_memcpy"] = copyNs > 0 ? memcpyNs / copyNs : 0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * channels * kFrames * bytes);
}

void Shapes(benchmark::internal::Benchmark* b) {
  for (int bytes : {2, 3, 4})
    for (int channels : {2, 8, 32}) b->Args({channels, bytes});
  b->ArgNames({"channels", "bytes"});
}

BENCHMARK_TEMPLATE(Copy, true)->Name("IsoInterleave")->Apply(Shapes);
BENCHMARK_TEMPLATE(Copy, false)->Name("IsoDeinterleave")->Apply(Shapes);

}  // namespace

BENCHMARK_MAIN();
