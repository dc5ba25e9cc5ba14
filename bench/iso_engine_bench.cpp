// The isochronous streaming engine running both directions against the isochronous device model on the
// simulated bus, in real time, with a Windows render and capture stream exchanging data through cyclic
// buffers as the WaveRT stream hands them out. One iteration is one second of the device's audio. Counters:
// the CPU seconds the driver's threads and DPCs (and the simulated bus) spend per second of audio, the
// device model's own work inside the bus's calls apart; the longest hold of the free render-record list's
// lock; pool allocations per second once streaming has settled.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <vector>

#include "bench/bench_timing.h"
#include "bench/timed_iso_device.h"
#include "drivers/common/driver_pool.h"
#include "drivers/common/pool_new.h"
#include "drivers/iso/engine.h"
#include "platform/km/dpc.h"
#include "platform/km/pool.h"
#include "platform/km/registry_tree.h"
#include "platform/km/spin_lock.h"
#include "platform/usb/host_controller.h"
#include "sim/devices/streaming/iso_stream.h"
#include "sim/devices/uac/iso_models.h"
#include "sim/devices/uac/uac_builder.h"

using namespace drivers::iso;

namespace {

using platform::usb::UsbSpeed;
namespace models = sim::uac::models;

using TimedDevice = bench::TimedIsoDevice;

// The adapter's side: both directions opened and their Windows streams running over cyclic buffers of
// 100 ms, handed to the engine piece by piece as the WaveRT stream queues them.
class Host : public IsoEngineHost {
 public:
  Host(ULONG channels, ULONG bits, ULONG rate) : rate_(rate) {
    format_ = IsoFormat{1, channels, bits, rate, channels * bits / 8};
    for (auto& b : buffers_) b.assign(static_cast<size_t>(rate / 10) * format_.bytesPerFrame, 0);
  }
  void Bind(IsoStreamEngine* engine) { engine_ = engine; }
  bool RemovalPending() override { return false; }
  void MarkRemoved() override {}
  bool IsOpened(UCHAR) override { return true; }
  IsoFormat RequestedFormat(UCHAR) override { return format_; }
  ULONG SelectionRate() override { return rate_; }
  bool AcquireRunning(UCHAR) override { return running_.load(); }
  void ReleaseRunning(UCHAR) override {}
  void QueueBytes(UCHAR direction, ULONG bytes) override {
    std::vector<UCHAR>& buffer = buffers_[direction ? 1 : 0];
    size_t& at = offsets_[direction ? 1 : 0];
    while (bytes != 0) {
      const ULONG piece = static_cast<ULONG>(std::min<size_t>(bytes, buffer.size() - at));
      engine_->QueueBuffer(direction, buffer.data() + at, piece);
      at = (at + piece) % buffer.size();
      bytes -= piece;
    }
  }
  void SyncRunning(UCHAR) override {}
  void AdvancePosition(UCHAR, ULONG) override {}
  void FillSilence(UCHAR, PVOID address, ULONG bytes) override { RtlZeroMemory(address, bytes); }
  void Run(bool on) { running_ = on; }

 private:
  ULONG rate_;
  IsoFormat format_{};
  std::vector<UCHAR> buffers_[2];
  size_t offsets_[2] = {0, 0};
  std::atomic<bool> running_{false};
  IsoStreamEngine* engine_ = nullptr;
};

struct Scenario {
  std::shared_ptr<sim::uac::UacDevice> (*make)();
  ULONG channels;
  ULONG bits;
  ULONG rate;
};

std::shared_ptr<sim::uac::UacDevice> StereoFull() { return models::MakeIsoUac2FeedbackDevice(UsbSpeed::Full); }
std::shared_ptr<sim::uac::UacDevice> StereoHigh() { return models::MakeIsoUac2FeedbackDevice(UsbSpeed::High); }

// Class 2.0, high speed, eight channels of 16 bits at 768 kHz each way: 96 frames a microframe, two
// transactions a microframe; asynchronous render with explicit feedback.
std::shared_ptr<sim::uac::UacDevice> EightChannels768k() {
  constexpr std::uint32_t kRate = 768000;
  sim::uac::UacFunctionBuilder f(sim::uac::UacVersion::k20, UsbSpeed::High);
  f.InterfaceClass(1)
      .ClockSource(0x10, sim::uac::Rates({kRate}))
      .InputTerminal(1, 0x0101, 8, 0x10)
      .OutputTerminal(3, 0x0301, 1, 0x10)
      .InputTerminal(4, 0x0603, 8, 0x10)
      .OutputTerminal(6, 0x0101, 4, 0x10);
  // 97 frames of 16 bytes in two transactions of 776 bytes.
  constexpr std::uint16_t kTwoTransactions = 1 << 11 | 776;
  sim::uac::AltSpec render = sim::uac::Iso(sim::uac::Pcm(8, 16, 2), sim::uac::iso::kSyncAsynchronous,
                                           models::kFeedbackEndpoint);
  render.maxPacketSize = kTwoTransactions;
  sim::uac::AltSpec capture = sim::uac::Iso(sim::uac::Pcm(8, 16, 2), sim::uac::iso::kSyncAsynchronous);
  capture.maxPacketSize = kTwoTransactions;
  f.Streaming(1, 1, 0x01).Alt(render);
  f.Streaming(2, 6, 0x81).Alt(capture);
  sim::devices::DeviceIdentity id;
  id.vendorId = models::kVendorIso;
  id.productId = models::kProductIsoGeneric;
  return f.MakeDevice(id, UsbSpeed::High);
}

// The engine started on the device with both Windows streams running.
class Rig {
 public:
  explicit Rig(const Scenario& s) : host_(s.channels, s.bits, s.rate) {
    platform::registry::ResetTree();
    bus_ = std::make_unique<platform::usb::HostController>();
    sim::streaming::StreamOptions options;
    options.ppm = 100;
    options.capture = sim::streaming::CaptureSource::kLoopback;
    device_ = std::make_shared<TimedDevice>(s.make(), options);
    platform::usb::PlugOptions plug;
    plug.reportToPnp = false;
    pdo_ = bus_->Plug(device_, plug);
    if (pdo_ == nullptr) return;
    ObReferenceObject(pdo_);
    audio_.reset(new (gPoolType, kPoolTagDriver) CUSBAudioCL());
    if (!NT_SUCCESS(audio_->Init(pdo_, 16)) || !NT_SUCCESS(audio_->Start())) return;
    engine_ = std::make_unique<IsoStreamEngine>(host_);
    host_.Bind(engine_.get());
    engine_->Init(audio_.get(), pdo_, IsoTuning{});
    if (!NT_SUCCESS(engine_->StartStream(kIsoRender))) return;
    started_ = true;
    if (!NT_SUCCESS(engine_->waveSource.Start())) return;
    host_.Run(true);
    running_ = true;
  }

  ~Rig() {
    host_.Run(false);
    if (engine_ != nullptr) {
      engine_->waveSource.Stop();
      if (started_) engine_->StopStream(kIsoRender);
      // The last completion's DPC may still be on its way out of the engine's locks.
      KeFlushQueuedDpcs();
      engine_.reset();
    }
    audio_.reset();
    bus_.reset();
    if (pdo_ != nullptr) ObDereferenceObject(pdo_);
  }

  bool Running() const { return running_; }
  TimedDevice& Device() { return *device_; }
  IsoStreamEngine& Engine() { return *engine_; }

 private:
  Host host_;
  std::unique_ptr<platform::usb::HostController> bus_;
  std::shared_ptr<TimedDevice> device_;
  PDEVICE_OBJECT pdo_ = nullptr;
  std::unique_ptr<CUSBAudioCL> audio_;
  std::unique_ptr<IsoStreamEngine> engine_;
  bool started_ = false;
  bool running_ = false;
};

void StreamEngine(benchmark::State& state, const Scenario& scenario) {
  Rig rig(scenario);
  if (!rig.Running()) return state.SkipWithError("the engine did not start");
  // Settle: lookaside lists filled, feedback locked.
  WaitDeviceFrames(rig.Device(), scenario.rate / 2, scenario.rate);
  platform::km::WatchSpinLockHolds(&rig.Engine().freeRenderLock);
  double driverCpu = 0, modelCpu = 0, audioSeconds = 0;
  std::uint64_t allocations = 0;
  LONG64 failures = 0, resets = 0;
  const IsoEngineCounters& c = rig.Engine().Counters();
  for (auto _ : state) {
    const double process = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const double self = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    const double model = rig.Device().ModelCpuSeconds();
    const std::uint64_t pool = platform::km::pool::GetStatistics().allocations;
    const LONGLONG start = rig.Device().DeviceFrame();
    const LONG64 failuresBefore = c.captureFailures + c.renderFailures;
    const LONG64 resetsBefore = c.captureResets + c.renderResets;
    WaitDeviceFrames(rig.Device(), scenario.rate, scenario.rate);
    const double modelSpent = rig.Device().ModelCpuSeconds() - model;
    const double benchThread = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - self;
    driverCpu += CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process - benchThread - modelSpent;
    modelCpu += modelSpent;
    audioSeconds += static_cast<double>(rig.Device().DeviceFrame() - start) / scenario.rate;
    allocations += platform::km::pool::GetStatistics().allocations - pool;
    failures += c.captureFailures + c.renderFailures - failuresBefore;
    resets += c.captureResets + c.renderResets - resetsBefore;
  }
  const LONGLONG longestHold = platform::km::LongestWatchedSpinLockHold();
  platform::km::WatchSpinLockHolds(nullptr);
  state.counters["driver_cpu_s_per_audio_s"] = driverCpu / audioSeconds;
  state.counters["model_cpu_s_per_audio_s"] = modelCpu / audioSeconds;
  state.counters["free_render_lock_longest_hold_us"] = static_cast<double>(longestHold) / 1000.0;
  state.counters["pool_allocs_per_audio_s"] = static_cast<double>(allocations) / audioSeconds;
  state.counters["transfer_failures"] = static_cast<double>(failures);
  state.counters["resets"] = static_cast<double>(resets);
  state.counters["render_underruns"] = static_cast<double>(rig.Device().Stats(models::kRenderEndpoint).underruns);
}

const Scenario kStereoFull{&StereoFull, 2, 16, 48000};
const Scenario kStereoHigh{&StereoHigh, 2, 16, 48000};
const Scenario kEight768k{&EightChannels768k, 8, 16, 768000};

void BM_IsoEngine_48kStereoFullSpeed(benchmark::State& state) { StreamEngine(state, kStereoFull); }
void BM_IsoEngine_48kStereoHighSpeed(benchmark::State& state) { StreamEngine(state, kStereoHigh); }
void BM_IsoEngine_768k8ChHighSpeed(benchmark::State& state) { StreamEngine(state, kEight768k); }

BENCHMARK(BM_IsoEngine_48kStereoFullSpeed)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IsoEngine_48kStereoHighSpeed)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IsoEngine_768k8ChHighSpeed)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
