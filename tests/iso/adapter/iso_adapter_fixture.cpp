/*
 * Provides the shared fixture for the isochronous adapter tests. SetUp resets the simulated
 * registry, trace, pool failures, PnP and port-class state, provides the stream double, installs
 * the driver as a service for three ids and creates a host controller. TearDown unplugs, then
 * checks that the driver unloaded with no pool block, IRP, system thread or double left, and
 * restores gCreateWaveMiniport. Device-key values queued by SetDeviceValue are written only when
 * Start plugs the next model, so they must be queued before Start. RunStepping drives calls that
 * wait on the manual clock one millisecond at a time.
 */
#include "tests/iso/adapter/iso_adapter_fixture.h"

#include <atomic>
#include <cstring>
#include <thread>

#include "drivers/iso/driver_entry.h"
#include "drivers/iso/performance_parameters.h"
#include "drivers/iso/wavert_miniport.h"
#include "include/settings_keys.h"
#include "include/wave_subdevice.h"
#include "platform/km/clock.h"
#include "platform/km/dispatcher.h"
#include "platform/km/io.h"
#include "platform/km/pnp.h"
#include "platform/km/registry_tree.h"
#include "platform/km/system_thread.h"
#include "platform/portcls/portcls.h"
#include "platform/trace/trace_sink.h"
#include "sim/machine/iso_stream_double.h"

using namespace drivers::iso;

namespace iso_adapter_test {

namespace {

namespace pnp = platform::km::pnp;
namespace reg = platform::registry;
using sim::uac::AltSpec;

// TearDown checks that this same service name is unloaded, and kInstance becomes both the plug's
// instance id and the last part of instancePath_.
constexpr char16_t kService[] = u"orvane_audio_iso";
constexpr char16_t kInstance[] = u"ISO-ADAPTER";

// Each rate becomes a discrete subrange whose minimum equals its maximum, with a zero step, so
// {44100, 48000} gives {44100,44100,0} and {48000,48000,0}.
std::vector<sim::uac::Subrange> Subranges(const std::vector<ULONG>& rates) {
  std::vector<sim::uac::Subrange> ranges;
  for (ULONG r : rates) ranges.push_back({r, r, 0});
  return ranges;
}

// Class 2.0 takes Pcm with 24 and 3, or 32 and 4 when wide, for the given channels. Class 1.0 is
// always stereo Pcm10 with 16 and 2, and it lists its rates in the setting itself because only the
// class 2.0 model gets clock sources to carry them.
AltSpec IsoAlt(bool v2, bool feedback, const std::vector<ULONG>& rates, bool wide = false, std::uint8_t channels = 2) {
  AltSpec a = v2 ? (wide ? sim::uac::Pcm(channels, 32, 4) : sim::uac::Pcm(channels, 24, 3))
                 : sim::uac::Pcm10(2, 16, 2, {});
  if (!v2) a.rates.assign(rates.begin(), rates.end());
  a.isochronous = true;
  if (feedback) a.feedbackEndpoint = kFeedbackEndpoint;
  return a;
}

// Builds kEnumPath, then the instance path, then Device Parameters. Start writes the queued values
// here and DeviceDword reads them back, so both must go through this one function.
std::u16string DeviceKeyPath(const std::u16string& instancePath) {
  // Appended piece by piece: GCC 12's optimiser warns falsely about the chained operator+ form.
  std::u16string path(pnp::kEnumPath);
  path.append(u"\\").append(instancePath).append(u"\\Device Parameters");
  return path;
}

}  // namespace

std::shared_ptr<sim::uac::UacDevice> MakeModel(const ModelOptions& o) {
  const bool v2 = o.version == UacVersion::k20;
  UacFunctionBuilder f(o.version, o.speed);
  f.InterfaceClass(1);
  if (v2) {
    sim::uac::ClockBehaviour clock;
    clock.ranges = Subranges(o.rates);
    f.ClockSource(kClockA, clock);
    if (o.separateCaptureClock) {
      sim::uac::ClockBehaviour other;
      other.ranges = Subranges({48000});
      f.ClockSource(kClockB, other);
    }
  }
  // Render always uses clock A. Capture uses clock B only when separateCaptureClock is set, so
  // with the defaults both directions share clock A.
  const UCHAR renderClock = v2 ? kClockA : 0;
  const UCHAR captureClock = v2 ? (o.separateCaptureClock ? kClockB : kClockA) : 0;
  const std::uint8_t channels = v2 ? o.channels : 2;
  if (o.render) {
    f.InputTerminal(1, 0x0101, channels, renderClock);
    if (o.featureUnit) f.FeatureUnit(kFeatureUnit, 1, channels, sim::uac::FuControls::MuteVolume());
    // With featureUnit set, the output terminal's source is the feature unit, which is fed by
    // terminal 1. Without it, terminal 3 takes terminal 1 directly.
    f.OutputTerminal(3, 0x0301, o.featureUnit ? kFeatureUnit : 1, renderClock);
  }
  if (o.capture) f.InputTerminal(4, 0x0603, channels, captureClock).OutputTerminal(6, 0x0101, 4, captureClock);
  if (o.render) f.Streaming(1, 1, kRenderEndpoint).Alt(IsoAlt(v2, o.renderFeedback, o.rates, o.dsd, channels));
  if (o.capture) f.Streaming(2, 6, kCaptureEndpoint).Alt(IsoAlt(v2, false, o.rates, o.dsd, channels));
  f.TransferModes({0, 1});
  if (o.dsd) f.InterfaceModes({0, 1});
  sim::devices::DeviceIdentity id;
  id.vendorId = 0x1209;
  id.productId = 0x0001;
  return f.MakeDevice(id, o.speed);
}

// Rate 0 gives the bare reference name. Any other rate appends an underscore and its decimal
// digits, so 44100 gives the reference name plus u"_44100". Widening each char works because the
// digits are ASCII.
std::u16string WaveName(ULONG rate) {
  std::u16string name = WAVE_SUBDEVICE_REFERENCE;
  if (rate == 0) return name;
  name += u"_";
  for (char c : std::to_string(rate)) name.push_back(static_cast<char16_t>(c));
  return name;
}

std::shared_ptr<platform::usb::UsbDeviceModel> Streamed(std::shared_ptr<SimUsbDevice> model,
                                                        sim::streaming::StreamOptions options) {
  return std::make_shared<sim::streaming::IsoStreamDevice>(std::move(model), options);
}

// The clock id goes in the high byte of the index, so kClockA 0x10 gives 0x1000. The length of 4
// matches the four data bytes that ClockRatesSent reads as the rate.
SetupPacket ClockSet(UCHAR clock) { return {0x21, 0x01, 0x0100, static_cast<USHORT>(clock << 8), 4}; }

// State is cleared before the driver is installed, so registry keys, injected failures or PnP
// records from an earlier test cannot reach this test's driver load.
void IsoAdapterTest::SetUp() {
  reg::ResetTree();
  platform::trace::Clear();
  platform::km::pool::ClearFailures();
  pnp::Reset();
  platform::portcls::ClearFailures();
  sim::machine::iso_double::Provide();
  sim::machine::iso_double::ClearLog();
  // The stand-in binds in place of the driver's own miniport.
  gCreateWaveMiniport = nullptr;
  pnp::DriverImage image;
  image.entry = &DriverEntry;
  image.moduleAddress = reinterpret_cast<const void*>(&ReadPerformanceParameters);
  ASSERT_EQ(pnp::InstallService(kService, image,
                                {u"USB\\VID_3A80&PID_0105", u"USB\\VID_3A80&PID_0106", u"USB\\Class_01"}),
            STATUS_SUCCESS);
  bus_ = std::make_unique<platform::usb::HostController>();
}

// Stop runs first, because the unplug is what unloads the driver, and the unload record is only
// final after it. Restoring gCreateWaveMiniport undoes SetUp's null for whatever runs next.
void IsoAdapterTest::TearDown() {
  Stop();
  bus_.reset();
  EXPECT_FALSE(pnp::IsDriverLoaded(kService));
  const auto unload = pnp::LastUnload();
  EXPECT_EQ(unload.leakedPoolBlocks, 0u);
  EXPECT_EQ(unload.leakedIrps, 0u);
  EXPECT_EQ(unload.systemThreadsLeftRunning, 0u);
  EXPECT_EQ(sim::machine::iso_double::Alive(), 0u);
  pnp::Reset();
  platform::portcls::ClearFailures();
  sim::machine::iso_double::Withdraw();
  gCreateWaveMiniport = CreateWaveRTMiniport;
  platform::km::pool::ClearFailures();
}

// Queues the DWORD least significant byte first, so 0x12345678 is stored as 78 56 34 12, the
// layout DeviceDword reads back with memcpy.
void IsoAdapterTest::SetDeviceDword(const std::u16string& name, ULONG value) {
  SetDeviceValue(name, REG_DWORD,
                 {static_cast<UCHAR>(value), static_cast<UCHAR>(value >> 8), static_cast<UCHAR>(value >> 16),
                  static_cast<UCHAR>(value >> 24)});
}

// Only queues the value. Nothing reaches the registry until the next Start, which writes and then
// clears the queue.
void IsoAdapterTest::SetDeviceValue(const std::u16string& name, ULONG type, std::vector<UCHAR> data) {
  pending_.push_back({name, type, std::move(data)});
}

// Any existing performance key is deleted first, so each call replaces the whole set. nullopt
// leaves no key at all, and an empty vector leaves an empty key.
void IsoAdapterTest::SetTuning(std::optional<std::vector<std::pair<std::u16string, ULONG>>> values) {
  auto& tree = reg::Tree();
  reg::Key key;
  if (NT_SUCCESS(tree.OpenKey(nullptr, kPerformanceKey, &key))) tree.DeleteKey(key);
  if (!values) return;
  ASSERT_EQ(tree.CreateKey(nullptr, kPerformanceKey, &key), STATUS_SUCCESS);
  for (const auto& [name, value] : *values)
    ASSERT_EQ(tree.SetValue(key, name, REG_DWORD, &value, sizeof(value)), STATUS_SUCCESS);
}

void IsoAdapterTest::SetStoredTransferMode(ULONG mode) {
  auto& tree = reg::Tree();
  reg::Key key;
  ASSERT_EQ(tree.CreateKey(nullptr, std::u16string(u"\\Registry\\Machine\\") + kTransferModeKey, &key),
            STATUS_SUCCESS);
  ASSERT_EQ(tree.SetValue(key, kTransferModeValue, REG_DWORD, &mode, sizeof(mode)), STATUS_SUCCESS);
}

// The previous device is unplugged first, so Start may be called again in one test. Queued values
// are written under the new instance's key before the plug, so the driver can read them while it
// starts. The result is NO_SUCH_DEVICE when the plug fails or PnP has no record of the PDO, and
// otherwise the start status PnP recorded.
NTSTATUS IsoAdapterTest::Start(std::shared_ptr<platform::usb::UsbDeviceModel> device) {
  Stop();
  device_ = std::move(device);
  USB_DEVICE_DESCRIPTOR d{};
  platform::usb::ReadDeviceDescriptor(*device_, &d);
  // The instance path is the last hardware id the host controller derives from the descriptor,
  // followed by kInstance.
  instancePath_ = platform::usb::HostController::HardwareIds(d).back() + u"\\" + kInstance;
  auto& tree = reg::Tree();
  reg::Key key;
  if (!pending_.empty()) {
    EXPECT_EQ(tree.CreateKey(nullptr, DeviceKeyPath(instancePath_), &key), STATUS_SUCCESS);
    for (const Pending& v : pending_)
      EXPECT_EQ(tree.SetValue(key, v.name, v.type, v.data.data(), v.data.size()), STATUS_SUCCESS);
    pending_.clear();
  }
  platform::usb::PlugOptions options;
  options.instanceId = kInstance;
  pdo_ = bus_->Plug(device_, options);
  pnp::DeviceInfo info{};
  if (pdo_ == nullptr || !pnp::FindDevice(pdo_, &info)) return STATUS_NO_SUCH_DEVICE;
  return info.startStatus;
}

// Clearing pdo_ makes Fdo, Adapter and Subdevices return null or empty until the next Start.
void IsoAdapterTest::Stop() {
  if (device_ == nullptr) return;
  bus_->Unplug(device_);
  device_.reset();
  pdo_ = nullptr;
}

PDEVICE_OBJECT IsoAdapterTest::Fdo() const { return pdo_ != nullptr ? IoGetAttachedDevice(pdo_) : nullptr; }

// When the top of the stack is the PDO itself, no function driver attached, so there is no adapter
// to cast the extension to.
CUSBAudioAdapter* IsoAdapterTest::Adapter() {
  PDEVICE_OBJECT fdo = Fdo();
  if (fdo == nullptr || fdo == pdo_) return nullptr;
  return static_cast<CUSBAudioAdapter*>(GetDeviceExtension(fdo)->adapter);
}

// Returns nullopt when the key or value is missing, when the value is not REG_DWORD, or when it is
// not exactly four bytes.
std::optional<ULONG> IsoAdapterTest::DeviceDword(const std::u16string& name) {
  reg::Key key;
  reg::Value value;
  if (!NT_SUCCESS(reg::Tree().OpenKey(nullptr, DeviceKeyPath(instancePath_), &key)) ||
      !NT_SUCCESS(reg::Tree().QueryValue(key, name, &value)) || value.type != REG_DWORD || value.data.size() != 4)
    return std::nullopt;
  ULONG v = 0;
  std::memcpy(&v, value.data.data(), 4);
  return v;
}

std::vector<std::u16string> IsoAdapterTest::Subdevices() {
  std::vector<std::u16string> names;
  PDEVICE_OBJECT fdo = Fdo();
  if (fdo == nullptr || fdo == pdo_) return names;
  for (const auto& s : platform::portcls::Subdevices(fdo)) names.push_back(s.name);
  return names;
}

std::vector<SetupPacket> IsoAdapterTest::Wire() { return bus_->WireOf(device_).Setups(); }
// Only records whose setup equals ClockSet(clock) and that carry four data bytes count, and they
// are kept in wire order, so two rate switches give two entries.
std::vector<ULONG> IsoAdapterTest::ClockRatesSent(UCHAR clock) {
  std::vector<ULONG> rates;
  for (const auto& record : bus_->WireOf(device_).Records()) {
    if (!(record.setup == ClockSet(clock)) || record.data.size() != 4) continue;
    ULONG rate = 0;
    std::memcpy(&rate, record.data.data(), 4);
    rates.push_back(rate);
  }
  return rates;
}

void IsoAdapterTest::ClearWire() { bus_->WireOf(device_).Clear(); }

// Everything due at this instant has run: every thread the kernel knows waits and no DPC or work item is
// pending, however long the host takes to run them (an engine thread's new peer, a DPC queued late).
void IsoAdapterTest::Settle() { platform::km::clock::WaitQuiescent(); }

// Each millisecond is its own tick followed by a settle, so whatever is due at 1 ms runs before
// the clock reaches 2 ms. Advance(5) is five steps, not one jump.
void IsoAdapterTest::Advance(ULONG ms) {
  for (ULONG i = 0; i < ms; ++i) {
    platform::km::clock::Advance(platform::km::clock::kTicksPerMillisecond);
    Settle();
  }
}

// Runs `call` on a thread the kernel knows from its start and moves the manual clock a millisecond whenever
// it waits, settling before each step.
void RunStepping(const std::function<void()>& call) {
  std::atomic<bool> done{false};
  PKTHREAD caller = nullptr;
  std::thread worker = platform::km::threads::StartKnown(
      [&] {
        call();
        done = true;
      },
      &caller);
  for (;;) {
    while (!done && !platform::km::ThreadWaiting(caller)) std::this_thread::yield();
    if (done) break;
    platform::km::clock::WaitQuiescent();
    if (done) break;
    platform::km::clock::Advance(platform::km::clock::kTicksPerMillisecond);
  }
  worker.join();
  ObDereferenceObject(caller);
  platform::km::clock::WaitQuiescent();
}

// Forwards to the free function, so tests and helpers outside the fixture step the clock the same
// way.
void IsoAdapterTest::RunStepping(const std::function<void()>& call) { iso_adapter_test::RunStepping(call); }

}  // namespace iso_adapter_test
