// The whole bulk stack streaming in real time: an ASIO host on the bulk ASIO driver, on the bulk kernel
// driver, on the streaming device model (the high-speed stereo model looping render back to capture), at
// 48 kHz stereo with 64, 128, 256, 512 and 1024-frame buffers. Per buffer size: the latencies the driver
// reports and the round trip measured, buffer switches made against those due, and CPU seconds per second
// of audio of each layer apart (bench/stack_host.h). One iteration is one second of the device's audio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>

#include "bench/bench_timing.h"
#include "bench/stack_host.h"
#include "drivers/bulk/driver_entry.h"
#include "drivers/bulk/margin.h"
#include "platform/asio/asio.h"
#include "platform/km/pnp.h"
#include "platform/km/registry_tree.h"
#include "platform/usb/host_controller.h"
#include "sim/devices/streaming/bulk_stream.h"
#include "sim/devices/uac/models.h"
#include "tests/asio/bulk/driver_access.h"

using namespace drivers::bulk;

namespace {

namespace pnp = platform::km::pnp;
namespace models = sim::uac::models;
using sim::streaming::BulkStreamDevice;

constexpr ULONG kRate = 48000;

bench::StackHost host;
void OnSwitch(ASIOlong index, ASIOBool) { host.Switch(index); }
ASIOlong OnMessage(ASIOlong selector, ASIOlong, void*, double*) { return bench::StackHost::Message(selector); }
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
    if (asio_->createBuffers(buffers_, 4, frames, &callbacks) != ASE_OK) return;
    host.Prepare(asio_, buffers_, 4, frames);
    if (asio_->getLatencies(&inputLatency_, &outputLatency_) != ASE_OK) inputLatency_ = outputLatency_ = 0;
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
  ASIOlong InputLatency() const { return inputLatency_; }
  ASIOlong OutputLatency() const { return outputLatency_; }
  // Frames the device played idle for want of data (render) and lost for want of a transfer (capture).
  ULONGLONG LostFrames(UCHAR endpoint) const { return device_->Stats(endpoint).lostFrames; }
  // Waits until the device clock has moved `frames` on.
  void Play(LONGLONG frames) { WaitDeviceFrames(*device_, frames, kRate); }

 private:
  std::unique_ptr<platform::usb::HostController> bus_;
  std::shared_ptr<BulkStreamDevice> device_;
  IASIO* asio_ = nullptr;
  ASIOBufferInfo buffers_[4];
  ASIOlong inputLatency_ = 0, outputLatency_ = 0;
  bool running_ = false;
};

void StreamStack(benchmark::State& state) {
  const auto frames = static_cast<ASIOlong>(state.range(0));
  platform::km::dpc::MeasureServiceCpu(true);
  Stack stack(frames);
  if (!stack.Running()) {
    state.SkipWithError("the stack did not start");
    return;
  }
  stack.Play(kRate / 2);  // settle
  const auto model = [&] { return std::chrono::duration<double>(stack.Device().ModelCpuTime()).count(); };
  bench::CpuWindow::Spent cpu;
  bench::StackHost::Window all;
  double audioSeconds = 0;
  ULONGLONG underrun = 0, overflow = 0, passes = 0, captureTransfers = 0, capturedFrames = 0;
  for (auto _ : state) {
    const ULONGLONG passesBefore = stack.Device().Pacing().passes;
    const ULONGLONG underrunBefore = stack.LostFrames(models::kRenderEndpoint);
    const ULONGLONG overflowBefore = stack.LostFrames(models::kCaptureEndpoint);
    const sim::streaming::EndpointStats captureBefore = stack.Device().Stats(models::kCaptureEndpoint);
    host.BeginWindow();
    const bench::CpuWindow window(model);
    const LONGLONG start = stack.Device().DeviceFrame();
    stack.Play(kRate);
    const LONGLONG end = stack.Device().DeviceFrame();
    const bench::StackHost::Window w = host.EndWindow();
    cpu += window.End(model, w.callbackCpu);
    all += w;
    audioSeconds += static_cast<double>(end - start) / kRate;
    underrun += stack.LostFrames(models::kRenderEndpoint) - underrunBefore;
    overflow += stack.LostFrames(models::kCaptureEndpoint) - overflowBefore;
    passes += stack.Device().Pacing().passes - passesBefore;
    const sim::streaming::EndpointStats captureAfter = stack.Device().Stats(models::kCaptureEndpoint);
    captureTransfers += captureAfter.transfers - captureBefore.transfers;
    capturedFrames += captureAfter.frames - captureBefore.frames;
  }
  // A READ completes with the capture transfer that brings its last frame: switches come in that rhythm.
  const double transferUs =
      captureTransfers == 0 ? 0 : 1e6 * static_cast<double>(capturedFrames) / captureTransfers / kRate;
  bench::ReportStack(state, cpu, audioSeconds, audioSeconds * kRate / frames, all, stack.InputLatency(),
                     stack.OutputLatency(), 1e6 * static_cast<double>(frames) / kRate, transferUs);
  state.counters["render_idle_frames"] = static_cast<double>(underrun);
  state.counters["capture_lost_frames"] = static_cast<double>(overflow);
  state.counters["model_passes_per_audio_s"] = audioSeconds > 0 ? static_cast<double>(passes) / audioSeconds : 0;
  // How long after the capture stream's first frame the render stream's first data played, on the device's
  // clock: the start's own delay, which the round trip shows only where the kernel driver cannot place the
  // output as if the start had gone as built.
  const sim::streaming::EndpointStats render = stack.Device().Stats(models::kRenderEndpoint);
  const sim::streaming::EndpointStats capture = stack.Device().Stats(models::kCaptureEndpoint);
  if (render.firstDataSlot >= 0)
    state.counters["start_render_after_capture_frames"] = static_cast<double>(render.firstDataSlot - capture.startSlot);
  platform::km::dpc::MeasureServiceCpu(false);
}

BENCHMARK(StreamStack)->Arg(64)->Arg(128)->Arg(256)->Arg(512)->Arg(1024)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
