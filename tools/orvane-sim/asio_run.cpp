#include "tools/orvane-sim/asio_run.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "asio/devinfo/dev_info_list.h"
#include "platform/com/com_types.h"
#include "platform/km/clock.h"
#include "platform/win32/windows.h"
#include "sim/hosts/asio_host.h"

namespace orvane_sim {

namespace {

std::string Utf8(const char16_t* text) {
  std::string out;
  for (; *text; ++text) out.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
  return out;
}

std::string Fixed(double value, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// A buffer switch later than this many nominal periods after the one before it is a late callback.
constexpr double kLateSwitchPeriods = 1.5;

}  // namespace

std::vector<AsioDriverLibrary> PackageAsioDrivers() {
  return {{ORVANE_ASIO_BLK_PATH, "ORVANE ASIO Device (Bulk)"}, {ORVANE_UNIFIED_ASIO_PATH, "ORVANE ASIO Device"}};
}

AsioStageReport RegisterAsioDrivers(const std::vector<AsioDriverLibrary>& libraries) {
  AsioStageReport report;
  // The keys every Windows installation has, which the drivers register under.
  platform::win32::CreateBaseKeys();
  for (const auto& library : libraries) {
    HMODULE module = LoadLibraryW(platform::win32::Widen(library.path).c_str());
    auto registerServer =
        module != nullptr ? reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer")) : nullptr;
    const HRESULT result = registerServer != nullptr ? registerServer() : E_FAIL;
    if (module != nullptr) FreeLibrary(module);
    report.lines.emplace_back("asio:", "registered \"" + library.name + "\"" +
                                           (result == S_OK ? "" : ": refused, " + std::to_string(result)));
    if (result != S_OK && report.failure.empty()) report.failure = "\"" + library.name + "\" did not register";
  }
  report.ok = report.failure.empty();
  return report;
}

std::vector<std::string> DeviceListLines() {
  CDevInfoList list;
  list.addServiceName(kIsoServiceName);
  list.addServiceName(kBulkServiceName);
  std::vector<std::string> lines;
  if (!list.enumerateDevices()) return {"the device list could not be built"};
  for (const auto& device : list.devices) {
    const bool bulk = dynamic_cast<const CDevInfoVandrel*>(device.get()) != nullptr;
    lines.push_back(std::string(bulk ? "bulk" : "isochronous") + " " + Utf8(device->path) + ", " +
                    std::to_string(device->lowestRate) + " to " + std::to_string(device->highestRate) +
                    " Hz, DSD " + (device->dsdSupported != 0 ? "yes" : "no"));
  }
  if (lines.empty()) lines.push_back("none");
  return lines;
}

AsioStageReport RunAsioHostStage(double seconds) {
  AsioStageReport report;
  auto line = [&](const char* label, const std::string& text) { report.lines.emplace_back(label, text); };
  sim::hosts::AsioHostOptions options;  // found by name, as hosts find drivers
  platform::win32::Process::Options process;
  process.imagePath = u"C:\\Program Files\\Host\\host.exe";
  sim::hosts::AsioHost host(platform::win32::Process::Create(process), options);
  const bool opened = host.Open();
  auto r = host.Report();
  if (!opened) {
    host.Close();
    const std::string why = r.errorMessage.empty() ? std::string() : ": " + r.errorMessage;
    // Created but not opened: the driver declined the device (a device without the driver's stored rate,
    // for one), an answer about the device. Not found or not created is a fault of the installation.
    if (!r.created) {
      report.failure = "the host could not create \"ORVANE ASIO Device\"" + why;
      return report;
    }
    line("asio:", "\"ORVANE ASIO Device\" created, not opened" + why);
    report.ok = true;
    return report;
  }
  line("asio:", "\"ORVANE ASIO Device\" loaded \"" + r.driverName + "\"");
  line("asio:", std::to_string(r.inputs) + " inputs, " + std::to_string(r.outputs) + " outputs, buffer " +
                    std::to_string(r.bufferSize) + " frames at " + Fixed(options.sampleRate, 0) + " Hz");
  // A device the driver cannot stream through its channel at the rate says so: an answer, not a fault.
  if (!host.Start()) {
    host.Close();
    line("asio:", "start refused at " + Fixed(options.sampleRate, 0) + " Hz");
    report.ok = true;
    return report;
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const bool stopped = host.Stop();
  host.Close();
  r = host.Report();

  const double nominal = static_cast<double>(r.bufferSize) * platform::km::clock::kTicksPerSecond / options.sampleRate;
  double mean = 0;
  std::int64_t shortest = 0, longest = 0;
  sim::hosts::AsioHost::IntervalStats(r.intervals, &mean, &shortest, &longest);
  std::uint64_t late = 0;
  for (std::int64_t interval : r.intervals)
    if (static_cast<double>(interval) > kLateSwitchPeriods * nominal) ++late;
  const double ms = 1.0 / platform::km::clock::kTicksPerMillisecond;
  line("asio:", std::to_string(r.callbacks) + " switches, interval mean " + Fixed(mean * ms, 2) + " ms (min " +
                    Fixed(static_cast<double>(shortest) * ms, 2) + ", max " +
                    Fixed(static_cast<double>(longest) * ms, 2) + ") against " + Fixed(nominal * ms, 2) +
                    " ms nominal; " + std::to_string(late) + " late; stop " + (stopped ? "ok" : "refused"));
  line("latency:", "reported input " + std::to_string(r.inputLatency) + " + output " +
                       std::to_string(r.outputLatency) + " frames; round trip measured " +
                       (r.roundTripFrames < 0 ? std::string("(nothing came back)")
                                              : std::to_string(r.roundTripFrames) + " frames"));
  line("data:", std::to_string(r.samplesChecked) + " samples checked: " +
                    (r.wrongData == 0 && r.gaps == 0
                         ? std::string("every one in order")
                         : std::to_string(r.wrongData) + " wrong, " + std::to_string(r.gaps) + " gaps of " +
                               std::to_string(r.gapSamples) + " silent samples and " +
                               std::to_string(r.skippedFrames) + " frames skipped"));
  // The driver's first switch reports one buffer already played, so its positions run a buffer ahead of
  // a host that counts from 0: told, not failed.
  if (r.positionErrors != 0)
    line("position:", std::to_string(r.positionErrors) + " of " + std::to_string(r.timeInfoCallbacks) +
                          " switches reported a sample position other than the host's count of frames");
  if (r.callbacks == 0) {
    report.failure = "no buffer switch";
  } else if (r.wrongData != 0) {
    report.failure = std::to_string(r.wrongData) + " wrong samples came back";
    for (const std::string& wrong : r.wrongSamples) line("wrong:", wrong);
  } else if (r.callbacksAfterStop != 0) {
    report.failure = "buffer switches after the stop";
  }
  if (r.gaps != 0)
    report.glitches.push_back("ASIO host: " + std::to_string(r.gaps) + " gaps, " +
                              std::to_string(r.gapSamples) + " silent samples, " +
                              std::to_string(r.skippedFrames) + " frames skipped");
  if (late != 0) report.glitches.push_back("ASIO host: " + std::to_string(late) + " late buffer switches");
  if (r.roundTripFrames < 0) report.glitches.push_back("ASIO host: nothing came back within the run");
  report.ok = report.failure.empty();
  return report;
}

}  // namespace orvane_sim
