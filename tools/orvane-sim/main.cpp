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
#include "tools/orvane-sim/driver_ranking.h"
#include "tools/orvane-sim/device_report.h"
#include "tools/orvane-sim/asio_run.h"
#include "tools/orvane-sim/channel_run.h"
#include "tools/orvane-sim/crash_guard.h"
#include "tools/orvane-sim/iso_device_report.h"
#include "tools/orvane-sim/iso_run.h"
#include "tools/orvane-sim/machine_clock.h"
#include "tools/orvane-sim/midi_run.h"
#include "tools/orvane-sim/names.h"
#include "tools/orvane-sim/options.h"
#include "tools/orvane-sim/panel_run.h"
#include "tools/orvane-sim/report.h"
#include "tools/orvane-sim/stream_report.h"

namespace {

using orvane_sim::Options;
namespace fixtures = sim::devices::fixtures;

void Line(const char* label, const std::string& text) { std::printf("%-10s %s\n", label, text.c_str()); }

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

// What a glitch was: its kind, from the words the stages tell it with.
std::string GlitchCause(const std::string& glitch) {
  const struct {
    const char* word;
    const char* cause;
  } causes[] = {{"silence", "gaps of silence"}, {"gaps", "gaps of silence"},     {"dropped", "frames lost"},
                {"lost", "frames lost"},        {"missed", "frames lost"},       {"late", "late"},
                {"round trip", "round trip under the margin"}};
  for (const auto& c : causes)
    if (glitch.find(c.word) != std::string::npos) return c.cause;
  return "other";
}

// The last line, one readable line: pass with the glitches counted by cause, or fail naming the failed
// stages. The details are the lines above it ("failed:", "glitch:"); the exit status follows it.
int Verdict(const std::string& failure, const std::vector<std::string>& glitches, const std::string& note) {
  for (const std::string& glitch : glitches) Line("glitch:", glitch);
  // Failures of several stages come a line each, "<stage>: <why>".
  std::vector<std::string> failures;
  for (size_t at = 0; at < failure.size();) {
    const size_t end = std::min(failure.find('\n', at), failure.size());
    failures.push_back(failure.substr(at, end - at));
    at = end + 1;
  }
  constexpr size_t kReadable = 160;
  if (failures.size() == 1 && failures.front().size() <= kReadable) {
    Line("verdict:", "fail: " + failures.front());
    return 1;
  }
  if (!failures.empty()) {
    std::string stages;
    for (const std::string& f : failures) {
      // "<stage>: <why>"; a reason without a stage before it is counted as the run's.
      constexpr size_t kStageName = 40;
      const size_t colon = f.find(": ");
      const std::string stage = colon != std::string::npos && colon <= kStageName ? f.substr(0, colon) : "the run";
      Line("failed:", f);
      if (stages.find(stage) == std::string::npos) stages += (stages.empty() ? "" : ", ") + stage;
    }
    Line("verdict:", "fail: " + std::to_string(failures.size()) + (failures.size() == 1 ? " failure" : " failures") +
                         " (" + stages + "; details above)");
    return 1;
  }
  std::string text = "pass";
  if (!glitches.empty()) {
    std::vector<std::pair<std::string, size_t>> counts;
    for (const std::string& glitch : glitches) {
      const std::string cause = GlitchCause(glitch);
      auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == cause; });
      if (it == counts.end()) counts.emplace_back(cause, 1); else ++it->second;
    }
    text += ", " + std::to_string(glitches.size()) + (glitches.size() == 1 ? " glitch (" : " glitches (");
    for (size_t i = 0; i < counts.size(); ++i)
      text += (i ? ", " : "") + std::to_string(counts[i].second) + " " + counts[i].first;
    text += "; details above)";
  }
  if (!note.empty()) text += " (" + note + ")";
  Line("verdict:", text);
  return 0;
}

// Prints how the driver went away and whether it left anything behind; the failure when it did.
std::string ReportUnload(const std::string& how) {
  const auto unload = platform::km::pnp::LastUnload();
  const bool clean =
      unload.leakedPoolBlocks == 0 && unload.leakedIrps == 0 && unload.leakedTraceRegistrations == 0;
  std::string text = how;
  if (orvane_sim::DebuggerSaw("UsbAudio!DriverUnload")) text += " (\"UsbAudio!DriverUnload\")";
  const std::string left = std::to_string(unload.leakedPoolBlocks) + " pool blocks, " +
                           std::to_string(unload.leakedIrps) + " IRPs, " +
                           std::to_string(unload.leakedTraceRegistrations) + " trace registrations";
  Line("driver:", text + (clean ? ", nothing left behind" : ", left " + left));
  return clean ? std::string() : "the driver left " + left + " behind";
}

// Shuts the machine down, reports the registry and the verifier, and gives the verdict.
int ShutDown(sim::machine::Machine& machine, std::string failure, const std::vector<std::string>& glitches,
             const std::string& note) {
  const NTSTATUS status = machine.Shutdown();
  if (!machine.RegistryFile().empty())
    Line("state:", NT_SUCCESS(status) ? "registry saved to " + machine.RegistryFile()
                                      : "registry not saved (" + orvane_sim::StatusText(status) + ")");
  const auto stops = machine.CapturedStops();
  if (machine.VerifierStops() == 0) {
    Line("verifier:", "clean");
  } else {
    Line("verifier:", std::to_string(machine.VerifierStops()) + " stops");
    for (const auto& stop : stops)
      Line("", std::string(platform::verifier::StopName(stop.code)) + ": " + stop.text);
    if (failure.empty()) failure = "the verifier stopped " + std::to_string(machine.VerifierStops()) + " times";
  }
  return Verdict(failure, glitches, note);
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

int Run(const Options& options) {
  platform::trace::SetEcho(options.trace || platform::trace::Echo());
  // A device file is read twice: one device for the model report, a fresh one (as if just powered) for
  // the machine.
  const bool fromFile = !options.deviceFile.empty();
  std::shared_ptr<sim::devices::SimUsbDevice> pluggedDevice;
  std::shared_ptr<sim::devices::SimUsbDevice> modelDevice;
  if (fromFile) {
    for (auto* slot : {&pluggedDevice, &modelDevice}) {
      sim::uac::UacDeviceResult loaded = sim::uac::LoadDeviceFile(options.deviceFile, options.deviceModel);
      if (!loaded.device) {
        std::fprintf(stderr, "orvane-sim: %s\n", loaded.error.c_str());
        return 2;
      }
      *slot = std::move(loaded.device);
    }
  } else {
    pluggedDevice = MakeDevice(options, options.vendorId.value_or(fixtures::kBulkAudioVendorId),
                               options.productId.value_or(fixtures::kBulkAudioProductId));
  }
  // The file loader refuses anything that is not a device descriptor, so this always reads.
  USB_DEVICE_DESCRIPTOR identity{};
  platform::usb::ReadDeviceDescriptor(*pluggedDevice, &identity);
  // Every reason the run fails (the verdict names each stage), and the glitches that do not fail it.
  std::string failure;
  std::vector<std::string> glitches;
  std::string note;
  auto failWith = [&failure](const std::string& why) {
    if (!why.empty()) failure += (failure.empty() ? "" : "\n") + why;
  };

  sim::machine::Machine machine(orvane_sim::MachineOptionsFor(options));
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
  if (options.panel) {
    orvane_sim::EnterStage("panel");
    const orvane_sim::PanelRunReport panel = orvane_sim::RunPanelStage(machine, options.screenshot, Line);
    return ShutDown(machine, panel.failure, {}, panel.note);
  }
  ULONG initialRate = 0;
  bool declined = false;
  if (fromFile) {
    Line("file:", options.deviceFile);
    const orvane_sim::DriverPick pick = orvane_sim::PickDriver(*modelDevice);
    Line("picked:", pick.reason);
    if (pick.isochronous) return RunIsochronous(options, machine, std::move(pluggedDevice), std::move(modelDevice));
    const orvane_sim::ModelReport model = orvane_sim::ReportDeviceModel(modelDevice);
    for (const auto& [label, text] : model.lines) Line(label.c_str(), text);
    initialRate = InitialRateFor(model);
    declined = !model.accepted;
    modelDevice.reset();
  }
  if (declined && !options.streamOptions.empty()) {
    std::string ignored;
    for (const std::string& option : options.streamOptions)
      if (ignored.find(option) == std::string::npos) ignored += (ignored.empty() ? "" : ", ") + option;
    Line("ignored:", ignored + ": the driver declines the device, so nothing streams");
  }

  const std::string library = sim::machine::DefaultBulkDriverPath();
  NTSTATUS status =
      machine.InstallBulkDriver(library, {platform::usb::HostController::HardwareIds(identity).back()});
  if (!NT_SUCCESS(status)) {
    std::fprintf(stderr, "orvane-sim: cannot install the driver service (%s)\n",
                 orvane_sim::StatusText(status).c_str());
    return 1;
  }
  // Windows' own class driver competes for the device; the package's co-installer makes it lose.
  status = machine.InstallGenericClassDriver();
  if (!NT_SUCCESS(status)) {
    std::fprintf(stderr, "orvane-sim: cannot install the generic class driver (%s)\n",
                 orvane_sim::StatusText(status).c_str());
    return 1;
  }
  Line("installed:", "service orvane_audio_blk, image " + library +
                         (initialRate != 0 ? ", InitialSampleRate " + std::to_string(initialRate) +
                                                 " (the device has no 44100 Hz)"
                                           : ""));
  if (!options.isoModel.empty() && !InstallIsoDriver(machine)) return 1;
  // The package's ASIO drivers beside it: the unified one hosts see, and the bulk device's.
  const orvane_sim::AsioStageReport registered = orvane_sim::RegisterAsioDrivers(orvane_sim::PackageAsioDrivers());
  for (const auto& [label, text] : registered.lines) Line(label.c_str(), text);
  if (!registered.ok) failWith(registered.failure);

  // The device streams as the maker's bulk devices do, its clock a little off the host's.
  sim::streaming::StreamOptions streaming;
  streaming.ppm = orvane_sim::kDevicePpm;
  auto device = std::make_shared<sim::streaming::BulkStreamDevice>(pluggedDevice, streaming);
  // The driver keeps the last rate it was set to (by the ASIO stage too) in the device key, and starts there.
  if (const ULONG stored = orvane_sim::PrepareStreamingDevice(*device, initialRate);
      initialRate == 0 && stored != 0 && stored != kDriverDefaultRate)
    Line("rate:", std::to_string(stored) + " Hz: the device key holds the rate an earlier run left set " +
                      "(the driver stores every rate change, the ASIO stage's too); --fresh starts at " +
                      std::to_string(kDriverDefaultRate) + " Hz");
  orvane_sim::EnterStage("bulk driver start");
  PDEVICE_OBJECT pdo = machine.Plug(device);
  Line("plugged:", (fromFile ? std::string("the device of the file") : Utf8(kDeviceName)) + " (" +
                       Hex(identity.idVendor, 4) + ":" + Hex(identity.idProduct, 4) + "), " +
                       platform::usb::SpeedName(device->Speed()) + " speed");

  for (const auto& [label, text] : orvane_sim::DriverRankingLines(machine.Installations())) Line(label.c_str(), text);
  if (platform::km::pnp::DeviceInfo chosen{};
      !options.coInstallers && pdo != nullptr && platform::km::pnp::FindDevice(pdo, &chosen) &&
      chosen.service != sim::machine::kBulkServiceName) {
    // Without the co-installers the better-ranked class driver has the device: nothing of the package runs.
    Line("driver:", "not loaded: " + platform::win32::Narrow(chosen.service) + " serves the device");
    machine.Unplug(device);
    Line("removed:", "device unplugged");
    return ShutDown(machine, failure, glitches, "--no-coinstaller: Windows' class driver won the device");
  }
  if (orvane_sim::DebuggerSaw("UsbAudio!DriverEntry")) {
    Line("driver:", "loaded (\"UsbAudio!DriverEntry\")");
  } else {
    Line("driver:", "not loaded");
    failWith("the driver did not load");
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
  platform::km::pnp::DeviceInfo info{};
  const bool started = pdo != nullptr && platform::km::pnp::FindDevice(pdo, &info) && NT_SUCCESS(info.startStatus);
  if (pdo != nullptr && platform::km::pnp::FindDevice(pdo, &info))
    Line("start:", "status " + orvane_sim::StatusText(info.startStatus) +
                       (NT_SUCCESS(info.startStatus) ? " (started)" : " (device not started)"));
  if (!started) {
    // A device the driver's model declines is a right answer; any other failed start is not.
    if (declined)
      note = "the driver declined the device; nothing streamed";
    else
      failWith("the device did not start (" + orvane_sim::StatusText(info.startStatus) + ")");
  } else if (options.stream) {
    std::optional<std::pair<std::string, bool>> reserve;  // tried while Windows audio played
    orvane_sim::EnterStage("Windows audio");
    const orvane_sim::StreamReport report = orvane_sim::RunStreaming(
        pdo, *device, options.seconds.value_or(orvane_sim::kDefaultStreamSeconds),
        initialRate != 0 ? initialRate : kDriverDefaultRate, options.wavDirectory,
        [&] { reserve = orvane_sim::TryReserveWhileWindowsPlays(); });
    for (const auto& [label, text] : report.lines) Line(label.c_str(), text);
    if (!report.ok) failWith("Windows audio: " + report.failure);
    for (const std::string& glitch : report.glitches) glitches.push_back("Windows audio: " + glitch);
    // The ASIO channel once Windows audio has let go of the device.
    if (reserve) {
      Line("asio:", reserve->first);
      if (!reserve->second) failWith("a reservation was not refused while Windows audio played");
    }
    orvane_sim::EnterStage("ASIO channel");
    const orvane_sim::ChannelReport channel =
        orvane_sim::RunAsioChannel(*device, options.seconds.value_or(orvane_sim::kDefaultStreamSeconds));
    for (const auto& [label, text] : channel.lines) Line(label.c_str(), text);
    if (!channel.ok) failWith("ASIO channel: " + channel.failure);
    glitches.insert(glitches.end(), channel.glitches.begin(), channel.glitches.end());
    // The devices as the ASIO drivers list them, then a host through the unified driver.
    const auto devices = orvane_sim::DeviceListLines();
    for (size_t i = 0; i < devices.size(); ++i) Line(i == 0 ? "devices:" : "", devices[i]);
    if (registered.ok) {
      // A capture-only device sends its own tagged frames, in the format it streamed last.
      sim::streaming::TagLayout deviceTags;
      const auto& endpoints = device->Endpoints();
      if (std::none_of(endpoints.begin(), endpoints.end(), [](const auto& e) { return (e.endpoint & 0x80) == 0; }))
        for (const auto& e : endpoints) {
          const sim::streaming::EndpointFormat f = device->Format(e.endpoint);
          deviceTags = {static_cast<unsigned>(f.channels), static_cast<unsigned>(f.bytesPerSample)};
        }
      orvane_sim::EnterStage("ASIO host");
      const orvane_sim::AsioStageReport asio = orvane_sim::RunAsioHostStage(
          options.seconds.value_or(orvane_sim::kDefaultStreamSeconds), [pdo]() -> std::pair<std::string, bool> {
            sim::hosts::AudioEngine engine;
            NTSTATUS status = engine.OpenFilter(pdo);
            ULONG pin = 0;
            const bool render = NT_SUCCESS(status) &&
                                NT_SUCCESS(engine.Filter()->FindStreamingPin(KSPIN_DATAFLOW_IN, &pin));
            if (NT_SUCCESS(status)) status = engine.OpenStream(!render);
            engine.Close();
            return {NT_SUCCESS(status) ? std::string("the render pin opened")
                                       : "refused (" + orvane_sim::StatusText(status) + ")",
                    !NT_SUCCESS(status)};
          },
          deviceTags);
      for (const auto& [label, text] : asio.lines) Line(label.c_str(), text);
      if (!asio.ok) failWith("ASIO host: " + asio.failure);
      glitches.insert(glitches.end(), asio.glitches.begin(), asio.glitches.end());
    }
  } else {
    note = "nothing streamed: --no-stream";
  }

  // The isochronous model asked for, plugged beside the bulk device.
  if (!options.isoModel.empty())
    RunIsoStage(options, machine, MakeIsoModel(options.isoModel), options.isoModel, failure, glitches);

  // A stack that fails to start is torn down; a driver left without devices is unloaded at once.
  bool unloadReported = false;
  if (!platform::km::pnp::IsDriverLoaded(sim::machine::kBulkServiceName)) {
    failWith(ReportUnload("unloaded after the failed start, with no device left to serve"));
    unloadReported = true;
  }
  orvane_sim::EnterStage("unplug");
  machine.Unplug(device);
  Line("removed:", "device unplugged");
  if (platform::km::pnp::IsDriverLoaded(sim::machine::kBulkServiceName)) {
    Line("driver:", "still loaded");
    failWith("the driver stayed loaded after its last device left");
  } else if (!unloadReported) {
    failWith(ReportUnload("unloaded"));
  }

  return ShutDown(machine, failure, glitches, note);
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
