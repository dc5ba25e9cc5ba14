// orvane-sim: the main job. Boots the simulated machine, installs the bulk driver, plugs a simulated bulk
// audio device and tells in a few plain lines what the driver made of it, then unplugs it and checks that
// the driver unloaded cleanly.
#include <cstdio>
#include <string>

#include "platform/km/pnp.h"
#include "platform/km/version.h"
#include "platform/trace/trace_sink.h"
#include "platform/usb/host_controller.h"
#include "sim/devices/fixtures.h"
#include "sim/devices/uac/file_model.h"
#include "sim/devices/uac/models.h"
#include "sim/machine/machine.h"
#include "tools/orvane-sim/device_report.h"
#include "tools/orvane-sim/options.h"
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

// Prints how the driver went away and whether it left anything behind; false when it did.
bool ReportUnload(const std::string& how) {
  const auto unload = platform::km::pnp::LastUnload();
  const bool clean =
      unload.leakedPoolBlocks == 0 && unload.leakedIrps == 0 && unload.leakedTraceRegistrations == 0;
  std::string text = how;
  if (orvane_sim::DebuggerSaw("UsbAudio!DriverUnload")) text += " (\"UsbAudio!DriverUnload\")";
  text += clean ? ", nothing left behind"
                : ", left " + std::to_string(unload.leakedPoolBlocks) + " pool blocks, " +
                      std::to_string(unload.leakedIrps) + " IRPs, " +
                      std::to_string(unload.leakedTraceRegistrations) + " trace registrations";
  Line("driver:", text);
  return clean;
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
  bool ok = true;

  sim::machine::MachineOptions machineOptions;
  machineOptions.stateDirectory = options.stateDirectory;
  machineOptions.freshState = options.freshState;
  machineOptions.osMajor = options.osMajor;
  machineOptions.osMinor = options.osMinor;
  machineOptions.captureVerifierStops = true;
  sim::machine::Machine machine(machineOptions);
  std::string detail;
  if (!NT_SUCCESS(machine.Boot(&detail))) {
    std::fprintf(stderr, "orvane-sim: cannot boot: %s\n", detail.c_str());
    return 1;
  }
  const auto os = platform::km::GetOsVersion();
  Line("machine:", "Windows " + std::to_string(os.major) + "." + std::to_string(os.minor) + " (build " +
                       std::to_string(os.build) + "), " + detail);
  if (fromFile) {
    Line("file:", options.deviceFile);
    for (const auto& [label, text] : orvane_sim::ReportDeviceModel(modelDevice).lines)
      Line(label.c_str(), text);
    modelDevice.reset();
  }

  const std::string library = sim::machine::DefaultBulkDriverPath();
  NTSTATUS status =
      machine.InstallBulkDriver(library, {platform::usb::HostController::HardwareIds(identity).back()});
  if (!NT_SUCCESS(status)) {
    std::fprintf(stderr, "orvane-sim: cannot install the driver service (0x%08X)\n",
                 static_cast<unsigned>(status));
    return 1;
  }
  Line("installed:", "service orvane_audio_blk, image " + library);

  // The device streams as the maker's bulk devices do, its clock a little off the host's.
  sim::streaming::StreamOptions streaming;
  streaming.ppm = orvane_sim::kDevicePpm;
  auto device = std::make_shared<sim::streaming::BulkStreamDevice>(pluggedDevice, streaming);
  orvane_sim::PrepareStreamingDevice(*device);
  PDEVICE_OBJECT pdo = machine.Plug(device);
  Line("plugged:", (fromFile ? std::string("the device of the file") : Utf8(kDeviceName)) + " (" +
                       Hex(identity.idVendor, 4) + ":" + Hex(identity.idProduct, 4) + "), " +
                       platform::usb::SpeedName(device->Speed()) + " speed");

  if (orvane_sim::DebuggerSaw("UsbAudio!DriverEntry")) {
    Line("driver:", "loaded (\"UsbAudio!DriverEntry\")");
  } else {
    Line("driver:", "not loaded");
    ok = false;
  }
  const auto margins = orvane_sim::MarginTableLines();
  for (size_t i = 0; i < margins.size(); ++i) Line(i == 0 ? "margins:" : "", margins[i]);
  for (const auto& line : orvane_sim::TraceLinesStartingWith("CUSBCL::Init: ")) Line("usb:", line.substr(14));
  for (const auto& line : orvane_sim::TraceLinesStartingWith("StartDevice: "))
    Line("start:", line.substr(13));
  for (const auto& line : orvane_sim::TraceLinesStartingWith("CUSBAudioAdapter::Init: "))
    Line("adapter:", line.substr(24));
  for (const auto& line : orvane_sim::TraceLinesStartingWith("InstallSubdevices: "))
    Line("subdevice:", line.substr(19));
  // A device file's filter is in the model report above, connections included.
  if (!fromFile)
    for (const char* prefix : {"filter pin ", "filter node "})
      for (const auto& line : orvane_sim::TraceLinesStartingWith(prefix)) Line("filter:", line.substr(7));
  platform::km::pnp::DeviceInfo info{};
  if (pdo != nullptr && platform::km::pnp::FindDevice(pdo, &info))
    Line("start:", "status 0x" + Hex(static_cast<unsigned>(info.startStatus), 8) +
                       (NT_SUCCESS(info.startStatus) ? " (started)" : " (device not started)"));
  if (pdo != nullptr && NT_SUCCESS(info.startStatus) && options.stream) {
    const orvane_sim::StreamReport report = orvane_sim::RunStreaming(pdo, *device);
    for (const auto& [label, text] : report.lines) Line(label.c_str(), text);
    ok = report.ok && ok;
  }

  // A stack that fails to start is torn down; a driver left without devices is unloaded at once.
  bool unloadReported = false;
  if (!platform::km::pnp::IsDriverLoaded(sim::machine::kBulkServiceName)) {
    ok = ReportUnload("unloaded after the failed start, with no device left to serve") && ok;
    unloadReported = true;
  }
  machine.Unplug(device);
  Line("removed:", "device unplugged");
  if (platform::km::pnp::IsDriverLoaded(sim::machine::kBulkServiceName)) {
    Line("driver:", "still loaded");
    ok = false;
  } else if (!unloadReported) {
    ok = ReportUnload("unloaded") && ok;
  }

  status = machine.Shutdown();
  if (!machine.RegistryFile().empty())
    Line("state:", NT_SUCCESS(status)
                       ? "registry saved to " + machine.RegistryFile()
                       : "registry not saved (0x" + Hex(static_cast<unsigned>(status), 8) + ")");
  const auto stops = machine.CapturedStops();
  if (machine.VerifierStops() == 0) {
    Line("verifier:", "clean");
  } else {
    Line("verifier:", std::to_string(machine.VerifierStops()) + " stops");
    for (const auto& stop : stops)
      Line("", std::string(platform::verifier::StopName(stop.code)) + ": " + stop.text);
    ok = false;
  }
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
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
  return Run(*options);
}
