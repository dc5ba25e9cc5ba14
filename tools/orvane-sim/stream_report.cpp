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
#include "platform/trace/trace_sink.h"
#include "tools/orvane-sim/break_dump.h"
#include "tools/orvane-sim/loopback_check.h"
#include "tools/orvane-sim/machine_clock.h"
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

// The frames the run recorded lost with nothing in their place, by the device's and the driver's own
// counts, for the loopback check to account for the data's jumps: captured frames the device dropped
// because the host fetched them too late, completed capture transfers the driver overwrote before it
// delivered them, whole capture-buffer laps that went by between two readings of its position, and the
// Windows render data the driver dropped when it came too late for its place in the ring. After such a
// drop the driver starts Windows data a margin ahead of the device again, so the data may resume off its
// time by as far as it had fallen behind the device plus that margin, besides the frames dropped.
constexpr const char* kRenderDropTrace = "PlaceWaveRtRender: Windows data ";
// `renderDropsBefore`: the driver's render drops traced before this stream ran.
LoopbackEvidence LossEvidence(const sim::streaming::EndpointStats& capture, ULONG renderBlockAlign,
                              std::uint64_t lapFrames, size_t renderDropsBefore) {
  LoopbackEvidence evidence;
  evidence.lapFrames = lapFrames;
  std::vector<std::string> causes;
  if (capture.lostFrames != 0) {
    evidence.framesMissed += capture.lostFrames;
    causes.push_back("the host fetched " + std::to_string(capture.lostFrames) + " captured frames too late");
  }
  long long overwritten = 0;
  for (const std::string& text : TraceLinesStartingWith("engine capture: "))
    std::sscanf(text.c_str(),
                "engine capture: %*d transfers, %*d bytes, %*d failed, %*d pipe resets, %lld frames overwritten",
                &overwritten);
  if (overwritten > 0) {
    evidence.framesMissed += static_cast<std::uint64_t>(overwritten);
    causes.push_back("the driver overwrote " + std::to_string(overwritten) + " captured frames undelivered");
  }
  unsigned long long laps = 0;
  for (const std::string& text : TraceLinesStartingWith("wave capture: "))
    std::sscanf(text.c_str(), "wave capture: %llu buffer laps", &laps);
  if (laps != 0) {
    evidence.framesMissed += laps * lapFrames;
    causes.push_back("the capture buffer lapped " + std::to_string(laps) +
                     " times between two readings of its position");
  }
  std::uint64_t renderDrops = 0, renderFrames = 0;
  const std::vector<std::string> drops = TraceLinesStartingWith(kRenderDropTrace);
  for (size_t i = renderDropsBefore; i < drops.size(); ++i) {
    const std::string& text = drops[i];
    long long lead = 0;
    unsigned room = 0, bytes = 0, margin = 0;
    if (std::sscanf(text.c_str(),
                    "PlaceWaveRtRender: Windows data %lld frames from the read position (room %u): %u bytes "
                    "dropped, starting %u frames ahead again",
                    &lead, &room, &bytes, &margin) != 4)
      continue;
    ++renderDrops;
    renderFrames += (renderBlockAlign != 0 ? bytes / renderBlockAlign : 0) +
                    static_cast<std::uint64_t>(lead < 0 ? -lead : 0) + margin;
  }
  if (renderDrops != 0) {
    evidence.framesMissed += renderFrames;
    causes.push_back("the driver dropped late Windows render data " + std::to_string(renderDrops) +
                     " times and started it again a margin ahead (" + std::to_string(renderFrames) +
                     " frames off time at most)");
  }
  for (const std::string& cause : causes)
    evidence.missedCause += (evidence.missedCause.empty() ? "" : "; ") + cause;
  return evidence;
}

}  // namespace

ULONG PrepareStreamingDevice(platform::usb::UsbDeviceModel& device, ULONG initialRate) {
  // The device key sits under the instance the hub will report: the serial number string.
  USB_DEVICE_DESCRIPTOR d;
  if (!platform::usb::ReadDeviceDescriptor(device, &d)) return 0;
  const std::u16string instance = platform::usb::HostController::SerialNumber(device, d);
  if (instance.empty()) return 0;
  const std::u16string path = std::u16string(platform::km::pnp::kEnumPath) + u"\\" +
                              platform::usb::HostController::HardwareIds(d).back() + u"\\" + instance +
                              u"\\Device Parameters";
  platform::registry::Key key;
  if (!NT_SUCCESS(platform::registry::Tree().CreateKey(nullptr, path, &key))) return 0;
  ULONG stored = 0;
  if (platform::registry::Value value;
      NT_SUCCESS(platform::registry::Tree().QueryValue(key, u"InitialSampleRate", &value)) &&
      value.type == REG_DWORD && value.data.size() == sizeof(ULONG))
    std::memcpy(&stored, value.data.data(), sizeof stored);
  for (const char16_t* name : {u"WdmAudioMargin.FS", u"WdmAudioMargin.HS", u"WdmAudioMargin.SS"})
    platform::registry::Tree().SetValue(key, name, REG_DWORD, &kWindowsMarginMs, sizeof(ULONG));
  if (initialRate != 0)
    platform::registry::Tree().SetValue(key, u"InitialSampleRate", REG_DWORD, &initialRate, sizeof(ULONG));
  return stored;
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
  // Without render to loop back, the device tags its own capture, and Windows records every channel of it.
  sim::hosts::EngineStreamOptions captureOptions;
  if (has[kCapture] && !has[kRender]) {
    device.SetCaptureSource(sim::streaming::CaptureSource::kTagged);
    captureOptions.channels = kAllChannels;
  }
  for (UCHAR direction : {kRender, kCapture}) {
    if (!has[direction] || !NT_SUCCESS(status)) continue;
    status = engine.OpenStream(direction == kCapture, direction == kCapture ? captureOptions
                                                                            : sim::hosts::EngineStreamOptions{});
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

  const size_t renderDropsBefore = TraceLinesStartingWith(kRenderDropTrace).size();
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
  const double playing = MachineSeconds();
  if (whilePlaying) whilePlaying();
  Pause(std::max(0.0, playing + seconds - MachineSeconds()));
  engine.StopThread();
  const std::optional<double> captureMinusRender = engine.CaptureMinusRenderFrames();
  const std::uint64_t passes = engine.Passes();
  // The buffer's lap, while the pin still has it.
  const std::uint64_t lapFrames = streams[first]->Pin().Buffer().Frames();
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
  options.lapFrames = lapFrames;
  LoopbackEvidence evidence = LossEvidence(capture, has[kRender] ? shape.blockAlign : 0, lapFrames, renderDropsBefore);
  if (has[kCapture])
    for (const sim::hosts::ClockLapGuess& g : streams[kCapture]->Capture()->ClockLapGuesses())
      evidence.lapGuesses.push_back({g.at, g.laps});
  const LoopbackCheck data = CheckLoopback(arrived, options, evidence);
  const sim::streaming::TagCheckReport& check = data.last;
  line("data:", data.Text());
  report.glitches = data.glitches;
  report.glitches.insert(report.glitches.end(), engineLate.begin(), engineLate.end());
  if (check.fault != sim::streaming::TagFault::kNone) {
    report.failure = "wrong data: " + std::string(sim::streaming::TagFaultName(check.fault)) + " at frame " +
                     std::to_string(data.lastFrom + check.at);
    if (platform::trace::Echo() && has[kCapture]) {
      BreakScene scene{arrived, options, data.lastFrom + check.at, check.expectedFrame, check.otherFrame,
                       streams[kCapture]->Capture()->Passes(), {}, evidence, {}};
      if (has[kRender]) scene.render = streams[kRender]->Render()->Passes();
      const sim::hosts::CaptureCursor& cursor = *streams[kCapture]->Capture();
      scene.counters.push_back("engine capture cursor: " + std::to_string(cursor.OverrunPasses()) +
                               " overruns, " + std::to_string(cursor.LostFrames()) + " frames lost");
      scene.counters.push_back("device capture endpoint: " + std::to_string(capture.transfers) + " transfers, " +
                               std::to_string(capture.lostFrames) + " frames the host fetched too late");
      scene.counters.push_back("device pacing: " + std::to_string(pacing.stalls) + " stalls, " +
                               std::to_string(pacing.totalStall / 10'000) + " ms behind, " +
                               std::to_string(pacing.captureOverflows) + " capture FIFO overflows");
      for (const char* prefix : {"engine capture: ", "wave capture: ", "wave render: ", "engine render: ", kRenderDropTrace})
        for (const std::string& text : TraceLinesStartingWith(prefix)) scene.counters.push_back(prefix + text);
      for (const std::string& text : BreakDump(scene)) std::fprintf(stderr, "break: %s\n", text.c_str());
    }
  }
  else if (data.inOrder == 0)
    report.failure = "no tagged frame came through";
  for (UCHAR direction : {kRender, kCapture})
    if (resets[direction] != 0 && report.failure.empty())
      report.failure = std::string(kDirectionNames[direction]) + " pipe reset " +
                       std::to_string(resets[direction]) + " times";
  // A gap of silence is a glitch when something fell behind to cause it; otherwise nothing explains it.
  if (data.gapCount != 0 && report.failure.empty()) {
    std::string cause = GapCause(pacing, render, capture);
    if (cause.empty() && !engineLate.empty()) cause = "Windows audio fell behind";
    const std::string gaps = std::to_string(data.gapCount) + (data.gapCount == 1 ? " gap" : " gaps") +
                             " of silence, " + std::to_string(data.gapFrames) + " frames";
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
