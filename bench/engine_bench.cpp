// The bulk transfer engine streaming both directions against the streaming device model, with a Windows
// render and capture stream exchanging data through the render ring: CPU seconds the driver's threads and
// DPCs spend per second of audio, the device model's own pacing cost apart, and pool allocations per second
// once streaming has settled. One iteration is one second of the device's audio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "bench/bench_timing.h"
#include "drivers/bulk/adapter.h"
#include "drivers/bulk/driver_entry.h"
#include "drivers/bulk/margin.h"
#include "platform/km/pnp.h"
#include "platform/km/registry_tree.h"
#include "platform/portcls/portcls.h"
#include "platform/usb/host_controller.h"
#include "sim/devices/streaming/bulk_stream.h"
#include "sim/devices/streaming/stream_models.h"
#include "sim/devices/uac/models.h"
#include "sim/machine/recording_miniport.h"

using namespace drivers::bulk;

namespace {

namespace pnp = platform::km::pnp;
namespace models = sim::uac::models;
using sim::streaming::BulkStreamDevice;

using bench::ProcessCpuSeconds;
using bench::ThreadCpuSeconds;

// A device model factory, the rule passed to the stream model's frameChannels option (null for
// plain stereo), and the format both Windows streams open with, whose rate is also written to the
// device key.
struct Scenario {
  std::shared_ptr<sim::uac::UacDevice> (*make)();
  sim::streaming::FrameChannelsRule frameChannels;
  ULONG channels;
  ULONG bits;
  ULONG rate;
};

std::shared_ptr<sim::uac::UacDevice> Stereo() { return models::MakeUac2StereoDevice(); }
std::shared_ptr<sim::uac::UacDevice> ModelA768() { return sim::streaming::MakeModelA768Device(); }

// The machine with the driver started on the device and both Windows streams running.
class Rig {
 public:
  // Registry and PnP state are reset first so every run starts from an empty machine.
  // InitialSampleRate is written under the device key before the plug, so it is already there when
  // the driver starts on it. Any failing step returns early with running_ false, and the
  // destructor still tears down what was built.
  explicit Rig(const Scenario& s) {
    platform::registry::ResetTree();
    pnp::Reset();
    pnp::DriverImage image;
    image.entry = &DriverEntry;
    image.moduleAddress = reinterpret_cast<const void*>(&EvaluateMarginFormula);
    pnp::InstallService(u"orvane_audio_blk", image, {u"USB\\VID_3A7D&PID_0201", u"USB\\VID_3A7E&PID_0001"});
    bus_ = std::make_unique<platform::usb::HostController>();
    auto model = s.make();
    const std::vector<UCHAR> d = model->DeviceDescriptor();
    // idVendor sits at descriptor bytes 8–9 and idProduct at 10–11, little-endian, so the high
    // byte prints first: bytes 7D 3A give "VID_3A7D".
    char id[64];
    std::snprintf(id, sizeof id, "%s\\VID_%02X%02X&PID_%02X%02X\\BENCH\\Device Parameters", "USB", d[9], d[8],
                  d[11], d[10]);
    std::u16string path = std::u16string(pnp::kEnumPath) + u"\\" + std::u16string(id, id + std::strlen(id));
    platform::registry::Key key;
    platform::registry::Tree().CreateKey(nullptr, path, &key);
    platform::registry::Tree().SetValue(key, u"InitialSampleRate", REG_DWORD, &s.rate, sizeof(ULONG));
    sim::streaming::StreamOptions options;
    options.frameChannels = s.frameChannels;
    device_ = std::make_shared<BulkStreamDevice>(model, options);
    platform::usb::PlugOptions plug;
    plug.instanceId = u"BENCH";
    PDEVICE_OBJECT pdo = bus_->Plug(device_, plug);
    PUNKNOWN unknown = GetDeviceExtension(IoGetAttachedDevice(pdo))->adapterUnknown;
    PUSBAUDIOADAPTER adapter = nullptr;
    if (unknown == nullptr ||
        !NT_SUCCESS(unknown->QueryInterface(IID_IUSBAudioAdapter, reinterpret_cast<void**>(&adapter))))
      return;
    // The reference QueryInterface added is dropped at once. adapter_ is used later only while the
    // device is still plugged, before Unplug in the destructor.
    adapter->Release();
    adapter_ = static_cast<CUSBAudioAdapter*>(adapter);
    miniport_ = std::make_unique<sim::machine::RecordingMiniport>(adapter_);
    adapter_->SetWaveMiniport(miniport_.get());
    // Both directions are opened, but only render is started through the adapter. The miniport's
    // buffers hold rate/10 frames, 100 ms: 4800 frames at 48 kHz.
    for (UCHAR direction : {kDirectionRender, kDirectionCapture})
      if (!NT_SUCCESS(adapter_->OpenStream(direction, 1, s.channels, s.bits, s.rate))) return;
    if (!NT_SUCCESS(adapter_->StartStream(kDirectionRender))) return;
    miniport_->StartRender(s.channels, s.bits / 8, s.rate, s.rate / 10);
    miniport_->StartCapture(s.channels, s.bits / 8, s.rate / 10, false);
    adapter_->ApplyWdmMargin(kDirectionRender);
    adapter_->ApplyWdmMargin(kDirectionCapture);
    running_ = true;
  }

  // The running flags are cleared and render stopped while the miniport is still attached. Only
  // then is the miniport detached and the device unplugged.
  ~Rig() {
    if (running_) {
      adapter_->ClearWdmRunning(kDirectionRender);
      adapter_->ClearWdmRunning(kDirectionCapture);
      adapter_->StopStream(kDirectionRender);
    }
    if (adapter_ != nullptr) adapter_->ForgetWaveMiniport(miniport_.get());
    bus_->Unplug(device_);
    bus_.reset();
    pnp::Reset();
  }

  bool Running() const { return running_; }
  BulkStreamDevice& Device() { return *device_; }
  CUSBAudioAdapter& Adapter() { return *adapter_; }

  // Waits until the device clock has moved `frames` on.
  void Play(LONGLONG frames, ULONG rate) { WaitDeviceFrames(*device_, frames, rate); }

 private:
  std::unique_ptr<platform::usb::HostController> bus_;
  std::shared_ptr<BulkStreamDevice> device_;
  CUSBAudioAdapter* adapter_ = nullptr;
  std::unique_ptr<sim::machine::RecordingMiniport> miniport_;
  bool running_ = false;
};

// Half a second of audio settles the rig. Each iteration then waits for one more second of device
// frames.
void StreamEngine(benchmark::State& state, const Scenario& scenario) {
  Rig rig(scenario);
  if (!rig.Running()) {
    state.SkipWithError("the engine did not start");
    return;
  }
  // Settle: every lookaside list has its entries, the clock its rate.
  rig.Play(scenario.rate / 2, scenario.rate);
  double driverCpu = 0, modelCpu = 0, audioSeconds = 0;
  std::uint64_t allocations = 0, transfers = 0;
  // A reference, not a copy, so each read in the loop sees the engine's live counts.
  const auto& s = rig.Adapter().engine.statistics;
  for (auto _ : state) {
    const double process = ProcessCpuSeconds();
    const double self = ThreadCpuSeconds();
    const double pacer = std::chrono::duration<double>(rig.Device().ModelCpuTime()).count();
    const std::uint64_t pool = platform::km::pool::GetStatistics().allocations;
    const LONGLONG start = rig.Device().DeviceFrame();
    const LONG64 transfersBefore = s.captureTransfers + s.renderTransfers;
    rig.Play(scenario.rate, scenario.rate);
    const double pacerSpent = std::chrono::duration<double>(rig.Device().ModelCpuTime()).count() - pacer;
    // This thread only waits, so its own CPU time and the model's pacing time are taken out of the
    // process total. What remains is the driver's threads and DPCs.
    driverCpu += (ProcessCpuSeconds() - process) - (ThreadCpuSeconds() - self) - pacerSpent;
    modelCpu += pacerSpent;
    // The frames the device really moved, not the second asked for: 48 120 frames at 48 kHz count
    // as 1.0025 s.
    audioSeconds += static_cast<double>(rig.Device().DeviceFrame() - start) / scenario.rate;
    allocations += platform::km::pool::GetStatistics().allocations - pool;
    transfers += static_cast<std::uint64_t>(s.captureTransfers + s.renderTransfers - transfersBefore);
  }
  // Every per-second figure divides by the measured audio seconds, so a late wake-up does not
  // inflate it.
  state.counters["driver_cpu_s_per_audio_s"] = driverCpu / audioSeconds;
  state.counters["model_cpu_s_per_audio_s"] = modelCpu / audioSeconds;
  state.counters["pool_allocs_per_audio_s"] = static_cast<double>(allocations) / audioSeconds;
  // The USB layer takes one URB from pool for every transfer it sends; anything above 1 would be the
  // engine's.
  state.counters["pool_allocs_per_transfer"] = transfers ? static_cast<double>(allocations) / transfers : 0.0;
  state.counters["transfers_per_audio_s"] = static_cast<double>(transfers) / audioSeconds;
  // Read once after the loop, these lost-frame counts are totals since the plug, settling
  // included, not deltas of the timed window.
  state.counters["capture_overrun_frames"] =
      static_cast<double>(rig.Device().Stats(models::kCaptureEndpoint).lostFrames);
  state.counters["render_underrun_frames"] =
      static_cast<double>(rig.Device().Stats(models::kRenderEndpoint).lostFrames);
}

// Stereo needs no frame-channel rule. The 32-channel case runs 32-bit samples at 768 kHz.
const Scenario kStereo48k{&Stereo, nullptr, 2, 16, 48000};
const Scenario kModelA768k{&ModelA768, &sim::streaming::ModelAFrameChannels, 32, 32, 768000};

void BM_Engine_48kStereo(benchmark::State& state) { StreamEngine(state, kStereo48k); }
void BM_Engine_768k32ChModelA(benchmark::State& state) { StreamEngine(state, kModelA768k); }

// Three fixed iterations in real time: each is about one second of audio, so the reported time is
// in milliseconds.
BENCHMARK(BM_Engine_48kStereo)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Engine_768k32ChModelA)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
