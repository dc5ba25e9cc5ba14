#include "tools/orvane-sim/stream_report.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <span>
#include <thread>

#include "platform/km/pnp.h"
#include "platform/km/registry_tree.h"
#include "platform/ks/mmreg.h"
#include "platform/usb/host_controller.h"
#include "sim/devices/streaming/tag_checker.h"
#include "sim/hosts/audio_engine.h"
#include "sim/hosts/wav_file.h"
#include "tools/orvane-sim/names.h"
#include "tools/orvane-sim/report.h"

namespace orvane_sim {

namespace {

constexpr UCHAR kRender = 0;
constexpr UCHAR kCapture = 1;
constexpr const char* kDirectionNames[] = {"render", "capture"};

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

// The data endpoint of a direction as the device model serves it; 0 when it has none.
UCHAR EndpointOf(const sim::streaming::BulkStreamDevice& device, UCHAR direction) {
  for (const auto& e : device.Endpoints())
    if (((e.endpoint & 0x80) != 0) == (direction == kCapture)) return e.endpoint;
  return 0;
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
  sim::streaming::TagCheckReport first;  // of the first piece checked: where the data began
  sim::streaming::TagCheckReport last;   // of the final piece checked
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
    if (from == 0) data.first = data.last;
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


namespace {

std::string Ms(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", ms);
  return text;
}

}  // namespace

// "pin 0: 44100 Hz 2 ch 16-bit PCM (extensible)", from the format the pin was created with.
std::string NegotiatedText(const sim::hosts::EngineStream& stream) {
  const sim::hosts::WaveShape shape = sim::hosts::ShapeOf(stream.Format());
  USHORT tag = 0;
  if (stream.Format().size() >= sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX))
    std::memcpy(&tag, stream.Format().data() + sizeof(KSDATAFORMAT), sizeof tag);
  return "pin " + std::to_string(stream.PinId()) + ": " + std::to_string(shape.rate) + " Hz " +
         FormatText(shape.channels, shape.bits) + " PCM" + (tag == WAVE_FORMAT_EXTENSIBLE ? " (extensible)" : "");
}

// "8820 bytes (4410 frames, 100.0 ms), 2 notifications", as the driver answered the buffer request.
std::string BufferText(sim::hosts::EngineStream& stream) {
  const sim::hosts::CyclicBuffer buffer = stream.Pin().Buffer();
  const ULONG notifications = stream.Pin().Notifications();
  return std::to_string(buffer.size) + " bytes (" + std::to_string(buffer.Frames()) + " frames, " +
         Ms(buffer.rate != 0 ? 1000.0 * buffer.Frames() / buffer.rate : 0) + "), " +
         (notifications == 0 ? std::string("timer mode") : std::to_string(notifications) + " notifications");
}

StreamReport RunStreaming(PDEVICE_OBJECT pdo, sim::streaming::BulkStreamDevice& device, double seconds,
                          ULONG installedRate, const std::string& wavDirectory,
                          const std::function<void()>& whilePlaying) {
  StreamReport report;
  auto line = [&](const char* label, const std::string& text) { report.lines.emplace_back(label, text); };
  auto fail = [&](const std::string& why) {
    line("stream:", why);
    report.failure = why;
    return report;
  };

  // Windows audio finds the device's wave filter and opens a pin for every direction it streams.
  sim::hosts::AudioEngine engine;
  NTSTATUS status = engine.OpenFilter(pdo);
  if (!NT_SUCCESS(status)) return fail("no wave filter to open (" + StatusText(status) + ")");
  ULONG pins[2] = {};
  const bool has[2] = {NT_SUCCESS(engine.Filter()->FindStreamingPin(KSPIN_DATAFLOW_IN, &pins[kRender])),
                       NT_SUCCESS(engine.Filter()->FindStreamingPin(KSPIN_DATAFLOW_OUT, &pins[kCapture]))};
  const UCHAR first = has[kRender] ? kRender : kCapture;
  const UCHAR endpoints[2] = {EndpointOf(device, kRender), EndpointOf(device, kCapture)};
  if (has[kCapture] && !has[kRender]) device.SetCaptureSource(sim::streaming::CaptureSource::kTagged);
  for (UCHAR direction : {kRender, kCapture}) {
    if (!has[direction] || !NT_SUCCESS(status)) continue;
    status = engine.OpenStream(direction == kCapture);
    if (!NT_SUCCESS(status))
      return fail(std::string("no ") + kDirectionNames[direction] + " pin opened at " +
                  std::to_string(installedRate) + " Hz or the filter's rate (" + StatusText(status) + ")");
  }
  if (!has[kRender] && !has[kCapture]) return fail("the wave filter has no pin to stream on");
  sim::hosts::EngineStream* streams[2] = {engine.Stream(false), engine.Stream(true)};
  const sim::hosts::WaveShape shape = sim::hosts::ShapeOf(streams[first]->Format());
  const ULONG rate = shape.rate;
  if (has[kRender] && !has[kCapture])
    device.RecordPlayed(endpoints[kRender], static_cast<size_t>(rate * (seconds + 1.0)));
  {
    std::string text;
    for (UCHAR direction : {kRender, kCapture})
      if (streams[direction] != nullptr)
        text += std::string(text.empty() ? "" : "; ") + kDirectionNames[direction] + " " +
                NegotiatedText(*streams[direction]);
    line("format:", text);
    text.clear();
    for (UCHAR direction : {kRender, kCapture})
      if (streams[direction] != nullptr)
        text += std::string(text.empty() ? "" : "; ") + kDirectionNames[direction] + " " +
                BufferText(*streams[direction]);
    line("buffer:", text);
  }
  KSRTAUDIO_HWLATENCY hwLatency{};
  const bool latencyKnown = has[kRender] && NT_SUCCESS(streams[kRender]->Pin().GetHwLatency(&hwLatency));

  status = engine.Run();
  if (!NT_SUCCESS(status)) {
    engine.Close();
    return fail("the pins did not reach RUN at " + std::to_string(rate) + " Hz (" + StatusText(status) + ")");
  }
  engine.StartThread();
  // What the device runs, beside what Windows opened: the model takes up a setting at its next pass, which
  // a loaded machine may hold back a while.
  device.WaitFor([&] { return device.Format(endpoints[first]).Streaming(); });
  const sim::streaming::EndpointFormat deviceFormat = device.Format(endpoints[first]);
  const std::string directions = has[kRender] && has[kCapture] ? "both ways" : kDirectionNames[first];
  const std::string how = has[kRender] && has[kCapture] ? "the device looping render back to capture"
                          : has[kRender]                ? "the device keeping what it plays"
                                                        : "the device sending tagged frames";
  line("stream:", std::to_string(rate) + " Hz " + directions + " for " + Seconds(seconds) + ": Windows " +
                      FormatText(shape.channels, shape.bits) + ", the device " +
                      FormatText(deviceFormat.channels, deviceFormat.bytesPerSample * 8) + "; " + how +
                      ", its clock " + Ppm(device.Ppm()) + ", Windows data " + std::to_string(kWindowsMarginMs) +
                      " ms ahead");
  const auto playing = std::chrono::steady_clock::now();
  if (whilePlaying) whilePlaying();
  std::this_thread::sleep_until(playing + std::chrono::duration<double>(seconds));
  engine.StopThread();
  const std::optional<double> captureMinusRender = engine.CaptureMinusRenderFrames();
  const std::uint64_t passes = engine.Passes();
  status = engine.Close();
  if (!NT_SUCCESS(status)) return fail("closing the pins failed (" + StatusText(status) + ")");

  const auto render = device.Stats(endpoints[kRender]);
  const auto capture = device.Stats(endpoints[kCapture]);
  line("transfers:", "render " + std::to_string(render.transfers) + " (" + std::to_string(render.bytes) +
                         " bytes), capture " + std::to_string(capture.transfers) + " (" +
                         std::to_string(capture.bytes) + " bytes); Windows audio made " + std::to_string(passes) +
                         " passes");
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

  // What Windows audio itself missed: passes that came after the driver had taken the frames, captures
  // overwritten before they were read. Each leaves silence in time, a glitch.
  std::vector<std::string> engineLate;
  if (const sim::hosts::RenderCursor* cursor = has[kRender] ? streams[kRender]->Render() : nullptr;
      cursor != nullptr && cursor->LatePasses() != 0)
    engineLate.push_back("Windows audio wrote " + std::to_string(cursor->LatePasses()) + " times too late (" +
                         std::to_string(cursor->SkippedFrames()) + " frames skipped)");
  if (const sim::hosts::CaptureCursor* cursor = has[kCapture] ? streams[kCapture]->Capture() : nullptr;
      cursor != nullptr && cursor->OverrunPasses() != 0)
    engineLate.push_back("Windows audio read " + std::to_string(cursor->OverrunPasses()) + " times too late (" +
                         std::to_string(cursor->LostFrames()) + " frames lost)");

  // What arrived: the capture stream's frames, or what a render-only device played.
  const sim::hosts::WaveShape captureShape =
      has[kCapture] ? sim::hosts::ShapeOf(streams[kCapture]->Format()) : sim::hosts::WaveShape{};
  std::vector<UCHAR> arrived;
  sim::streaming::TagCheckOptions options;
  options.tags = {shape.channels, shape.bits / 8};
  options.channels = shape.channels;
  options.bytes = shape.bits / 8;
  if (has[kCapture]) {
    arrived = streams[kCapture]->Capture()->Recorded();
    options.channels = captureShape.channels;
    options.bytes = captureShape.bits / 8;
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
  options.lapFrames = streams[first]->Pin().Buffer().Frames();
  // An overflow that lost no whole frame still lets the data jump.
  const std::uint64_t framesLost =
      capture.lostFrames != 0 ? capture.lostFrames : (pacing.captureOverflows != 0 ? 1 : 0);
  const DataCheck data = CheckArrived(arrived, options, framesLost);
  const sim::streaming::TagCheckReport& check = data.last;
  line("data:", data.Text());
  report.glitches = data.losses;
  report.glitches.insert(report.glitches.end(), engineLate.begin(), engineLate.end());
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
    std::string cause = GapCause(pacing, render, capture);
    if (cause.empty() && !engineLate.empty()) cause = "Windows audio fell behind";
    const std::string gaps = std::to_string(check.gapCount) + (check.gapCount == 1 ? " gap" : " gaps") +
                             " of silence, " + std::to_string(check.gapFrames) + " frames";
    if (cause.empty())
      report.failure = gaps + " with no stall to explain them";
    else
      report.glitches.push_back(gaps + ": " + cause);
  }

  // Render to capture: the frame played at render position r came back at capture position c; the two
  // positions' own offset, read together at every pass, puts them on one time line.
  if (has[kRender] && has[kCapture] && captureMinusRender && data.first.Tagged() && rate != 0) {
    const double frames = static_cast<double>(data.first.leadingSilence) -
                          static_cast<double>(data.first.firstTagged) - *captureMinusRender;
    std::string text = "render to capture " + Ms(1000.0 * frames / rate) + " (" +
                       std::to_string(static_cast<long long>(frames + 0.5)) + " frames) measured from the positions";
    if (latencyKnown) {
      const double fifoFrames = shape.blockAlign != 0 ? static_cast<double>(hwLatency.FifoSize) / shape.blockAlign : 0;
      const ULONG leadFrames = (rate * 6 + 4999) / 5000;
      const double reported = 1000.0 * (fifoFrames + leadFrames) / rate +
                              (hwLatency.ChipsetDelay + hwLatency.CodecDelay) / 10'000.0 + kWindowsMarginMs;
      text += "; the driver accounts for " + Ms(reported) + ": FIFO " + std::to_string(hwLatency.FifoSize) +
              " bytes, chipset " + std::to_string(hwLatency.ChipsetDelay * 100) + " ns, codec " +
              std::to_string(hwLatency.CodecDelay * 100) + " ns, lead 1.2 ms (" + std::to_string(leadFrames) +
              " frames), Windows margin " + std::to_string(kWindowsMarginMs) + " ms";
    }
    line("latency:", text);
  }

  if (!wavDirectory.empty()) {
    std::error_code error;
    std::filesystem::create_directories(wavDirectory, error);
    std::string written;
    std::string why = error ? wavDirectory + ": " + error.message() : std::string();
    auto write = [&](const char* name, const sim::hosts::WaveShape& s, const std::vector<std::uint8_t>& bytes) {
      const std::string path = (std::filesystem::path(wavDirectory) / name).string();
      if (!why.empty() || s.blockAlign == 0) return;
      if (sim::hosts::WriteWavFile(path, {s.channels, s.bits, s.rate}, bytes, &why))
        written += (written.empty() ? "" : ", ") + path + " (" + std::to_string(bytes.size() / s.blockAlign) +
                   " frames)";
    };
    if (has[kRender]) write("played.wav", shape, streams[kRender]->Render()->Played());
    if (has[kCapture]) write("recorded.wav", captureShape, streams[kCapture]->Capture()->Recorded());
    line("wav:", why.empty() ? written : "not written: " + why);
    if (!why.empty() && report.failure.empty()) report.failure = "the WAV files were not written: " + why;
  }
  report.ok = report.failure.empty();
  return report;
}

}  // namespace orvane_sim
