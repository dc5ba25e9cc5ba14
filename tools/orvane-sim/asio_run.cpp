#include "tools/orvane-sim/asio_run.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "asio/common/settings_events.h"
#include "asio/common/settings_store.h"
#include "asio/devinfo/dev_info_list.h"
#include "include/device_io_control.h"
#include "platform/com/com_types.h"
#include "platform/km/clock.h"
#include "platform/win32/windows.h"
#include "sim/hosts/asio_host.h"
#include "sim/hosts/pattern_follower.h"
#include "tools/orvane-sim/late_switch.h"
#include "tools/orvane-sim/loopback_check.h"
#include "tools/orvane-sim/machine_clock.h"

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

// How long (10 ms steps) a rate change may take to bring the driver's reset request.
constexpr int kResetWaitSteps = 500;

}  // namespace

std::vector<AsioDriverLibrary> PackageAsioDrivers() {
  return {{ORVANE_ASIO_BLK_PATH, "ORVANE ASIO Device (Bulk)"},
          {ORVANE_ASIO_ISO_PATH, "ORVANE ASIO Device (Isoch)"},
          {ORVANE_UNIFIED_ASIO_PATH, "ORVANE ASIO Device"}};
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

namespace {

// A device without inputs: what it played against the host's outputs, the "data:" line, a failure when
// wrong data or none of the host's came through, gaps as glitches.
void CheckPlayedOutputs(const sim::hosts::AsioHostReport& r, const DevicePlayed& played, const std::string& cause,
                        AsioStageReport& report) {
  const size_t outputType = static_cast<size_t>(r.inputs);
  const unsigned hostBytes = sim::hosts::PatternSampleBytes(
      outputType < r.channelTypes.size() ? r.channelTypes[outputType] : ASIOSTInt32LSB);
  const PlayedCheck check =
      CheckPlayedPattern(played.bytes, played.layout, hostBytes, static_cast<unsigned>(r.outputs));
  report.lines.emplace_back("data:", std::to_string(r.callbacks) + " switches of " +
                                         std::to_string(r.outputs) +
                                         " outputs, what the device played: " + check.Text());
  if (!check.checkable || !report.failure.empty()) return;
  if (check.wrong != 0)
    report.failure = "the device played " + std::to_string(check.wrong) + " wrong samples of the host's";
  else if (!check.Arrived() && r.callbacks != 0)
    report.failure = "none of the host's frames reached the device";
  if (check.gaps != 0)
    report.glitches.push_back("ASIO host: " + std::to_string(check.gaps) +
                              " gaps of silence in what the device played, " +
                              std::to_string(check.gapSamples) + " samples" +
                              ShareText(check.gapSamples, check.samples, "samples") + ", " +
                              std::to_string(check.skippedFrames) + " frames skipped" + cause);
}

// One host session through "ORVANE ASIO Device": open, start, `seconds` of real time, stop, close; its
// lines go to `report`, a wrong result to its failure, gaps and late switches to its glitches. `during`
// runs while the host streams, once half the time has passed, and ends what the device model's counts
// cover; `played` (unless empty) keeps what a device without inputs plays, for its check; `device` (unless empty) tallies the device model's capture
// transfers, whose period a switch may wait on, and what fell behind. False when nothing streamed (the driver declined, an answer about
// the device, or a fault already in the report).
bool StreamHostSession(const sim::hosts::AsioHostOptions& options, double seconds, AsioStageReport& report,
                       const std::function<void(sim::hosts::AsioHost&)>& during = {},
                       const PlayedOutputs& played = {},
                       const std::function<DeviceTally()>& device = {}) {
  auto line = [&](const char* label, const std::string& text) { report.lines.emplace_back(label, text); };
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
      return false;
    }
    line("asio:", "\"ORVANE ASIO Device\" created, not opened" + why);
    return false;
  }
  line("asio:", "\"ORVANE ASIO Device\" loaded \"" + r.driverName + "\"");
  line("asio:", std::to_string(r.inputs) + " inputs, " + std::to_string(r.outputs) + " outputs, buffer " +
                    std::to_string(r.bufferSize) + " frames at " + Fixed(options.sampleRate, 0) + " Hz");
  if (played.record) played.record();
  // A device the driver cannot stream through its channel at the rate says so: an answer, not a fault.
  if (!host.Start()) {
    host.Close();
    line("asio:", "start refused at " + Fixed(options.sampleRate, 0) + " Hz");
    return false;
  }
  const DeviceTally from = device ? device() : DeviceTally{};
  // Before the stop, or before `during` (a change that stops the device's stream): the device plays idle
  // frames once the host's last half has gone out, which is no underrun of the stream the host heard.
  DeviceTally to;
  if (during) {
    Pause(seconds / 2);
    to = device ? device() : from;
    during(host);
  } else {
    Pause(seconds);
    to = device ? device() : from;
  }
  const bool stopped = host.Stop();
  host.Close();
  r = host.Report();

  const double nominal = static_cast<double>(r.bufferSize) * platform::km::clock::kTicksPerSecond / options.sampleRate;
  double mean = 0;
  std::int64_t shortest = 0, longest = 0;
  sim::hosts::AsioHost::IntervalStats(r.intervals, &mean, &shortest, &longest);
  const std::uint64_t transfers = to.capture.transfers - from.capture.transfers;
  const double transferTicks = transfers == 0 ? 0
                               : static_cast<double>(to.capture.frames - from.capture.frames) / transfers *
                                     platform::km::clock::kTicksPerSecond / options.sampleRate;
  const std::uint64_t late = LateSwitches(r.intervals, nominal, transferTicks);
  double spanned = 0;
  for (std::int64_t interval : r.intervals) spanned += static_cast<double>(interval);
  // Due: one switch per nominal period from the first switch to the last, the first included.
  const double due = r.intervals.empty() ? static_cast<double>(r.callbacks) : spanned / nominal + 1;
  const double ms = 1.0 / platform::km::clock::kTicksPerMillisecond;
  // A gap of silence the host heard, with what fell behind to cause it, as far as the runner saw.
  const double latestMs = late != 0 ? (static_cast<double>(longest) - nominal) * ms : 0;
  const std::string because = HostGapCause(late, latestMs, from, to);
  const std::string cause = ": " + (because.empty() ? std::string("no late switch and no device trouble seen") : because);
  const std::string lateText =
      "ASIO host: " + std::to_string(late) + " late buffer switches, up to " + Fixed(latestMs, 1) + " ms past the period";
  line("asio:", std::to_string(r.callbacks) + " switches of " + Fixed(due, 0) + " due (" +
                    Fixed(due > 0 ? static_cast<double>(r.callbacks) / due : 0, 3) + "), interval mean " +
                    Fixed(mean * ms, 2) + " ms (min " +
                    Fixed(static_cast<double>(shortest) * ms, 2) + ", max " +
                    Fixed(static_cast<double>(longest) * ms, 2) + ") against " + Fixed(nominal * ms, 2) +
                    " ms nominal; " + std::to_string(late) + " late; stop " + (stopped ? "ok" : "refused"));
  // The reported figures are the driver's, kept as they are: the difference is shown, not hidden, and
  // set against the buffer a host can be off by without misplacing what it records.
  const ASIOlong reported = r.inputLatency + r.outputLatency;
  std::string measured = "(nothing came back)";
  if (r.roundTripFrames >= 0) {
    const std::int64_t beyond = r.roundTripFrames - reported;
    const std::int64_t off = beyond < 0 ? -beyond : beyond;
    measured = std::to_string(r.roundTripFrames) + " frames, ratio " +
               Fixed(reported > 0 ? static_cast<double>(r.roundTripFrames) / reported : 0, 3) + ", " +
               std::to_string(beyond) + " beyond the reported: " +
               (off <= r.bufferSize ? "within" : "more than") + " one buffer";
  }
  line("latency:", "reported input " + std::to_string(r.inputLatency) + " + output " +
                       std::to_string(r.outputLatency) + " = " + std::to_string(reported) +
                       " frames; round trip measured " + measured);
  // Without outputs nothing of the host's comes back: its inputs carry the device's own frames, which the
  // host's pattern cannot check.
  if (r.outputs == 0 && r.deviceFrames) {
    // The inputs carry the device's own tagged frames: in order, gaps of silence counted as glitches.
    const sim::streaming::TagCheckReport& f = *r.deviceFrames;
    line("data:", std::to_string(r.callbacks) + " switches of " + std::to_string(r.inputs) +
                      " inputs, the device's tagged frames: " + f.Text());
    if (f.fault != sim::streaming::TagFault::kNone && report.failure.empty())
      report.failure = "the inputs broke the device's frames: " + f.Text();
    if (f.inOrder == 0 && report.failure.empty()) report.failure = "none of the device's frames reached the inputs";
    if (f.gapCount != 0)
      report.glitches.push_back("ASIO host: " + std::to_string(f.gapCount) + " gaps of silence, " +
                                ShareText(f.gapFrames, f.frames) + cause);
  } else if (r.outputs == 0) {
    line("data:", std::to_string(r.callbacks) + " switches of " + std::to_string(r.inputs) +
                      " inputs; not checked: the device has no outputs to carry the host's pattern back");
  }
  if (r.outputs == 0) {
    if (report.failure.empty() && r.callbacks == 0) report.failure = "no buffer switch";
    if (report.failure.empty() && r.callbacksAfterStop != 0) report.failure = "buffer switches after the stop";
    if (late != 0) report.glitches.push_back(lateText);
    return true;
  }
  // Without inputs nothing comes back to the host: what the device played is checked instead, when the
  // stage can hear it.
  if (r.inputs == 0 && played.take)
    CheckPlayedOutputs(r, played.take(), cause, report);
  else if (r.inputs == 0)
    line("data:", std::to_string(r.callbacks) + " switches of " + std::to_string(r.outputs) +
                      " outputs; not checked: the device has no inputs to carry the host's pattern back");
  else
    line("data:", std::to_string(r.samplesChecked) + " samples checked: " +
                      (r.wrongData == 0 && r.gaps == 0
                           ? std::string("every one in order")
                           : std::to_string(r.wrongData) + " wrong, " + std::to_string(r.gaps) + " gaps of " +
                                 std::to_string(r.gapSamples) + " silent samples and " +
                                 std::to_string(r.skippedFrames) + " frames skipped"));
  // The driver counts the buffer it hands over as played, so its positions may run a buffer ahead of a
  // host that counts from 0: told, not failed.
  if (r.positionErrors != 0) {
    std::string text = std::to_string(r.positionErrors) + " of " + std::to_string(r.timeInfoCallbacks) +
                       " switches reported a sample position other than the host's count of frames; the first ran " +
                       std::to_string(r.positionLead) + " frames ahead";
    text += r.positionShifts == 0 ? std::string(", and every later one by as much")
                                  : ", " + std::to_string(r.positionShifts) + " later ones by another amount";
    line("position:", text);
  }
  if (report.failure.empty()) {
    if (r.callbacks == 0) {
      report.failure = "no buffer switch";
    } else if (r.wrongData != 0) {
      report.failure = std::to_string(r.wrongData) + " wrong samples came back";
      for (const std::string& wrong : r.wrongSamples) line("wrong:", wrong);
    } else if (r.callbacksAfterStop != 0) {
      report.failure = "buffer switches after the stop";
    } else if (r.roundTripFrames < 0 && r.inputs > 0 && r.outputs > 0) {
      // Both directions are there: nothing back means the stream did not carry its data.
      report.failure = "nothing came back within the run";
    }
  }
  if (r.gaps != 0)
    report.glitches.push_back("ASIO host: " + std::to_string(r.gaps) + " gaps of silence, " +
                              std::to_string(r.gapSamples) + " samples" +
                              ShareText(r.gapSamples, r.samplesChecked, "samples") + ", " +
                              std::to_string(r.skippedFrames) + " frames skipped" + cause);
  if (late != 0) report.glitches.push_back(lateText);
  return true;
}

// The control panel's rate change, from a process of its own: the device's rate through its private
// channel, then the stored setting and the settings event every ASIO driver object watches.
bool PanelRateChange(std::uint32_t rate, std::string* why) {
  CDevInfoList list;
  list.addServiceName(kIsoServiceName);
  if (!list.enumerateDevices() || list.devices.empty()) {
    *why = "no isochronous device listed";
    return false;
  }
  const std::u16string path = list.devices.front()->path;
  platform::win32::Process::Options process;
  process.imagePath = u"C:\\Windows\\System32\\rundll32.exe";
  auto panel = platform::win32::Process::Create(process);
  bool ok = false;
  panel->Call([&] {
    HANDLE channel = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
    if (channel == INVALID_HANDLE_VALUE) {
      *why = "the panel could not open the channel (" + std::to_string(GetLastError()) + ")";
      return;
    }
    DWORD value = rate, bytes = 0;
    ok = DeviceIoControl(channel, IOCTL_SET_SAMPLE_RATE, &value, sizeof value, nullptr, 0, &bytes, nullptr) != FALSE;
    if (!ok) *why = "the device refused the rate (" + std::to_string(GetLastError()) + ")";
    CloseHandle(channel);
    if (!ok) return;
    CRegUtil2().setSamplingRate(rate);
    signalSettingsChanged();
  });
  // The panel closes: its process ends (Call has already waited for its thread).
  panel->Terminate(0);
  panel->Join();
  return ok;
}

// A rate the listed isochronous device offers besides `rate`; 0 when there is none.
std::uint32_t OtherRate(std::uint32_t rate) {
  CDevInfoList list;
  list.addServiceName(kIsoServiceName);
  if (!list.enumerateDevices() || list.devices.empty()) return 0;
  const auto& device = *list.devices.front();
  for (std::uint32_t r : {44100u, 96000u, 88200u, 48000u, 32000u})
    if (r != rate && r >= device.lowestRate && r <= device.highestRate) return r;
  return 0;
}

}  // namespace

AsioStageReport RunAsioHostStage(double seconds,
                                 const std::function<std::pair<std::string, bool>()>& windowsPin,
                                 const sim::streaming::TagLayout& deviceTags, const PlayedOutputs& played,
                                 const std::function<DeviceTally()>& device) {
  AsioStageReport report;
  sim::hosts::AsioHostOptions host;
  host.deviceTags = deviceTags;
  auto line = [&](const char* label, const std::string& text) { report.lines.emplace_back(label, text); };
  auto failWith = [&](const std::string& why) {
    if (report.failure.empty()) report.failure = why;
  };
  // While the first host streams, the device is its own: a host in another process and a Windows pin
  // are refused.
  const bool streamed = StreamHostSession(
      host, seconds, report,
      [&](sim::hosts::AsioHost&) {
        platform::win32::Process::Options process;
        process.imagePath = u"C:\\Program Files\\Other\\other.exe";
        sim::hosts::AsioHost second(platform::win32::Process::Create(process), {});
        const bool opened = second.Open();
        const bool started = opened && second.Start();
        if (started) second.Stop();
        second.Close();
        const std::string why = second.Report().errorMessage;
        line("asio:", std::string("a second host in another process while the first streams: ") +
                          (started ? "it streamed too" : "refused" + (why.empty() ? "" : " (" + why + ")")));
        if (started) failWith("a second host in another process streamed while the first did");
        if (windowsPin) {
          const auto [text, refused] = windowsPin();
          line("asio:", "a Windows pin while ASIO holds the device: " + text);
          if (!refused) failWith("a Windows pin opened while ASIO held the device");
        }
      },
      played, device);
  if (!streamed) {
    report.ok = report.failure.empty();
    return report;
  }
  // A host that dies mid-stream frees the device for the next one.
  {
    platform::win32::Process::Options process;
    process.imagePath = u"C:\\Program Files\\Host\\host.exe";
    sim::hosts::AsioHost first(platform::win32::Process::Create(process), {});
    if (first.Open() && first.Start()) {
      Pause(seconds / 2);
      first.Kill();
      line("asio:", "a host killed mid-stream after " + std::to_string(first.Report().callbacks) +
                        " switches; the next one opens");
      if (!StreamHostSession(host, seconds, report, {}, played, device))
        failWith("no host streamed after one was killed mid-stream");
    } else {
      first.Close();
      failWith("the host to be killed did not stream");
    }
  }
  report.ok = report.failure.empty();
  return report;
}

AsioStageReport RunIsoAsioHostStage(double seconds, std::uint32_t fromRate,
                                    const std::function<DeviceTally()>& device) {
  AsioStageReport report;
  auto line = [&](const char* label, const std::string& text) { report.lines.emplace_back(label, text); };
  const std::uint32_t toRate = OtherRate(fromRate);
  sim::hosts::AsioHostOptions options;
  options.sampleRate = fromRate;
  if (toRate == 0) {
    // One session at the one rate, without the change.
    line("asio:", "no isochronous device offers a second rate to change to");
    StreamHostSession(options, seconds, report, {}, {}, device);
    report.ok = report.failure.empty();
    return report;
  }
  int resets = 0;
  std::string refused;
  const bool streamed = StreamHostSession(options, seconds, report, [&](sim::hosts::AsioHost& host) {
    if (!PanelRateChange(toRate, &refused)) return;
    // The driver asks at once; the wait only guards against a driver that never does.
    for (int i = 0; i < kResetWaitSteps && host.Report().resetRequests == 0; ++i)
      Pause(0.010);
    resets = host.Report().resetRequests;
  }, {}, device);
  if (!streamed) {
    report.ok = report.failure.empty();
    return report;
  }
  if (!refused.empty()) {
    line("asio:", "rate change to " + std::to_string(toRate) + " Hz: " + refused);
    report.failure = "the panel's rate change failed: " + refused;
    return report;
  }
  line("asio:", "the panel set " + std::to_string(toRate) + " Hz mid-stream: " + std::to_string(resets) +
                    (resets == 1 ? " reset request" : " reset requests") + "; the host reloads");
  if (resets == 0) {
    if (report.failure.empty()) report.failure = "no reset request after the panel's rate change";
    return report;
  }
  options.sampleRate = toRate;
  if (!StreamHostSession(options, seconds, report, {}, {}, device) && report.failure.empty())
    report.failure = "the reloaded host did not stream at " + std::to_string(toRate) + " Hz";
  report.ok = report.failure.empty();
  return report;
}

}  // namespace orvane_sim
