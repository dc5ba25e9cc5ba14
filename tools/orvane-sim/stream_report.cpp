#include "tools/orvane-sim/stream_report.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "drivers/bulk/adapter_interfaces.h"
#include "drivers/bulk/driver.h"
#include "platform/km/pnp.h"
#include "platform/km/registry_tree.h"
#include "platform/usb/host_controller.h"
#include "sim/machine/stream_probe.h"
#include "tools/orvane-sim/names.h"
#include "tools/orvane-sim/report.h"

namespace orvane_sim {

namespace {

constexpr UCHAR kRender = 0;
constexpr UCHAR kCapture = 1;
constexpr const char* kDirectionNames[] = {"render", "capture"};
// What the audio engine opens in shared mode: stereo (or mono), 16 bits when the device takes them.
constexpr ULONG kMaxWindowsChannels = 2;
constexpr ULONG kPreferredBits = 16;

std::string Ppm(double ppm) {
  char text[32];
  std::snprintf(text, sizeof text, "%+.1f ppm", ppm);
  return text;
}

std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", seconds);
  return text;
}

std::string FormatText(ULONG channels, ULONG bits) {
  return std::to_string(channels) + " ch " + std::to_string(bits) + "-bit";
}

// The adapter behind the started device's functional device object, as the wave miniport reaches it.
IUSBAudioAdapter* AdapterOf(PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT fdo = pdo != nullptr ? IoGetAttachedDevice(pdo) : nullptr;
  if (fdo == nullptr || fdo == pdo) return nullptr;
  PUNKNOWN unknown = GetDeviceExtension(fdo)->adapterUnknown;
  IUSBAudioAdapter* adapter = nullptr;
  if (unknown == nullptr ||
      !NT_SUCCESS(unknown->QueryInterface(IID_IUSBAudioAdapter, reinterpret_cast<void**>(&adapter))))
    return nullptr;
  return adapter;
}

std::vector<StreamFormatRecord> FormatsOf(IUSBAudioAdapter* adapter, UCHAR direction) {
  ULONG count = 0;
  adapter->GetStreamFormats(direction, nullptr, &count);
  std::vector<StreamFormatRecord> formats(count);
  if (count != 0) adapter->GetStreamFormats(direction, formats.data(), &count);
  formats.resize(count);
  return formats;
}

// The data endpoint of a direction as the device model serves it; 0 when it has none.
UCHAR EndpointOf(const sim::streaming::BulkStreamDevice& device, UCHAR direction) {
  for (const auto& e : device.Endpoints())
    if (((e.endpoint & 0x80) != 0) == (direction == kCapture)) return e.endpoint;
  return 0;
}

// The Windows-side format: the channels (two at most) and 16 bits when the device's entries at `rate`
// allow them, else the entry's own bits, so a tag crosses unchanged.
struct WindowsFormat {
  ULONG channels = 0;
  ULONG bits = 0;
};
std::vector<WindowsFormat> Candidates(const std::vector<StreamFormatRecord>& formats, ULONG rate) {
  std::vector<WindowsFormat> candidates;
  for (const StreamFormatRecord& f : formats) {
    if (rate < f.MinimumSampleFrequency || rate > f.MaximumSampleFrequency) continue;
    const ULONG channels = f.MaximumChannels < kMaxWindowsChannels ? f.MaximumChannels : kMaxWindowsChannels;
    for (ULONG bits : {kPreferredBits, f.MinimumBitsPerSample, f.MaximumBitsPerSample})
      if (bits >= f.MinimumBitsPerSample && bits <= f.MaximumBitsPerSample && bits % 8 == 0)
        candidates.push_back({channels, bits});
  }
  return candidates;
}

}  // namespace

void PrepareStreamingDevice(platform::usb::UsbDeviceModel& device, ULONG initialRate) {
  // The device key sits under the instance the hub will report: the serial number string.
  USB_DEVICE_DESCRIPTOR d;
  if (!platform::usb::ReadDeviceDescriptor(device, &d)) return;
  const std::u16string instance = platform::usb::HostController::SerialNumber(device, d);
  if (instance.empty()) return;
  const std::u16string path = std::u16string(platform::km::pnp::kEnumPath) + u"\\" +
                              platform::usb::HostController::HardwareIds(d).back() + u"\\" + instance +
                              u"\\Device Parameters";
  platform::registry::Key key;
  if (!NT_SUCCESS(platform::registry::Tree().CreateKey(nullptr, path, &key))) return;
  for (const char16_t* name : {u"WdmAudioMargin.FS", u"WdmAudioMargin.HS", u"WdmAudioMargin.SS"})
    platform::registry::Tree().SetValue(key, name, REG_DWORD, &kWindowsMarginMs, sizeof(ULONG));
  if (initialRate != 0)
    platform::registry::Tree().SetValue(key, u"InitialSampleRate", REG_DWORD, &initialRate, sizeof(ULONG));
}

StreamReport RunStreaming(PDEVICE_OBJECT pdo, sim::streaming::BulkStreamDevice& device, double seconds,
                          ULONG installedRate) {
  StreamReport report;
  auto line = [&](const char* label, const std::string& text) { report.lines.emplace_back(label, text); };
  auto fail = [&](const std::string& why) {
    line("stream:", why);
    report.failure = why;
    return report;
  };
  IUSBAudioAdapter* adapter = AdapterOf(pdo);
  if (adapter == nullptr) return fail("no adapter to stream through");

  // The directions the device has; a device without a common clock has no rate until a stream opens.
  const std::vector<StreamFormatRecord> formats[2] = {FormatsOf(adapter, kRender), FormatsOf(adapter, kCapture)};
  const bool has[2] = {!formats[kRender].empty(), !formats[kCapture].empty()};
  ULONG rate = 0;
  adapter->GetSampleRate(&rate);
  if (rate == 0) rate = installedRate;

  // Both directions stream in one format, the first that every direction takes.
  std::vector<WindowsFormat> candidates = Candidates(formats[has[kRender] ? kRender : kCapture], rate);
  NTSTATUS status = candidates.empty() ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS;
  WindowsFormat windowsFormat;
  for (const WindowsFormat& candidate : candidates) {
    status = STATUS_SUCCESS;
    for (UCHAR direction : {kRender, kCapture})
      if (has[direction] && NT_SUCCESS(status))
        status = adapter->OpenStream(direction, 1, candidate.channels, candidate.bits, rate);
    if (NT_SUCCESS(status)) {
      windowsFormat = candidate;
      break;
    }
    for (UCHAR direction : {kRender, kCapture})
      if (has[direction]) adapter->CloseStream(direction);
  }
  const UCHAR first = has[kRender] ? kRender : kCapture;
  const UCHAR endpoints[2] = {EndpointOf(device, kRender), EndpointOf(device, kCapture)};
  if (has[kRender] && !has[kCapture])
    device.RecordPlayed(endpoints[kRender], static_cast<size_t>(rate * (seconds + 1.0)));
  if (has[kCapture] && !has[kRender]) device.SetCaptureSource(sim::streaming::CaptureSource::kTagged);
  sim::machine::StreamProbe windows(adapter);
  if (NT_SUCCESS(status)) status = adapter->StartStream(first);
  if (!NT_SUCCESS(status)) {
    windows.Detach();
    adapter->Release();
    return fail("not started at " + std::to_string(rate) + " Hz (" + StatusText(status) + ")");
  }
  windows.Run(has[kRender], has[kCapture], windowsFormat.channels, windowsFormat.bits / 8, rate, rate / 10);
  for (UCHAR direction : {kRender, kCapture})
    if (has[direction]) adapter->ApplyWdmMargin(direction);

  // What the device runs, beside what Windows opened.
  const sim::streaming::EndpointFormat deviceFormat = device.Format(endpoints[first]);
  const std::string directions = has[kRender] && has[kCapture] ? "both ways" : kDirectionNames[first];
  const std::string how = has[kRender] && has[kCapture] ? "the device looping render back to capture"
                          : has[kRender]                ? "the device keeping what it plays"
                                                        : "the device sending tagged frames";
  line("stream:", std::to_string(rate) + " Hz " + directions + " for " + Seconds(seconds) + ": Windows " +
                      FormatText(windowsFormat.channels, windowsFormat.bits) + ", the device " +
                      FormatText(deviceFormat.channels, deviceFormat.bytesPerSample * 8) + "; " + how +
                      ", its clock " + Ppm(device.Ppm()) + ", Windows data " + std::to_string(kWindowsMarginMs) +
                      " ms ahead");
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  for (UCHAR direction : {kRender, kCapture})
    if (has[direction]) adapter->ClearWdmRunning(direction);
  adapter->StopStream(first);
  for (UCHAR direction : {kRender, kCapture})
    if (has[direction]) adapter->CloseStream(direction);
  windows.Detach();
  adapter->Release();

  const auto render = device.Stats(endpoints[kRender]);
  const auto capture = device.Stats(endpoints[kCapture]);
  line("transfers:", "render " + std::to_string(render.transfers) + " (" + std::to_string(render.bytes) +
                         " bytes), capture " + std::to_string(capture.transfers) + " (" +
                         std::to_string(capture.bytes) + " bytes)");
  long long resets[2] = {0, 0};
  long long learned = 0;
  for (const std::string& text : TraceLinesStartingWith("engine render: "))
    std::sscanf(text.c_str(),
                "engine render: %*d transfers, %*d bytes, %*d failed, %lld pipe resets, learned rate %lld Hz",
                &resets[kRender], &learned);
  for (const std::string& text : TraceLinesStartingWith("engine capture: "))
    std::sscanf(text.c_str(), "engine capture: %*d transfers, %*d bytes, %*d failed, %lld pipe resets",
                &resets[kCapture]);
  line("resets:", "render pipe " + std::to_string(resets[kRender]) + ", capture pipe " +
                      std::to_string(resets[kCapture]) + "; device stalls " +
                      std::to_string(render.stalls + capture.stalls) +
                      ", captured frames the host fetched too late " + std::to_string(capture.lostFrames));
  if (has[kRender]) {
    const double learnedPpm = rate != 0 ? (static_cast<double>(learned) / rate - 1.0) * 1e6 : 0.0;
    line("clock:", "learned " + std::to_string(learned) + " Hz (" + Ppm(learnedPpm) +
                       ", in whole hertz) from " + std::to_string(render.transfers) +
                       " render transfers; the device runs " + Ppm(device.Ppm()) +
                       (seconds <= 3.0 ? " (a longer --seconds gives it more to learn from)" : ""));
  } else {
    line("clock:", "nothing learned: the device has no render direction to learn from");
  }

  const sim::machine::CaptureCheck check = windows.CheckCapture();
  const bool intact = check.firstMismatch.empty() && check.inOrder > 0;
  line("data:", intact ? "every byte came back intact: " + std::to_string(check.inOrder) +
                             " tagged frames in order after " + std::to_string(check.silentFrames) +
                             " frames of silence"
                : check.inOrder == 0 ? "no rendered frame came back"
                                     : "corrupted at " + check.firstMismatch + " after " +
                                           std::to_string(check.inOrder) + " frames in order");
  if (!intact) report.failure = check.inOrder == 0 ? "no data came through" : "wrong data";
  for (UCHAR direction : {kRender, kCapture})
    if (resets[direction] != 0 && report.failure.empty())
      report.failure = std::string(kDirectionNames[direction]) + " pipe reset " + std::to_string(resets[direction]) +
                       " times";
  report.ok = report.failure.empty();
  return report;
}

}  // namespace orvane_sim
