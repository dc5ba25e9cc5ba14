// orvane-sim: the main job. Boots the simulated machine, installs the bulk driver, plugs a simulated bulk
// audio device and tells in a few plain lines what the driver made of it, then unplugs it and checks that
// the driver unloaded cleanly.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/km/pnp.h"
#include "platform/km/version.h"
#include "platform/trace/trace_sink.h"
#include "platform/usb/host_controller.h"
#include "platform/win32/strings.h"
#include "sim/devices/fixtures.h"
#include "sim/devices/uac/file_model.h"
#include "sim/devices/uac/iso_models.h"
#include "sim/devices/uac/models.h"
#include "sim/hosts/audio_engine.h"
#include "sim/machine/machine.h"
#include "tools/orvane-sim/asio_run.h"
#include "tools/orvane-sim/channel_run.h"
#include "tools/orvane-sim/crash_guard.h"
#include "tools/orvane-sim/device_report.h"
#include "tools/orvane-sim/driver_ranking.h"
#include "tools/orvane-sim/iso_device_report.h"
#include "tools/orvane-sim/iso_run.h"
#include "tools/orvane-sim/machine_clock.h"
#include "tools/orvane-sim/midi_run.h"
#include "tools/orvane-sim/names.h"
#include "tools/orvane-sim/options.h"
#include "tools/orvane-sim/panel_run.h"
#include "tools/orvane-sim/report.h"
#include "tools/orvane-sim/stream_report.h"
#include "tools/orvane-sim/verdict.h"

namespace {

using orvane_sim::Line;
using orvane_sim::Options;
using orvane_sim::ReportUnload;
using orvane_sim::ShutDown;
namespace fixtures = sim::devices::fixtures;

std::string Hex(unsigned value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", digits, value);
  return text;
}

std::string Utf8(const char16_t* text) {
  std::string out;
  for (; *text; ++text) out.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
  return out;
}

// The device the main job plugs: the class 2.0 stereo model, under the package's own id unless --id names
// another.
constexpr char16_t kDeviceName[] = u"Orvane USB Audio 2.0";

std::shared_ptr<sim::devices::SimUsbDevice> MakeDevice(const Options& options, USHORT vendor,
                                                       USHORT product) {
  auto device = sim::uac::models::MakeUac2StereoDevice(options.speed.value_or(platform::usb::UsbSpeed::High));
  device->SetIds(vendor, product);
  return device;
}

// The trace lines that start with `prefix`, without it, each once: the driver reads the device again when
// it restarts, which says nothing new.
std::vector<std::string> TraceOnce(const std::string& prefix) {
  std::vector<std::string> lines;
  for (const auto& line : orvane_sim::TraceLinesStartingWith(prefix)) {
    std::string text = orvane_sim::NameStatuses(line.substr(prefix.size()));
    if (std::find(lines.begin(), lines.end(), text) == lines.end()) lines.push_back(std::move(text));
  }
  return lines;
}

// The rate the installation names in the device key: none (the driver's 44,100 Hz) when the device takes
// that rate, else the lowest it takes, as the device's installation file would.
constexpr ULONG kDriverDefaultRate = 44100;
ULONG InitialRateFor(const orvane_sim::ModelReport& model) {
  if (model.rateRanges.empty() || model.TakesRate(kDriverDefaultRate)) return 0;
  ULONG lowest = model.rateRanges.front().first;
  for (const auto& range : model.rateRanges) lowest = std::min(lowest, range.first);
  return lowest;
}

// Installs the isochronous driver's service beside what is there; false (with the reason printed) when it
// cannot be installed.
bool InstallIsoDriver(sim::machine::Machine& machine) {
  const NTSTATUS status = machine.InstallIsoDriver();
  if (!NT_SUCCESS(status)) {
    std::fprintf(stderr, "orvane-sim: cannot install the isochronous driver service (%s)\n",
                 orvane_sim::StatusText(status).c_str());
    return false;
  }
  Line("installed:", "service orvane_audio_iso, image " + sim::machine::DefaultIsoDriverPath());
  return true;
}

// Plugs `device` into the isochronous driver and streams it (see iso_run.h), prints the stage, and checks
// that the driver unloaded clean once the device left. Adds the failure and glitches to the run's.
void RunIsoStage(const Options& options, sim::machine::Machine& machine,
                 std::shared_ptr<sim::devices::SimUsbDevice> device, const std::string& name,
                 std::string& failure, std::vector<std::string>& glitches, std::string* declined = nullptr) {
  const orvane_sim::IsoRunReport report =
      orvane_sim::RunIsoDevice(machine, std::move(device), name, options.stream,
                               options.seconds.value_or(orvane_sim::kDefaultStreamSeconds),
                               [](const std::string& label, const std::string& text) { Line(label.c_str(), text); });
  // The verdict names every stage that failed, not only the first.
  if (!report.failure.empty()) failure += (failure.empty() ? "" : "\n") + report.failure;
  glitches.insert(glitches.end(), report.glitches.begin(), report.glitches.end());
  if (declined != nullptr) *declined = report.declined;
  if (!report.served) return;
  if (platform::km::pnp::IsDriverLoaded(sim::machine::kIsoServiceName)) {
    Line("driver:", "the isochronous driver still loaded");
    if (failure.empty()) failure = "the isochronous driver stayed loaded after its last device left";
  } else if (const std::string left = ReportUnload("the isochronous driver unloaded"); failure.empty()) {
    failure = left;
  }
}

// A device file for the isochronous driver: its model's report, then, when the model accepts it, the
// device plugged into the driver and streamed.
int RunIsochronous(const Options& options, sim::machine::Machine& machine,
                   std::shared_ptr<sim::devices::SimUsbDevice> device,
                   std::shared_ptr<sim::devices::SimUsbDevice> modelDevice) {
  const orvane_sim::ModelReport model = orvane_sim::ReportIsoDeviceModel(std::move(modelDevice));
  for (const auto& [label, text] : model.lines) Line(label.c_str(), text);
  const bool plugs = model.accepted;
  std::string ignored;
  for (const std::string& option : options.streamOptions)
    if (option != "--rates" && (plugs ? option == "--wav" : true) && ignored.find(option) == std::string::npos)
      ignored += (ignored.empty() ? "" : ", ") + option;
  if (!plugs) {
    Line("plugged:", "not plugged: the isochronous driver's model declined the device");
    if (!ignored.empty()) Line("ignored:", ignored + ": nothing streams on a device the driver declines");
    return ShutDown(machine, std::string(), {},
                    "the isochronous driver's model declined the device; nothing plugged");
  }
  if (!ignored.empty()) Line("ignored:", ignored + ": the isochronous stage writes no WAV files");
  if (!InstallIsoDriver(machine)) return 1;
  std::string failure;
  std::vector<std::string> glitches;
  // The ASIO host stage needs the package's ASIO drivers, whatever an earlier run left registered.
  const orvane_sim::AsioStageReport registered = orvane_sim::RegisterAsioDrivers(orvane_sim::PackageAsioDrivers());
  for (const auto& [label, text] : registered.lines) Line(label.c_str(), text);
  if (!registered.ok) failure = registered.failure;
  std::string declined;
  RunIsoStage(options, machine, std::move(device), "the device of the file", failure, glitches, &declined);
  return ShutDown(machine, failure, glitches,
                  !declined.empty() ? declined + "; nothing streamed"
                                    : options.stream ? std::string() : "nothing streamed: --no-stream");
}

// The ready-made isochronous model --iso names.
std::shared_ptr<sim::devices::SimUsbDevice> MakeIsoModel(const std::string& name) {
  for (const auto& model : sim::uac::models::kIsoModels)
    if (name == model.name) return model.make(model.speed);
  return nullptr;
}

// What the run has found so far: every reason it fails (the verdict names each stage), the glitches that do
// not fail it, and the note the verdict carries.
struct Outcome {
  std::string failure;
  std::vector<std::string> glitches;
  std::string note;
  void Fail(const std::string& why) {
    if (!why.empty()) failure += (failure.empty() ? "" : "\n") + why;
  }
};

// A device file is read twice: one device for the model report, a fresh one (as if just powered) for the
// machine; else the built-in device. The exit status when the file does not read.
std::optional<int> MakeDevices(const Options& options, std::shared_ptr<sim::devices::SimUsbDevice>& plugged,
                               std::shared_ptr<sim::devices::SimUsbDevice>& model) {
  if (options.deviceFile.empty()) {
    plugged = MakeDevice(options, options.vendorId.value_or(fixtures::kBulkAudioVendorId),
                         options.productId.value_or(fixtures::kBulkAudioProductId));
    return std::nullopt;
  }
  for (auto* slot : {&plugged, &model}) {
    sim::uac::UacDeviceResult loaded = sim::uac::LoadDeviceFile(options.deviceFile, options.deviceModel);
    if (!loaded.device) {
      std::fprintf(stderr, "orvane-sim: %s\n", loaded.error.c_str());
      return 2;
    }
    *slot = std::move(loaded.device);
  }
  return std::nullopt;
}

// Boots the machine and prints its "machine:" line; the exit status when it does not boot.
std::optional<int> BootMachine(sim::machine::Machine& machine) {
  std::string detail;
  if (!NT_SUCCESS(machine.Boot(&detail))) {
    // A state file that does not read is bad input, not a fault of the machine.
    if (const std::string file = machine.RegistryFile(); !file.empty() && detail.starts_with(file + ": ")) {
      std::fprintf(stderr, "orvane-sim: %s; --fresh starts from an empty registry (and rewrites the file)\n",
                   detail.c_str());
      return 2;
    }
    std::fprintf(stderr, "orvane-sim: cannot boot: %s\n", detail.c_str());
    return 1;
  }
  const auto os = platform::km::GetOsVersion();
  Line("machine:", "Windows " + std::to_string(os.major) + "." + std::to_string(os.minor) + " (build " +
                       std::to_string(os.build) + "), " + detail);
  return std::nullopt;
}

// What the bulk driver's model made of a device file, before it is plugged.
struct BulkModel {
  ULONG initialRate = 0;  // the rate the installation names in the device key; 0: the driver's default
  bool declined = false;  // the model declines the device
};

// A device file's model report, and the "ignored:" line of the streaming options a declined device has no
// use for.
BulkModel ReportBulkModel(const Options& options, std::shared_ptr<sim::devices::SimUsbDevice> modelDevice) {
  BulkModel bulk;
  if (modelDevice) {
    const orvane_sim::ModelReport model = orvane_sim::ReportDeviceModel(std::move(modelDevice));
    for (const auto& [label, text] : model.lines) Line(label.c_str(), text);
    bulk.initialRate = InitialRateFor(model);
    bulk.declined = !model.accepted;
  }
  if (bulk.declined && !options.streamOptions.empty()) {
    std::string ignored;
    for (const std::string& option : options.streamOptions)
      if (ignored.find(option) == std::string::npos) ignored += (ignored.empty() ? "" : ", ") + option;
    Line("ignored:", ignored + ": the driver declines the device, so nothing streams");
  }
  return bulk;
}

// The bulk driver's service, Windows' class driver competing for the device, the isochronous driver when
// --iso asks for it, and the package's ASIO drivers. False when a service could not be installed (the
// reason printed); `asioRegistered` whether every ASIO driver registered.
bool InstallPackage(const Options& options, sim::machine::Machine& machine,
                    const USB_DEVICE_DESCRIPTOR& identity, ULONG initialRate, Outcome& outcome,
                    bool* asioRegistered) {
  const std::string library = sim::machine::DefaultBulkDriverPath();
  NTSTATUS status =
      machine.InstallBulkDriver(library, {platform::usb::HostController::HardwareIds(identity).back()});
  if (!NT_SUCCESS(status)) {
    std::fprintf(stderr, "orvane-sim: cannot install the driver service (%s)\n",
                 orvane_sim::StatusText(status).c_str());
    return false;
  }
  // Windows' own class driver competes for the device; the package's co-installer makes it lose.
  status = machine.InstallGenericClassDriver();
  if (!NT_SUCCESS(status)) {
    std::fprintf(stderr, "orvane-sim: cannot install the generic class driver (%s)\n",
                 orvane_sim::StatusText(status).c_str());
    return false;
  }
  Line("installed:", "service orvane_audio_blk, image " + library +
                         (initialRate != 0 ? ", InitialSampleRate " + std::to_string(initialRate) +
                                                 " (the device has no 44100 Hz)"
                                           : ""));
  if (!options.isoModel.empty() && !InstallIsoDriver(machine)) return false;
  // The package's ASIO drivers beside it: the unified one hosts see, and the bulk device's.
  const orvane_sim::AsioStageReport registered = orvane_sim::RegisterAsioDrivers(orvane_sim::PackageAsioDrivers());
  for (const auto& [label, text] : registered.lines) Line(label.c_str(), text);
  if (!registered.ok) outcome.Fail(registered.failure);
  *asioRegistered = registered.ok;
  return true;
}

// The device as the machine streams it, plugged; the "rate:" line when the device key holds an earlier
// run's rate, and the "plugged:" line.
PDEVICE_OBJECT PlugBulkDevice(const Options& options, sim::machine::Machine& machine,
                              const std::shared_ptr<sim::streaming::BulkStreamDevice>& device,
                              const USB_DEVICE_DESCRIPTOR& identity, ULONG initialRate) {
  // The driver keeps the last rate it was set to (by the ASIO stage too) in the device key, and starts there.
  if (const ULONG stored = orvane_sim::PrepareStreamingDevice(*device, initialRate);
      initialRate == 0 && stored != 0 && stored != kDriverDefaultRate)
    Line("rate:", std::to_string(stored) + " Hz: the device key holds the rate an earlier run left set " +
                      "(the driver stores every rate change, the ASIO stage's too); --fresh starts at " +
                      std::to_string(kDriverDefaultRate) + " Hz");
  orvane_sim::EnterStage("bulk driver start");
  PDEVICE_OBJECT pdo = machine.Plug(device);
  Line("plugged:", (!options.deviceFile.empty() ? std::string("the device of the file") : Utf8(kDeviceName)) +
                       " (" + Hex(identity.idVendor, 4) + ":" + Hex(identity.idProduct, 4) + "), " +
                       platform::usb::SpeedName(device->Speed()) + " speed");
  return pdo;
}

// Without the co-installers the better-ranked class driver has the device: nothing of the package runs.
// Prints the ranking, and whether another service than the bulk driver's serves the device.
bool ClassDriverWon(const Options& options, sim::machine::Machine& machine, PDEVICE_OBJECT pdo) {
  for (const auto& [label, text] : orvane_sim::DriverRankingLines(machine.Installations())) Line(label.c_str(), text);
  platform::km::pnp::DeviceInfo chosen{};
  if (options.coInstallers || pdo == nullptr || !platform::km::pnp::FindDevice(pdo, &chosen) ||
      chosen.service == sim::machine::kBulkServiceName)
    return false;
  Line("driver:", "not loaded: " + platform::win32::Narrow(chosen.service) + " serves the device");
  return true;
}

// What the driver did as the device started: loaded, its margins, what it read of the device, its
// adapter, subdevices and filter, and the start's status. Whether the device started.
bool ReportDriverStart(bool fromFile, PDEVICE_OBJECT pdo, Outcome& outcome,
                       platform::km::pnp::DeviceInfo* info) {
  if (orvane_sim::DebuggerSaw("UsbAudio!DriverEntry")) {
    Line("driver:", "loaded (\"UsbAudio!DriverEntry\")");
  } else {
    Line("driver:", "not loaded");
    outcome.Fail("the driver did not load");
  }
  const auto margins = orvane_sim::MarginTableLines();
  for (size_t i = 0; i < margins.size(); ++i) Line(i == 0 ? "margins:" : "", margins[i]);
  for (const auto& line : TraceOnce("CUSBCL::Init: ")) Line("usb:", line);
  for (const auto& line : TraceOnce("StartDevice: ")) Line("start:", line);
  for (const auto& line : TraceOnce("CUSBAudioAdapter::Init: ")) Line("adapter:", line);
  for (const auto& line : TraceOnce("InstallSubdevices: ")) Line("subdevice:", line);
  // A device file's filter is in the model report above, connections included.
  if (!fromFile)
    for (const char* prefix : {"filter pin ", "filter node "})
      for (const auto& line : TraceOnce(prefix))
        Line("filter:", orvane_sim::NamePinNumbers(std::string(prefix).substr(7) + line));
  const bool started =
      pdo != nullptr && platform::km::pnp::FindDevice(pdo, info) && NT_SUCCESS(info->startStatus);
  if (pdo != nullptr && platform::km::pnp::FindDevice(pdo, info))
    Line("start:", "status " + orvane_sim::StatusText(info->startStatus) +
                       (NT_SUCCESS(info->startStatus) ? " (started)" : " (device not started)"));
  return started;
}

// Windows audio streams every direction the device has; a reservation of the ASIO channel is tried
// meanwhile and must be refused.
void RunWindowsAudioStage(const Options& options, PDEVICE_OBJECT pdo,
                          sim::streaming::BulkStreamDevice& device, ULONG initialRate, Outcome& outcome) {
  std::optional<std::pair<std::string, bool>> reserve;  // tried while Windows audio played
  orvane_sim::EnterStage("Windows audio");
  const orvane_sim::StreamReport report =
      orvane_sim::RunStreaming(pdo, device, options.seconds.value_or(orvane_sim::kDefaultStreamSeconds),
                               initialRate != 0 ? initialRate : kDriverDefaultRate, options.wavDirectory,
                               [&] { reserve = orvane_sim::TryReserveWhileWindowsPlays(); });
  for (const auto& [label, text] : report.lines) Line(label.c_str(), text);
  if (!report.ok) outcome.Fail("Windows audio: " + report.failure);
  for (const std::string& glitch : report.glitches) outcome.glitches.push_back("Windows audio: " + glitch);
  if (reserve) {
    Line("asio:", reserve->first);
    if (!reserve->second) outcome.Fail("a reservation was not refused while Windows audio played");
  }
}

// The ASIO channel once Windows audio has let go of the device.
void RunChannelStage(const Options& options, sim::streaming::BulkStreamDevice& device, Outcome& outcome) {
  orvane_sim::EnterStage("ASIO channel");
  const orvane_sim::ChannelReport channel =
      orvane_sim::RunAsioChannel(device, options.seconds.value_or(orvane_sim::kDefaultStreamSeconds));
  for (const auto& [label, text] : channel.lines) Line(label.c_str(), text);
  if (!channel.ok) outcome.Fail("ASIO channel: " + channel.failure);
  outcome.glitches.insert(outcome.glitches.end(), channel.glitches.begin(), channel.glitches.end());
}

// A Windows pin tried while ASIO holds the device: what happened, and whether it was refused.
std::pair<std::string, bool> TryWindowsPin(PDEVICE_OBJECT pdo) {
  sim::hosts::AudioEngine engine;
  NTSTATUS status = engine.OpenFilter(pdo);
  ULONG pin = 0;
  const bool render =
      NT_SUCCESS(status) && NT_SUCCESS(engine.Filter()->FindStreamingPin(KSPIN_DATAFLOW_IN, &pin));
  if (NT_SUCCESS(status)) status = engine.OpenStream(!render);
  engine.Close();
  return {NT_SUCCESS(status) ? std::string("the render pin opened")
                             : "refused (" + orvane_sim::StatusText(status) + ")",
          !NT_SUCCESS(status)};
}

// The highest rate a bulk device may stream at: what a render-only device plays is kept for as long as the
// host streams, at whatever rate.
constexpr double kMaxRate = 768000;

// A host through the unified ASIO driver.
void RunAsioHost(const Options& options, PDEVICE_OBJECT pdo, sim::streaming::BulkStreamDevice& device,
                 Outcome& outcome) {
  // A capture-only device sends its own tagged frames, in the format it streamed last.
  sim::streaming::TagLayout deviceTags;
  const auto& endpoints = device.Endpoints();
  if (std::none_of(endpoints.begin(), endpoints.end(),
                   [](const auto& e) { return (e.endpoint & 0x80) == 0; }))
    for (const auto& e : endpoints) {
      const sim::streaming::EndpointFormat f = device.LastStreamingFormat(e.endpoint);
      deviceTags = {static_cast<unsigned>(f.channels), static_cast<unsigned>(f.bytesPerSample)};
    }
  // A render-only device keeps what it plays, for the host's outputs to be checked there.
  orvane_sim::PlayedOutputs played;
  const double seconds = options.seconds.value_or(orvane_sim::kDefaultStreamSeconds);
  if (std::none_of(endpoints.begin(), endpoints.end(),
                   [](const auto& e) { return (e.endpoint & 0x80) != 0; }))
    for (const auto& e : endpoints) {
      const UCHAR endpoint = e.endpoint;
      played.record = [&device, endpoint, seconds] {
        device.RecordPlayed(endpoint, static_cast<size_t>(kMaxRate * (seconds + 1.0)));
      };
      played.take = [&device, endpoint] {
        sim::streaming::PlayedFrames frames = device.TakePlayed(endpoint);
        const unsigned bytes = frames.bytesPerSample;
        return orvane_sim::DevicePlayed{std::move(frames.bytes),
                                        {bytes != 0 ? frames.bytesPerFrame / bytes : 0, bytes}};
      };
    }
  // The device model's counts: the capture transfers the host's READs complete on, and what fell behind.
  const auto tally = [&device, &endpoints] {
    orvane_sim::DeviceTally t;
    t.pacing = device.Pacing();
    for (const auto& e : endpoints) ((e.endpoint & 0x80) != 0 ? t.capture : t.render) = device.Stats(e.endpoint);
    return t;
  };
  orvane_sim::EnterStage("ASIO host");
  const orvane_sim::AsioStageReport asio = orvane_sim::RunAsioHostStage(
      seconds, [pdo] { return TryWindowsPin(pdo); }, deviceTags, played, tally);
  for (const auto& [label, text] : asio.lines) Line(label.c_str(), text);
  if (!asio.ok) outcome.Fail("ASIO host: " + asio.failure);
  outcome.glitches.insert(outcome.glitches.end(), asio.glitches.begin(), asio.glitches.end());
}

// Unplugs the bulk device: the driver must unload, leaving nothing behind. A stack that failed to start
// was torn down already; a driver left without devices is unloaded at once.
void UnplugBulkDevice(sim::machine::Machine& machine,
                      const std::shared_ptr<sim::streaming::BulkStreamDevice>& device, Outcome& outcome) {
  bool unloadReported = false;
  if (!platform::km::pnp::IsDriverLoaded(sim::machine::kBulkServiceName)) {
    outcome.Fail(ReportUnload("unloaded after the failed start, with no device left to serve"));
    unloadReported = true;
  }
  orvane_sim::EnterStage("unplug");
  machine.Unplug(device);
  Line("removed:", "device unplugged");
  if (platform::km::pnp::IsDriverLoaded(sim::machine::kBulkServiceName)) {
    Line("driver:", "still loaded");
    outcome.Fail("the driver stayed loaded after its last device left");
  } else if (!unloadReported) {
    outcome.Fail(ReportUnload("unloaded"));
  }
}

int Run(const Options& options) {
  platform::trace::SetEcho(options.trace || platform::trace::Echo());
  const bool fromFile = !options.deviceFile.empty();
  std::shared_ptr<sim::devices::SimUsbDevice> pluggedDevice;
  std::shared_ptr<sim::devices::SimUsbDevice> modelDevice;
  if (const std::optional<int> exit = MakeDevices(options, pluggedDevice, modelDevice)) return *exit;
  // The file loader refuses anything that is not a device descriptor, so this always reads.
  USB_DEVICE_DESCRIPTOR identity{};
  platform::usb::ReadDeviceDescriptor(*pluggedDevice, &identity);

  sim::machine::Machine machine(orvane_sim::MachineOptionsFor(options));
  if (const std::optional<int> exit = BootMachine(machine)) return *exit;
  if (options.panel) {
    orvane_sim::EnterStage("panel");
    const orvane_sim::PanelRunReport panel = orvane_sim::RunPanelStage(machine, options.screenshot, Line);
    return ShutDown(machine, panel.failure, {}, panel.note);
  }
  if (fromFile) {
    Line("file:", options.deviceFile);
    const orvane_sim::DriverPick pick = orvane_sim::PickDriver(*modelDevice);
    Line("picked:", pick.reason);
    if (pick.isochronous) return RunIsochronous(options, machine, std::move(pluggedDevice), std::move(modelDevice));
  }
  const BulkModel model = ReportBulkModel(options, std::move(modelDevice));

  Outcome outcome;
  bool asioRegistered = false;
  if (!InstallPackage(options, machine, identity, model.initialRate, outcome, &asioRegistered)) return 1;
  // The device streams as the maker's bulk devices do, its clock a little off the host's.
  sim::streaming::StreamOptions streaming;
  streaming.ppm = orvane_sim::kDevicePpm;
  auto device = std::make_shared<sim::streaming::BulkStreamDevice>(pluggedDevice, streaming);
  PDEVICE_OBJECT pdo = PlugBulkDevice(options, machine, device, identity, model.initialRate);
  if (ClassDriverWon(options, machine, pdo)) {
    machine.Unplug(device);
    Line("removed:", "device unplugged");
    return ShutDown(machine, outcome.failure, outcome.glitches,
                    "--no-coinstaller: Windows' class driver won the device");
  }
  platform::km::pnp::DeviceInfo info{};
  if (!ReportDriverStart(fromFile, pdo, outcome, &info)) {
    // A device the driver's model declines is a right answer; any other failed start is not.
    if (model.declined)
      outcome.note = "the driver declined the device; nothing streamed";
    else
      outcome.Fail("the device did not start (" + orvane_sim::StatusText(info.startStatus) + ")");
  } else if (options.stream) {
    RunWindowsAudioStage(options, pdo, *device, model.initialRate, outcome);
    RunChannelStage(options, *device, outcome);
    // The devices as the ASIO drivers list them, then a host through the unified driver.
    const auto devices = orvane_sim::DeviceListLines();
    for (size_t i = 0; i < devices.size(); ++i) Line(i == 0 ? "devices:" : "", devices[i]);
    if (asioRegistered) RunAsioHost(options, pdo, *device, outcome);
  } else {
    outcome.note = "nothing streamed: --no-stream";
  }

  // The isochronous model asked for, plugged beside the bulk device.
  if (!options.isoModel.empty())
    RunIsoStage(options, machine, MakeIsoModel(options.isoModel), options.isoModel, outcome.failure,
                outcome.glitches);
  UnplugBulkDevice(machine, device, outcome);
  return ShutDown(machine, outcome.failure, outcome.glitches, outcome.note);
}

}  // namespace

int main(int argc, char** argv) {
  // Line by line, so a report that goes to a file or a pipe keeps every line printed before a crash.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string error;
  const auto options = orvane_sim::ParseOptions(argc, argv, &error);
  if (!options) {
    std::fprintf(stderr, "orvane-sim: %s\n", error.c_str());
    return 2;
  }
  if (options->help) {
    std::fputs(orvane_sim::HelpText(), stdout);
    return 0;
  }
  return orvane_sim::RunGuarded([&options] {
    // In the child, before any other thread: the pump is the first.
    orvane_sim::MachineClock clock(options->machineClock);
    if (options->midi) {
      orvane_sim::EnterStage("MIDI");
      return orvane_sim::RunMidi(*options);
    }
    return Run(*options);
  });
}
