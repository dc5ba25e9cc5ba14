// The isochronous stack streaming duplex in real time: the ASIO driver library (loaded by path, as a host
// loads it) through the isochronous kernel driver and the simulated bus to the streaming class 2.0 model
// looping render back to capture, stereo 24 bits, at 48 kHz and at 768 kHz with 64, 256, 512 and
// 1024-frame host buffers. Per buffer size: the latencies the driver reports and the round trip measured,
// buffer switches made against those due, and CPU seconds per second of audio of each layer apart
// (bench/stack_host.h); the model's own work inside the bus's calls is timed apart. One iteration is one
// second of the device's audio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "asio/common/settings_events.h"
#include "bench/bench_timing.h"
#include "bench/stack_host.h"
#include "bench/timed_iso_device.h"
#include "drivers/iso/driver_entry.h"
#include "drivers/iso/performance_parameters.h"
#include "drivers/iso/wavert_miniport.h"
#include "platform/km/pnp.h"
#include "platform/km/registry_tree.h"
#include "platform/usb/host_controller.h"
#include "platform/win32/windows.h"
#include "sim/devices/streaming/iso_stream.h"
#include "sim/devices/uac/uac_builder.h"
#include "sim/machine/iso_stream_double.h"
#include "tests/asio/iso/driver_library.h"

using namespace drivers::iso;

namespace {

namespace pnp = platform::km::pnp;

constexpr UCHAR kRenderEndpoint = 0x01;
constexpr UCHAR kCaptureEndpoint = 0x81;

// High-speed class 2.0 duplex, one clock at 48 and 768 kHz, stereo 24 bits in 3-byte subslots, render with
// explicit feedback.
std::shared_ptr<sim::uac::UacDevice> Model() {
  sim::uac::UacFunctionBuilder f(sim::uac::UacVersion::k20, platform::usb::UsbSpeed::High);
  f.InterfaceClass(1);
  sim::uac::ClockBehaviour clock;
  clock.ranges = {{48000, 48000, 0}, {768000, 768000, 0}};
  f.ClockSource(0x10, clock);
  f.InputTerminal(1, 0x0101, 2, 0x10).OutputTerminal(3, 0x0301, 1, 0x10);
  f.InputTerminal(4, 0x0603, 2, 0x10).OutputTerminal(6, 0x0101, 4, 0x10);
  sim::uac::AltSpec render = sim::uac::Pcm(2, 24, 3);
  render.isochronous = true;
  render.feedbackEndpoint = 0x83;
  sim::uac::AltSpec capture = sim::uac::Pcm(2, 24, 3);
  capture.isochronous = true;
  f.Streaming(1, 1, 0x01).Alt(render);
  f.Streaming(2, 6, 0x81).Alt(capture);
  sim::devices::DeviceIdentity id;
  id.vendorId = 0x1209;
  id.productId = 0x0001;
  return f.MakeDevice(id, platform::usb::UsbSpeed::High);
}

bench::StackHost host;
void OnSwitch(ASIOlong index, ASIOBool) { host.Switch(index); }
ASIOlong OnMessage(ASIOlong selector, ASIOlong, void*, double*) { return bench::StackHost::Message(selector); }
ASIOCallbacks callbacks{OnSwitch, nullptr, OnMessage, nullptr};

// The machine with the kernel driver started on the model at `rate` and the ASIO driver streaming duplex.
class Rig {
 public:
  Rig(ULONG rate, ASIOlong frames) {
    platform::registry::ResetTree();
    pnp::Reset();
    platform::win32::CreateBaseKeys();
    sim::machine::iso_double::Provide();
    gCreateWaveMiniport = nullptr;
    pnp::DriverImage image;
    image.entry = &DriverEntry;
    image.moduleAddress = reinterpret_cast<const void*>(&ReadPerformanceParameters);
    pnp::InstallService(u"orvane_audio_iso", image, {u"USB\\Class_01"});
    bus_ = std::make_unique<platform::usb::HostController>();
    device_ = std::make_shared<bench::TimedIsoDevice>(Model());
    // The device key's rate, and the description the installation writes.
    USB_DEVICE_DESCRIPTOR d{};
    platform::usb::ReadDeviceDescriptor(*device_, &d);
    const std::u16string instance =
        std::u16string(pnp::kEnumPath) + u"\\" + platform::usb::HostController::HardwareIds(d).back() + u"\\BENCH";
    platform::registry::Key key;
    platform::registry::Tree().CreateKey(nullptr, instance + u"\\Device Parameters", &key);
    platform::registry::Tree().SetValue(key, u"SampleRate", REG_DWORD, &rate, sizeof rate);
    const std::u16string description = u"USB Audio Device";
    platform::registry::Tree().CreateKey(nullptr, instance, &key);
    platform::registry::Tree().SetValue(key, u"DeviceDesc", REG_SZ, description.c_str(),
                                        static_cast<ULONG>((description.size() + 1) * sizeof(char16_t)));
    platform::usb::PlugOptions plug;
    plug.instanceId = u"BENCH";
    bus_->Plug(device_, plug);
    CRegUtil2 settings;
    settings.createDefaults();
    settings.setSamplingRate(rate);
    driver_ = testing_iso::CreateLibraryDriver();
    if (driver_ == nullptr) return;
    if (driver_->init(nullptr) != ASIOTrue) return;
    infos_ = {{ASIOTrue, 0, {}}, {ASIOTrue, 1, {}}, {ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}};
    if (driver_->createBuffers(infos_.data(), 4, frames, &callbacks) != ASE_OK) return;
    host.Prepare(driver_, infos_.data(), 4, frames);
    if (driver_->getLatencies(&inputLatency_, &outputLatency_) != ASE_OK) inputLatency_ = outputLatency_ = 0;
    running_ = driver_->start() == ASE_OK;
  }

  ~Rig() {
    if (driver_ != nullptr) {
      driver_->stop();
      driver_->disposeBuffers();
      driver_->Release();
    }
    bus_->Unplug(device_);
    bus_.reset();
    pnp::Reset();
    sim::machine::iso_double::Withdraw();
    gCreateWaveMiniport = CreateWaveRTMiniport;
  }

  bool Running() const { return running_; }
  bench::TimedIsoDevice& Device() { return *device_; }
  ASIOlong InputLatency() const { return inputLatency_; }
  ASIOlong OutputLatency() const { return outputLatency_; }

 private:
  std::unique_ptr<platform::usb::HostController> bus_;
  std::shared_ptr<bench::TimedIsoDevice> device_;
  IASIO* driver_ = nullptr;
  std::vector<ASIOBufferInfo> infos_;
  ASIOlong inputLatency_ = 0, outputLatency_ = 0;
  bool running_ = false;
};

void StreamStack(benchmark::State& state, ULONG rate) {
  const auto frames = static_cast<ASIOlong>(state.range(0));
  platform::km::dpc::MeasureServiceCpu(true);
  Rig rig(rate, frames);
  if (!rig.Running()) {
    state.SkipWithError("the stack did not start");
    return;
  }
  WaitDeviceFrames(rig.Device(), rate * 3 / 10, rate);  // settle
  const auto model = [&] { return rig.Device().ModelCpuSeconds(); };
  bench::CpuWindow::Spent cpu;
  bench::StackHost::Window all;
  double audioSeconds = 0;
  ULONGLONG underruns = 0, missed = 0;
  for (auto _ : state) {
    const ULONGLONG underrunsBefore = rig.Device().Stats(kRenderEndpoint).underruns;
    const ULONGLONG missedBefore = rig.Device().Stats(kCaptureEndpoint).overruns;
    host.BeginWindow();
    const bench::CpuWindow window(model);
    const LONGLONG start = rig.Device().DeviceFrame();
    WaitDeviceFrames(rig.Device(), rate, rate);
    const LONGLONG end = rig.Device().DeviceFrame();
    const bench::StackHost::Window w = host.EndWindow();
    cpu += window.End(model, w.callbackCpu);
    all += w;
    audioSeconds += static_cast<double>(end - start) / rate;
    underruns += rig.Device().Stats(kRenderEndpoint).underruns - underrunsBefore;
    missed += rig.Device().Stats(kCaptureEndpoint).overruns - missedBefore;
  }
  bench::ReportStack(state, cpu, audioSeconds, audioSeconds * rate / frames, all, rig.InputLatency(),
                     rig.OutputLatency(), 1e6 * static_cast<double>(frames) / rate, 0);
  state.counters["render_underruns"] = static_cast<double>(underruns);
  state.counters["capture_missed_frames"] = static_cast<double>(missed);
  platform::km::dpc::MeasureServiceCpu(false);
}

void BM_IsoAsioStack_48kStereo(benchmark::State& state) { StreamStack(state, 48000); }
void BM_IsoAsioStack_768kStereo(benchmark::State& state) { StreamStack(state, 768000); }

BENCHMARK(BM_IsoAsioStack_48kStereo)->Arg(64)->Arg(256)->Arg(512)->Arg(1024)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IsoAsioStack_768kStereo)->Arg(64)->Arg(256)->Arg(512)->Arg(1024)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
