// The isochronous stack streaming duplex in real time: the ASIO driver library (loaded by path, as a host
// loads it) through the isochronous kernel driver and the simulated bus to the streaming class 2.0 model looping
// render back to capture, stereo 24 bits, at 48 kHz and at 768 kHz with 64, 256 and 1024-frame host
// buffers. One iteration is one second of real time. Counters, per second of audio the host was handed:
// - `asio_cpu_s_per_audio_s`: the driver's stream thread, the host's callback taken out;
// - `host_cpu_s_per_audio_s`: the host's callback (a counting pattern out, the inputs read);
// - `kernel_cpu_s_per_audio_s`: everything else the process spent (kernel driver threads and DPCs, the
//   simulated bus and the device model inside its calls), the benchmark thread's own time taken out;
// - `switch_jitter_us_sd` and `switch_jitter_us_max`: the standard deviation and the largest distance of
//   the intervals between buffer switches from the nominal period, in microseconds;
// - `late_switches`: intervals longer than 1.5 nominal periods.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "asio/common/settings_events.h"
#include "bench/cpu_time.h"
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

namespace {

namespace pnp = platform::km::pnp;

using bench::ProcessCpuSeconds;
using bench::ThreadCpuSeconds;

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

// What the host's callback records: switch times and its own CPU time, and the stream thread's CPU clock.
struct HostLog {
  std::mutex lock;
  std::vector<std::chrono::steady_clock::time_point> switches;
  double streamThreadCpu = 0;  // the stream thread's CPU clock at the last switch's start
  double callbackCpu = 0;      // summed over the callbacks
  ASIOBufferInfo* buffers = nullptr;
  int bufferCount = 0;
  ASIOlong frames = 0;
  std::uint32_t counter = 0;
};
HostLog host;

void OnSwitch(ASIOlong index, ASIOBool) {
  const double start = ThreadCpuSeconds();
  const auto now = std::chrono::steady_clock::now();
  std::uint32_t sum = 0;
  for (int k = 0; k < host.bufferCount; ++k) {
    auto* bytes = static_cast<std::uint8_t*>(host.buffers[k].buffers[index]);
    if (host.buffers[k].isInput) {
      for (ASIOlong i = 0; i < host.frames * 3; ++i) sum += bytes[i];
      continue;
    }
    for (ASIOlong f = 0; f < host.frames; ++f) {
      const std::uint32_t v = host.counter + static_cast<std::uint32_t>(f);
      std::memcpy(bytes + f * 3, &v, 3);
    }
  }
  host.counter += static_cast<std::uint32_t>(host.frames) + (sum & 1u);
  std::lock_guard g(host.lock);
  host.switches.push_back(now);
  host.streamThreadCpu = start;
  host.callbackCpu += ThreadCpuSeconds() - start;
}
ASIOlong OnMessage(ASIOlong selector, ASIOlong, void*, double*) { return selector == kAsioEngineVersion ? 2 : 0; }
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
    device_ = std::make_shared<sim::streaming::IsoStreamDevice>(Model());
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
    host.buffers = infos_.data();
    host.bufferCount = static_cast<int>(infos_.size());
    host.frames = frames;
    if (driver_->createBuffers(infos_.data(), 4, frames, &callbacks) != ASE_OK) return;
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

 private:
  std::unique_ptr<platform::usb::HostController> bus_;
  std::shared_ptr<sim::streaming::IsoStreamDevice> device_;
  IASIO* driver_ = nullptr;
  std::vector<ASIOBufferInfo> infos_;
  bool running_ = false;
};

void StreamStack(benchmark::State& state, ULONG rate) {
  const auto frames = static_cast<ASIOlong>(state.range(0));
  {
    std::lock_guard g(host.lock);
    host.switches.clear();
    host.callbackCpu = 0;
    host.streamThreadCpu = 0;
  }
  Rig rig(rate, frames);
  if (!rig.Running()) {
    state.SkipWithError("the stack did not start");
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // settle
  double otherCpu = 0, asioCpu = 0, hostCpu = 0;
  std::size_t switches = 0;
  std::vector<double> intervals;
  for (auto _ : state) {
    const double process = ProcessCpuSeconds();
    const double self = ThreadCpuSeconds();
    double streamBefore, callbackBefore;
    std::size_t first;
    {
      std::lock_guard g(host.lock);
      streamBefore = host.streamThreadCpu;
      callbackBefore = host.callbackCpu;
      first = host.switches.size();
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::lock_guard g(host.lock);
    const double stream = host.streamThreadCpu - streamBefore;
    const double callback = host.callbackCpu - callbackBefore;
    otherCpu += (ProcessCpuSeconds() - process) - (ThreadCpuSeconds() - self) - stream;
    asioCpu += stream - callback;
    hostCpu += callback;
    switches += host.switches.size() - first;
    for (std::size_t i = first + 1; i < host.switches.size(); ++i)
      intervals.push_back(std::chrono::duration<double, std::micro>(host.switches[i] - host.switches[i - 1]).count());
  }
  const double audio = static_cast<double>(switches) * static_cast<double>(frames) / rate;
  const double nominal = 1e6 * static_cast<double>(frames) / rate;
  double squares = 0, largest = 0;
  std::size_t late = 0;
  for (double v : intervals) {
    squares += (v - nominal) * (v - nominal);
    largest = std::max(largest, std::abs(v - nominal));
    if (v > 1.5 * nominal) ++late;
  }
  state.counters["asio_cpu_s_per_audio_s"] = audio > 0 ? asioCpu / audio : 0;
  state.counters["host_cpu_s_per_audio_s"] = audio > 0 ? hostCpu / audio : 0;
  state.counters["kernel_cpu_s_per_audio_s"] = audio > 0 ? otherCpu / audio : 0;
  state.counters["switch_jitter_us_sd"] = intervals.empty() ? 0 : std::sqrt(squares / intervals.size());
  state.counters["switch_jitter_us_max"] = largest;
  state.counters["late_switches"] = static_cast<double>(late);
  state.counters["switches"] = static_cast<double>(switches);
}

void BM_IsoAsioStack_48kStereo(benchmark::State& state) { StreamStack(state, 48000); }
void BM_IsoAsioStack_768kStereo(benchmark::State& state) { StreamStack(state, 768000); }

BENCHMARK(BM_IsoAsioStack_48kStereo)->Arg(64)->Arg(256)->Arg(1024)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IsoAsioStack_768kStereo)->Arg(64)->Arg(256)->Arg(1024)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
