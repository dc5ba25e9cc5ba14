// The whole bulk stack streaming in real time: an ASIO host on the bulk ASIO driver, on the bulk kernel
// driver, on the streaming device model, at 48 kHz stereo with 64, 256 and 1024-frame buffers. CPU
// seconds per second of audio of each layer apart, and the spacing of the buffer switches against the
// nominal buffer period. One iteration is one second of the device's audio.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/cpu_time.h"
#include "drivers/bulk/driver_entry.h"
#include "drivers/bulk/margin.h"
#include "platform/asio/asio.h"
#include "platform/km/pnp.h"
#include "platform/km/registry_tree.h"
#include "platform/usb/host_controller.h"
#include "sim/devices/streaming/bulk_stream.h"
#include "sim/devices/uac/models.h"
#include "tests/asio/bulk/driver_access.h"

namespace {

namespace pnp = platform::km::pnp;
namespace models = sim::uac::models;
using sim::streaming::BulkStreamDevice;

constexpr ULONG kRate = 48000;

using bench::CpuSeconds;

// What the host's callback sees, shared with the benchmark thread.
struct HostLog {
  std::mutex lock;
  std::vector<std::chrono::steady_clock::time_point> switches;
  std::atomic<double> streamThreadCpu{0};  // the stream thread's CPU time as of its last switch
  ASIOBufferInfo* buffers = nullptr;
  int bufferCount = 0;
  ASIOlong frames = 0;
};
HostLog host;

void OnSwitch(ASIOlong index, ASIOBool) {
  const auto now = std::chrono::steady_clock::now();
  // Outputs carry what came in, as a monitoring host would.
  for (int i = 0; i < host.bufferCount; ++i)
    if (!host.buffers[i].isInput)
      std::memcpy(host.buffers[i].buffers[index], host.buffers[i - 2].buffers[index], host.frames * 4);
  host.streamThreadCpu = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  std::lock_guard guard(host.lock);
  host.switches.push_back(now);
}
ASIOlong OnMessage(ASIOlong selector, ASIOlong, void*, double*) { return selector == kAsioEngineVersion ? 2 : 0; }
ASIOCallbacks callbacks{OnSwitch, nullptr, OnMessage, nullptr};

// The kernel driver started on the stereo model, and the ASIO driver streaming on it with two inputs and
// two outputs of `frames`.
class Stack {
 public:
  explicit Stack(ASIOlong frames) {
    platform::registry::ResetTree();
    pnp::Reset();
    pnp::DriverImage image;
    image.entry = &DriverEntry;
    image.moduleAddress = reinterpret_cast<const void*>(&EvaluateMarginFormula);
    pnp::InstallService(u"orvane_audio_blk", image, {u"USB\\VID_3A7D&PID_0201"});
    bus_ = std::make_unique<platform::usb::HostController>();
    device_ = std::make_shared<BulkStreamDevice>(models::MakeUac2StereoDevice(), sim::streaming::StreamOptions{});
    platform::usb::PlugOptions plug;
    plug.instanceId = u"BENCH";
    if (bus_->Plug(device_, plug) == nullptr) return;
    asio_ = bulk_asio_test::CreateDriver();
    if (asio_ == nullptr || asio_->init(nullptr) != ASIOTrue || asio_->setSampleRate(kRate) != ASE_OK) return;
    for (int i = 0; i < 4; ++i) buffers_[i] = ASIOBufferInfo{i < 2 ? ASIOTrue : ASIOFalse, i % 2, {nullptr, nullptr}};
    host.buffers = buffers_;
    host.bufferCount = 4;
    host.frames = frames;
    if (asio_->createBuffers(buffers_, 4, frames, &callbacks) != ASE_OK) return;
    running_ = asio_->start() == ASE_OK;
  }
  ~Stack() {
    if (asio_ != nullptr) {
      if (running_) asio_->stop();
      asio_->disposeBuffers();
      asio_->Release();
    }
    bus_->Unplug(device_);
    bus_.reset();
    pnp::Reset();
  }
  bool Running() const { return running_; }
  BulkStreamDevice& Device() { return *device_; }
  // Waits until the device clock has moved `frames` on.
  void Play(LONGLONG frames) {
    const LONGLONG until = device_->DeviceFrame() + frames;
    while (device_->DeviceFrame() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

 private:
  std::unique_ptr<platform::usb::HostController> bus_;
  std::shared_ptr<BulkStreamDevice> device_;
  IASIO* asio_ = nullptr;
  ASIOBufferInfo buffers_[4];
  bool running_ = false;
};

void StreamStack(benchmark::State& state) {
  const auto frames = static_cast<ASIOlong>(state.range(0));
  {
    std::lock_guard guard(host.lock);
    host.switches.clear();
  }
  Stack stack(frames);
  if (!stack.Running()) {
    state.SkipWithError("the stack did not start");
    return;
  }
  stack.Play(kRate / 2);  // settle
  double asioCpu = 0, kernelCpu = 0, modelCpu = 0, audioSeconds = 0;
  std::vector<double> intervals;
  for (auto _ : state) {
    {
      std::lock_guard guard(host.lock);
      host.switches.clear();
    }
    const double process = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const double self = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    const double stream = host.streamThreadCpu.load();
    const double pacer = std::chrono::duration<double>(stack.Device().PacerCpuTime()).count();
    const LONGLONG start = stack.Device().DeviceFrame();
    stack.Play(kRate);
    const double pacerSpent = std::chrono::duration<double>(stack.Device().PacerCpuTime()).count() - pacer;
    const double streamSpent = host.streamThreadCpu.load() - stream;
    asioCpu += streamSpent;
    modelCpu += pacerSpent;
    kernelCpu += (CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process) - (CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - self) -
                 streamSpent - pacerSpent;
    audioSeconds += static_cast<double>(stack.Device().DeviceFrame() - start) / kRate;
    std::lock_guard guard(host.lock);
    for (size_t i = 1; i < host.switches.size(); ++i)
      intervals.push_back(std::chrono::duration<double, std::micro>(host.switches[i] - host.switches[i - 1]).count());
  }
  const double nominal = 1e6 * static_cast<double>(frames) / kRate;
  state.counters["asio_cpu_s_per_audio_s"] = asioCpu / audioSeconds;
  state.counters["kernel_cpu_s_per_audio_s"] = kernelCpu / audioSeconds;
  state.counters["model_cpu_s_per_audio_s"] = modelCpu / audioSeconds;
  state.counters["switch_nominal_us"] = nominal;
  if (intervals.empty()) return;
  double sum = 0, squares = 0;
  for (double v : intervals) {
    sum += v;
    squares += (v - nominal) * (v - nominal);
  }
  std::sort(intervals.begin(), intervals.end());
  state.counters["switch_mean_us"] = sum / static_cast<double>(intervals.size());
  state.counters["switch_min_us"] = intervals.front();
  state.counters["switch_max_us"] = intervals.back();
  state.counters["switch_p99_us"] = intervals[intervals.size() * 99 / 100];
  state.counters["switch_rms_jitter_us"] = std::sqrt(squares / static_cast<double>(intervals.size()));
  state.counters["switches_late"] = static_cast<double>(
      std::count_if(intervals.begin(), intervals.end(), [&](double v) { return v > 1.5 * nominal; }));
}

BENCHMARK(StreamStack)->Arg(64)->Arg(256)->Arg(1024)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
