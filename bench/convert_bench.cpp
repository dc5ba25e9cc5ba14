// Throughput of every sample converter and mixer against two copies of the same bytes, measured in the same
// iteration so that all three see the same machine load and clock: a copy loop in 128-bit registers, the
// width the driver's routines keep to, and the C library's memcpy, which uses whatever the processor has.
#include <benchmark/benchmark.h>
#include <emmintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "drivers/bulk/convert_table.h"
#include "drivers/common/convert.h"

using namespace drivers::bulk;

namespace {

struct Routine {
  const char* name;
  bool mix;
  ULONG destinationBytes;
  ULONG sourceBytes;
};

const Routine kRoutines[] = {
    {"ConvertS16ToS32", false, 4, 2}, {"ConvertS24ToS32", false, 4, 3}, {"CopySamples", false, 4, 4},
    {"ConvertS32ToS16", false, 2, 4}, {"ConvertS32ToS24", false, 3, 4}, {"MixS16IntoS16", true, 2, 2},
    {"MixS24IntoS16", true, 2, 3},    {"MixS32IntoS16", true, 2, 4},    {"MixS16IntoS24", true, 3, 2},
    {"MixS24IntoS24", true, 3, 3},    {"MixS32IntoS24", true, 3, 4},    {"MixS16IntoS32", true, 4, 2},
    {"MixS24IntoS32", true, 4, 3},    {"MixS32IntoS32", true, 4, 4},
};

const ULONG kChannels[] = {2, 8, 32};

struct WorkingSet {
  const char* name;
  size_t bytes;
};

// One capture transfer buffer, cache-hot; and a set well beyond the caches, where both the routine and
// memcpy wait on memory.
const WorkingSet kWorkingSets[] = {{"16KiB", 16 * 1024}, {"64MiB", 64 * 1024 * 1024}};

using Clock = std::chrono::steady_clock;

// The 128-bit reference: four loads and four stores a turn, then one at a time, then the last bytes. The
// empty asm keeps the compiler from seeing a memcpy in the loop and calling it instead.
__attribute__((noinline)) void CopySse(UCHAR* to, const UCHAR* from, size_t bytes) {
  size_t i = 0;
  for (; i + 64 <= bytes; i += 64) {
    __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
    __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 16));
    __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 32));
    __m128i v3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 48));
    asm("" : "+x"(v0), "+x"(v1), "+x"(v2), "+x"(v3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), v0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i + 16), v1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i + 32), v2);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i + 48), v3);
  }
  for (; i + 16 <= bytes; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
    asm("" : "+x"(v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), v);
  }
  if (i < bytes) std::memcpy(to + i, from + i, bytes - i);
}

// A buffer at a chosen offset within a page. Large allocations all start at one page offset, and streams
// at equal or nearby offsets collide in the caches and in the processor's store-to-load address check; real
// buffers sit anywhere. Each buffer here gets its own offset, the same in every run.
class PagePlaced {
 public:
  PagePlaced(size_t bytes, size_t offset, UCHAR fill) : storage_(bytes + 2 * 4096, fill) {
    const auto base = reinterpret_cast<uintptr_t>(storage_.data());
    data_ = storage_.data() + ((4096 - base % 4096) % 4096) + offset;
  }
  UCHAR* data() { return data_; }
  UCHAR& operator[](size_t i) { return data_[i]; }

 private:
  std::vector<UCHAR> storage_;
  UCHAR* data_;
};

void Measure(benchmark::State& state, const Routine& r, ULONG channels, size_t budget) {
  const size_t widest = std::max(r.destinationBytes, r.sourceBytes);
  const ULONG frames = static_cast<ULONG>(budget / (widest * channels));
  const size_t bytes = size_t{frames} * channels * widest;
  const ULONG dStep = channels * r.destinationBytes;
  const ULONG sStep = channels * r.sourceBytes;
  PagePlaced destination(size_t{frames} * dStep, 0, 0x11);
  // A signal at a quarter of full scale and its negation, mixed in turn: the destination returns to
  // where it was after every two passes and never clips, as in use, where the ring holds silence or
  // one client's audio when Windows audio is mixed in. The source changes sign every `shift` bytes (whole
  // frames and whole cache lines) and passes start at its beginning and `shift` bytes in, in turn, so one
  // buffer barely longer than the set serves both: the routine's working set stays the set's size plus
  // the destination, like the copies', and both passes read from where the copies do within a line.
  const size_t shift = std::lcm<size_t>(sStep, 64);
  const size_t sourceSize = size_t{frames} * sStep + shift;
  PagePlaced source(sourceSize, 1088, 0);
  for (size_t frame = 0; frame * sStep < sourceSize; ++frame) {
    for (ULONG c = 0; c < channels; ++c) {
      const int64_t value = static_cast<int64_t>((c * 2654435761u) % 65536) - 32768;  // 16 bits of noise
      // Whole 16-bit steps: a source cut to a 16-bit destination then loses nothing, so s and -s cancel.
      const int64_t scaled = value / 4 * (int64_t{1} << (8 * r.sourceBytes - 16));
      const int64_t sample = (frame * sStep / shift) % 2 ? -scaled : scaled;
      for (ULONG b = 0; b < r.sourceBytes; ++b)
        source[frame * sStep + c * r.sourceBytes + b] = static_cast<UCHAR>(static_cast<uint64_t>(sample) >> (8 * b));
    }
  }
  PagePlaced copyFrom(bytes, 3264, 0x22), copyTo(bytes, 448, 0);
  // Small sets repeat within one timing so the clock's own cost stays out of the figure.
  const int passes = static_cast<int>(std::max<size_t>(1, (1u << 20) / bytes));
  size_t turn = 0;

  // Seconds spent in the routine and in each reference. The three take turns within every iteration, so a
  // change of load or clock on the shared machine reaches all of them alike.
  double routineSeconds = 0, sseSeconds = 0, memcpySeconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int p = 0; p < passes; ++p) {
      const UCHAR* from = source.data() + (turn++ & 1) * shift;
      if (r.mix) {
        MixFrames(destination.data(), channels, r.destinationBytes, dStep, from, channels, r.sourceBytes,
                  sStep, frames);
      } else {
        ConvertFrames(destination.data(), channels, r.destinationBytes, dStep, from, channels, r.sourceBytes,
                      sStep, frames);
      }
      benchmark::ClobberMemory();
    }
    const auto t1 = Clock::now();
    for (int p = 0; p < passes; ++p) {
      CopySse(copyTo.data(), copyFrom.data(), bytes);
      benchmark::ClobberMemory();
    }
    const auto t2 = Clock::now();
    for (int p = 0; p < passes; ++p) {
      std::memcpy(copyTo.data(), copyFrom.data(), bytes);
      benchmark::ClobberMemory();
    }
    const auto t3 = Clock::now();
    const double routine = std::chrono::duration<double>(t1 - t0).count();
    routineSeconds += routine;
    sseSeconds += std::chrono::duration<double>(t2 - t1).count();
    memcpySeconds += std::chrono::duration<double>(t3 - t2).count();
    state.SetIterationTime(routine);
  }
  benchmark::DoNotOptimize(destination.data());
  benchmark::DoNotOptimize(copyTo.data());
  // After an even number of passes a mixer's destination is back where it started, unless something
  // clipped: then the figure would time the clamp, not the common path.
  if (r.mix && turn % 2 == 0) {
    for (size_t i = 0; i < size_t{frames} * dStep; ++i) {
      if (destination[i] != 0x11) {
        state.SkipWithError("the mixed destination clipped");
        break;
      }
    }
  }
  const double total = double(bytes) * passes * double(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(total));
  const auto rate = [total](double seconds) { return benchmark::Counter(seconds > 0 ? total / seconds : 0); };
  const auto ratio = [routineSeconds](double seconds) {
    return benchmark::Counter(routineSeconds > 0 ? seconds / routineSeconds : 0);
  };
  state.counters["sse_copy_bytes_per_second"] = rate(sseSeconds);
  state.counters["memcpy_bytes_per_second"] = rate(memcpySeconds);
  state.counters["x_sse_copy"] = ratio(sseSeconds);
  state.counters["x_memcpy"] = ratio(memcpySeconds);
}

void RegisterAll() {
  for (const Routine& r : kRoutines) {
    for (ULONG channels : kChannels) {
      for (const WorkingSet& set : kWorkingSets) {
        const std::string name = std::string(r.name) + "/ch:" + std::to_string(channels) + "/set:" + set.name;
        benchmark::RegisterBenchmark(name.c_str(), [&r, channels, set](benchmark::State& state) {
          Measure(state, r, channels, set.bytes);
        })->UseManualTime();
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  RegisterAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
