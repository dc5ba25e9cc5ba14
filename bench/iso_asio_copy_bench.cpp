// The isochronous ASIO driver's copies between a device half (interleaved, any channel count) and the
// host's per-channel buffers, at 512 frames, against memcpy of the same payload in the same iteration.
// "vs_memcpy" is memcpy time over copy time (1.0: as fast as memcpy of the useful bytes). "IsoInterleave"
// and "IsoDeinterleave" are the driver's passes over every channel at once (32-bit samples through the slot
// copies, 16- and 24-bit ones through the sample-channel copies); the "OneChannelAtATime" forms copy each
// channel on its own, for comparison.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "asio/common/sample_interleave.h"
#include "asio/common/slot_copy.h"

namespace {

constexpr std::uint32_t kFrames = 512;

template <bool kInterleave, bool kAllChannels>
void Copy(benchmark::State& state) {
  const auto channels = static_cast<std::uint32_t>(state.range(0));
  const auto bytes = static_cast<std::uint32_t>(state.range(1));
  const std::uint32_t stride = channels * bytes;
  std::vector<std::uint32_t> deviceWords((kFrames * stride + 3) / 4, 1);
  auto* device = reinterpret_cast<std::uint8_t*>(deviceWords.data());
  std::vector<std::vector<std::uint32_t>> host(channels, std::vector<std::uint32_t>(kFrames, 2));
  std::vector<SlotReader> readers;
  std::vector<SlotWriter> writers;
  std::vector<SampleReader> sampleReaders;
  std::vector<SampleWriter> sampleWriters;
  for (std::uint32_t c = 0; c < channels; ++c) {
    readers.push_back({c, host[c].data()});
    writers.push_back({c, host[c].data()});
    sampleReaders.push_back({c, reinterpret_cast<std::uint8_t*>(host[c].data())});
    sampleWriters.push_back({c, reinterpret_cast<const std::uint8_t*>(host[c].data())});
  }
  std::vector<std::uint8_t> flatSource(channels * kFrames * bytes, 3), flatTarget(flatSource.size());
  double copyNs = 0, memcpyNs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (kAllChannels && bytes == 4) {
      if constexpr (kInterleave)
        interleaveSlots(writers.data(), channels, kFrames, channels, deviceWords.data());
      else
        deinterleaveSlots(deviceWords.data(), channels, kFrames, readers.data(), channels);
    } else if (kAllChannels) {
      if constexpr (kInterleave)
        interleaveSampleChannels(sampleWriters.data(), channels, kFrames, channels, bytes, device);
      else
        deinterleaveSampleChannels(device, channels, bytes, kFrames, sampleReaders.data(), channels);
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

BENCHMARK_TEMPLATE(Copy, true, true)->Name("IsoInterleave")->Apply(Shapes);
BENCHMARK_TEMPLATE(Copy, false, true)->Name("IsoDeinterleave")->Apply(Shapes);
BENCHMARK_TEMPLATE(Copy, true, false)->Name("IsoInterleaveOneChannelAtATime")->Apply(Shapes);
BENCHMARK_TEMPLATE(Copy, false, false)->Name("IsoDeinterleaveOneChannelAtATime")->Apply(Shapes);

}  // namespace

BENCHMARK_MAIN();
