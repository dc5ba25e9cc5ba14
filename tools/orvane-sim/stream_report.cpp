#include "tools/orvane-sim/stream_report.h"

#include <chrono>
#include <cstdint>
#include <span>
#include <cstdio>
#include <thread>

#include "drivers/bulk/adapter.h"
#include "drivers/bulk/adapter_interfaces.h"
#include "drivers/bulk/driver.h"
#include "drivers/bulk/engine.h"
#include "platform/km/pnp.h"
#include "platform/km/registry_tree.h"
#include "platform/usb/host_controller.h"
#include "sim/devices/streaming/tag_checker.h"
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

// What fell behind during the stream, as the device model and its endpoints counted it; empty when
// nothing did.
std::string GapCause(const sim::streaming::PacingStats& pacing, const sim::streaming::EndpointStats& render,
                     const sim::streaming::EndpointStats& capture) {
  std::vector<std::string> causes;
  if (pacing.stalls != 0)
    causes.push_back("the device model fell behind real time by " + std::to_string(pacing.totalStall / 10'000) +
                     " ms");
  if (render.lostFrames != 0)
    causes.push_back("render data came late, the device played " + std::to_string(render.lostFrames) +
                     " idle frames");
  if (capture.lostFrames != 0)
    causes.push_back("the host fetched " + std::to_string(capture.lostFrames) + " captured frames too late");
  std::string text;
  for (const std::string& cause : causes) text += (text.empty() ? "" : "; ") + cause;
  return text;
}

// The checker stops at the first fault. Frames the device had to drop (its capture FIFO overflowed) make
// the data jump ahead without silence, which is a loss, not wrong data: the check goes on from there.
// Dropped frames inside a gap of silence shorten the gap instead, so the data after it looks late by up
// to the frames dropped: also a loss.
struct DataCheck {
  sim::streaming::TagCheckReport last;  // of the final piece checked
  std::vector<std::string> losses;      // each jump ahead the device's dropped frames explain
  std::uint64_t inOrderBefore = 0;      // tagged frames in order in the pieces before the last
  std::string Text() const {
    std::string text = last.Text();
    if (!losses.empty())
      text += " (after " + std::to_string(losses.size()) + " jump" + (losses.size() == 1 ? "" : "s") +
              " over dropped frames and " + std::to_string(inOrderBefore) + " frames in order before)";
    return text;
  }
};
constexpr int kMaxLosses = 16;
DataCheck CheckArrived(const std::vector<UCHAR>& bytes, const sim::streaming::TagCheckOptions& options,
                       std::uint64_t framesLost) {
  DataCheck data;
  const size_t frameBytes = static_cast<size_t>(options.channels) * options.bytes;
  size_t from = 0;
  for (;;) {
    data.last = sim::streaming::CheckTaggedFrames(std::span(bytes).subspan(from), options);
    const auto& r = data.last;
    const bool shift = r.fault == sim::streaming::TagFault::kShift;
    // Data ahead of time: frames dropped, right away or after a gap of silence (the driver fed silence
    // while the device's FIFO overflowed); after a gap only as far as the frames known lost.
    const bool jumpAhead = shift && r.shift < 0 &&
                           (r.gapBefore == 0 ||
                            static_cast<std::uint64_t>(-r.shift) <= framesLost + options.slackFrames);
    const bool shortenedGap = shift && r.shift > 0 && r.gapBefore != 0 &&
                              static_cast<std::uint64_t>(r.shift) <= framesLost + options.slackFrames;
    if (!(jumpAhead || shortenedGap) || framesLost == 0 || frameBytes == 0 || r.at == 0 ||
        data.losses.size() >= kMaxLosses)
      break;
    const std::string at = " at frame " + std::to_string(from / frameBytes + r.at);
    data.losses.push_back(jumpAhead ? std::to_string(-r.shift) + " frames dropped" + at +
                                          (r.gapBefore != 0 ? " after a gap of silence" : "") +
                                          ": the device's capture FIFO overflowed"
                                    : "a gap of silence" + at + " shortened by dropped frames (data " +
                                          std::to_string(r.shift) + " frames late after it)" +
                                          ": the device's capture FIFO overflowed");
    data.inOrderBefore += r.inOrder;
    from += static_cast<size_t>(r.at) * frameBytes;
  }
  return data;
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
  // Data played a ring's lap late is named so.
  const ULONG ringFrames = has[kRender] ? RenderLayout(static_cast<CUSBAudioAdapter*>(adapter)).Frames() : 0;
  for (UCHAR direction : {kRender, kCapture})
    if (has[direction]) adapter->ApplyWdmMargin(direction);

  // What the device runs, beside what Windows opened: the model takes up a setting at its next pass, which
  // a loaded machine may hold back a while.
  device.WaitFor([&] { return device.Format(endpoints[first]).Streaming(); });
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

  const sim::streaming::PacingStats pacing = device.Pacing();
  if (pacing.stalls != 0 || pacing.captureOverflows != 0)
    line("device:", "the device model fell behind real time by " + std::to_string(pacing.totalStall / 10'000) +
                        " ms (" + std::to_string(pacing.stalls) + " pacing stalls, the longest " +
                        std::to_string(pacing.longestStall / 10'000) + " ms); its capture FIFO overflowed " +
                        std::to_string(pacing.captureOverflows) + " times, " +
                        std::to_string(pacing.overflowsAfterStall) + " of them right after such a stall");

  // What arrived: the capture stream's frames, or what a render-only device played.
  std::vector<UCHAR> arrived;
  sim::streaming::TagCheckOptions options;
  options.tags = {windowsFormat.channels, windowsFormat.bits / 8};
  options.channels = windowsFormat.channels;
  options.bytes = windowsFormat.bits / 8;
  if (has[kCapture]) {
    arrived = windows.Captured();
    // A capture-only device tags its own frames, in its own width.
    if (!has[kRender]) options.tags = {};
  } else {
    const sim::streaming::PlayedFrames played = device.TakePlayed(endpoints[kRender]);
    arrived = played.bytes;
    options.channels = deviceFormat.channels;
    options.bytes = deviceFormat.bytesPerSample;
  }
  // After a stall the driver puts Windows data a margin ahead of the device again, so data may resume up
  // to about that far off time.
  options.slackFrames = 2ull * rate * kWindowsMarginMs / 1000;
  options.lapFrames = ringFrames;
  // An overflow that lost no whole frame still lets the data jump.
  const std::uint64_t framesLost =
      capture.lostFrames != 0 ? capture.lostFrames : (pacing.captureOverflows != 0 ? 1 : 0);
  const DataCheck data = CheckArrived(arrived, options, framesLost);
  const sim::streaming::TagCheckReport& check = data.last;
  line("data:", data.Text());
  report.glitches = data.losses;
  if (check.fault != sim::streaming::TagFault::kNone)
    report.failure = "wrong data: " + std::string(sim::streaming::TagFaultName(check.fault)) + " at frame " +
                     std::to_string(check.at);
  else if (!check.Tagged())
    report.failure = "no tagged frame came through";
  for (UCHAR direction : {kRender, kCapture})
    if (resets[direction] != 0 && report.failure.empty())
      report.failure = std::string(kDirectionNames[direction]) + " pipe reset " +
                       std::to_string(resets[direction]) + " times";
  // A gap of silence is a glitch when something fell behind to cause it; otherwise nothing explains it.
  if (check.gapCount != 0 && report.failure.empty()) {
    const std::string cause = GapCause(pacing, render, capture);
    const std::string gaps = std::to_string(check.gapCount) + (check.gapCount == 1 ? " gap" : " gaps") +
                             " of silence, " + std::to_string(check.gapFrames) + " frames";
    if (cause.empty())
      report.failure = gaps + " with no stall to explain them";
    else
      report.glitches.push_back(gaps + ": " + cause);
  }
  report.ok = report.failure.empty();
  return report;
}

}  // namespace orvane_sim
