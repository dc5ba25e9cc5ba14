// The ASIO drivers' copies between the device's 128-byte frames and the host's per-channel halves, for 2,
// 8 and 32 channels at 512 frames, against memcpy of the same payload in the same iteration (so both see
// the same machine load). Reported: memcpy time over copy time as "vs_memcpy" (1.0 means as fast as
// memcpy of the useful bytes; higher is faster). "Interleave"/"Deinterleave" are the drivers' pass over
// every channel at once; the "OneChannelAtATime" forms copy each channel on its own, for comparison.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "asio/bulk/blk_layout.h"
#include "asio/common/slot_copy.h"

namespace {

constexpr std::uint32_t kFrames = 512;

template <bool kInterleave, bool kAllChannels>
void Copy(benchmark::State& state) {
  const auto channels = static_cast<std::uint32_t>(state.range(0));
  std::vector<std::uint32_t> device(kFrames * kFrameSlots, 1);
  std::vector<std::vector<std::uint32_t>> host(channels, std::vector<std::uint32_t>(kFrames, 2));
  std::vector<SlotReader> readers;
  std::vector<SlotWriter> writers;
  for (std::uint32_t c = 0; c < channels; ++c) {
    readers.push_back({c, host[c].data()});
    writers.push_back({c, host[c].data()});
  }
  std::vector<std::uint32_t> flatSource(channels * kFrames, 3), flatTarget(channels * kFrames);
  double copyNs = 0, memcpyNs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if constexpr (kAllChannels) {
      if constexpr (kInterleave)
        interleaveSlots(writers.data(), channels, kFrames, kFrameSlots, device.data());
      else
        deinterleaveSlots(device.data(), kFrameSlots, kFrames, readers.data(), channels);
    } else {
      for (std::uint32_t c = 0; c < channels; ++c) {
        if constexpr (kInterleave)
          interleaveChannel(host[c].data(), c, kFrames, device.data());
        else
          deinterleaveChannel(device.data(), c, kFrames, host[c].data());
      }
    }
    benchmark::ClobberMemory();
    auto t1 = std::chrono::steady_clock::now();
    std::memcpy(flatTarget.data(), flatSource.data(), flatSource.size() * 4);
    benchmark::ClobberMemory();
    auto t2 = std::chrono::steady_clock::now();
    copyNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    memcpyNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  state.counters["vs_memcpy"] = copyNs > 0 ? memcpyNs / copyNs : 0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * channels * kFrames * 4);
}

BENCHMARK_TEMPLATE(Copy, true, true)->Name("Interleave")->Arg(2)->Arg(8)->Arg(32);
BENCHMARK_TEMPLATE(Copy, false, true)->Name("Deinterleave")->Arg(2)->Arg(8)->Arg(32);
BENCHMARK_TEMPLATE(Copy, true, false)->Name("InterleaveOneChannelAtATime")->Arg(2)->Arg(8)->Arg(32);
BENCHMARK_TEMPLATE(Copy, false, false)->Name("DeinterleaveOneChannelAtATime")->Arg(2)->Arg(8)->Arg(32);

}  // namespace

BENCHMARK_MAIN();
