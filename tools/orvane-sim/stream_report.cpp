#include "tools/orvane-sim/stream_report.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <thread>

#include "platform/km/pnp.h"
#include "platform/km/registry_tree.h"
#include "platform/ks/mmreg.h"
#include "platform/trace/trace_sink.h"
#include "platform/usb/host_controller.h"
#include "sim/devices/streaming/tag_checker.h"
#include "sim/hosts/audio_engine.h"
#include "sim/hosts/wav_file.h"
#include "tools/orvane-sim/break_dump.h"
#include "tools/orvane-sim/gap_cause.h"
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

// The frames the run recorded lost with nothing in their place, by the device's and the driver's own
// counts, for the loopback check to account for the data's jumps: captured frames the device dropped
// because the host fetched them too late, completed capture transfers the driver overwrote before it
// delivered them, whole capture-buffer laps that went by between two readings of its position, and the
// Windows render data the driver dropped when it came too late for its place in the ring. After such a
// drop the driver starts Windows data a margin ahead of the device again, so the data may resume off its
// time by as far as it had fallen behind the device plus that margin, besides the frames dropped.
constexpr const char* kRenderDropTrace = "PlaceWaveRtRender: Windows data ";
// `renderDropsBefore`: the driver's render drops traced before this stream ran.
// `cursor`: the engine's capture cursor, null without a capture stream.
LoopbackEvidence LossEvidence(const sim::streaming::EndpointStats& capture, const sim::hosts::CaptureCursor* cursor,
                              ULONG renderBlockAlign, std::uint64_t lapFrames, size_t renderDropsBefore) {
  LoopbackEvidence evidence = CaptureEvidence(capture.lostFrames, cursor, lapFrames);
  std::vector<std::string> causes;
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

namespace {

// One stream through Windows audio, as its stages fill it in: the pins Windows opened, what they
// negotiated, and what the engine counted while it played.
struct StreamRun {
  StreamReport report;
  sim::hosts::AudioEngine engine;
  bool has[2] = {false, false};
  UCHAR first = kRender;  // the direction whose pin sets the rate
  UCHAR endpoints[2] = {0, 0};
  sim::hosts::EngineStream* streams[2] = {nullptr, nullptr};
  sim::hosts::WaveShape shape;  // of the first direction's pin
  ULONG rate = 0;
  sim::streaming::EndpointFormat deviceFormat;
  KSRTAUDIO_HWLATENCY hwLatency{};
  bool latencyKnown = false;
  size_t renderDropsBefore = 0;
  std::optional<double> captureMinusRender;
  std::uint64_t passes = 0;
  std::uint64_t lapFrames = 0;

  bool Both() const { return has[kRender] && has[kCapture]; }
  void Line(const char* label, const std::string& text) { report.lines.emplace_back(label, text); }
  bool Fail(const std::string& why) {
    Line("stream:", why);
    report.failure = why;
    return false;
  }
};

// The device's wave filter opened and a pin for every direction it streams; the "format:" and "buffer:"
// lines.
bool OpenPins(StreamRun& run, PDEVICE_OBJECT pdo, sim::streaming::BulkStreamDevice& device, double seconds,
              ULONG installedRate) {
  NTSTATUS status = run.engine.OpenFilter(pdo);
  if (!NT_SUCCESS(status)) return run.Fail("no wave filter to open (" + StatusText(status) + ")");
  ULONG pins[2] = {};
  bool(&has)[2] = run.has;
  has[kRender] = NT_SUCCESS(run.engine.Filter()->FindStreamingPin(KSPIN_DATAFLOW_IN, &pins[kRender]));
  has[kCapture] = NT_SUCCESS(run.engine.Filter()->FindStreamingPin(KSPIN_DATAFLOW_OUT, &pins[kCapture]));
  run.first = has[kRender] ? kRender : kCapture;
  run.endpoints[kRender] = EndpointOf(device, kRender);
  run.endpoints[kCapture] = EndpointOf(device, kCapture);
  // Without render to loop back, the device tags its own capture, and Windows records every channel of it.
  sim::hosts::EngineStreamOptions captureOptions;
  if (has[kCapture] && !has[kRender]) {
    device.SetCaptureSource(sim::streaming::CaptureSource::kTagged);
    captureOptions.channels = kAllChannels;
  }
  for (UCHAR direction : {kRender, kCapture}) {
    if (!has[direction]) continue;
    status = run.engine.OpenStream(
        direction == kCapture, direction == kCapture ? captureOptions : sim::hosts::EngineStreamOptions{});
    if (!NT_SUCCESS(status))
      return run.Fail(std::string("no ") + kDirectionNames[direction] + " pin opened at " +
                      std::to_string(installedRate) + " Hz or the filter's rate (" + StatusText(status) +
                      ")");
  }
  if (!has[kRender] && !has[kCapture]) return run.Fail("the wave filter has no pin to stream on");
  run.streams[kRender] = run.engine.Stream(false);
  run.streams[kCapture] = run.engine.Stream(true);
  run.shape = sim::hosts::ShapeOf(run.streams[run.first]->Format());
  run.rate = run.shape.rate;
  if (has[kRender] && !has[kCapture])
    device.RecordPlayed(run.endpoints[kRender], static_cast<size_t>(run.rate * (seconds + 1.0)));
  std::string formats, buffers;
  for (UCHAR direction : {kRender, kCapture}) {
    if (run.streams[direction] == nullptr) continue;
    formats += std::string(formats.empty() ? "" : "; ") + kDirectionNames[direction] + " " +
               NegotiatedText(*run.streams[direction]);
    buffers += std::string(buffers.empty() ? "" : "; ") + kDirectionNames[direction] + " " +
               BufferText(*run.streams[direction]);
  }
  run.Line("format:", formats);
  run.Line("buffer:", buffers);
  run.latencyKnown = has[kRender] && NT_SUCCESS(run.streams[kRender]->Pin().GetHwLatency(&run.hwLatency));
  return true;
}

// The pins at RUN for `seconds` (`whilePlaying` once meanwhile), then closed; the "stream:" line.
bool Play(StreamRun& run, sim::streaming::BulkStreamDevice& device, double seconds,
          const std::function<void()>& whilePlaying) {
  run.renderDropsBefore = TraceLinesStartingWith(kRenderDropTrace).size();
  NTSTATUS status = run.engine.Run();
  if (!NT_SUCCESS(status)) {
    run.engine.Close();
    return run.Fail("the pins did not reach RUN at " + std::to_string(run.rate) + " Hz (" +
                    StatusText(status) + ")");
  }
  run.engine.StartThread();
  // What the device runs, beside what Windows opened: the model takes up a setting at its next pass, which
  // a loaded machine may hold back a while.
  const UCHAR firstEndpoint = run.endpoints[run.first];
  device.WaitFor([&] { return device.Format(firstEndpoint).Streaming(); });
  run.deviceFormat = device.Format(firstEndpoint);
  const std::string directions = run.Both() ? "both ways" : kDirectionNames[run.first];
  const std::string how = run.Both()         ? "the device looping render back to capture"
                          : run.has[kRender] ? "the device keeping what it plays"
                                             : "the device sending tagged frames";
  run.Line("stream:", std::to_string(run.rate) + " Hz " + directions + " for " + Seconds(seconds) +
                          ": Windows " + FormatText(run.shape.channels, run.shape.bits) + ", the device " +
                          FormatText(run.deviceFormat.channels, run.deviceFormat.bytesPerSample * 8) + "; " +
                          how + ", its clock " + Ppm(device.Ppm()) + ", Windows data " +
                          std::to_string(kWindowsMarginMs) + " ms ahead");
  const double playing = MachineSeconds();
  if (whilePlaying) whilePlaying();
  Pause(std::max(0.0, playing + seconds - MachineSeconds()));
  run.engine.StopThread();
  run.captureMinusRender = run.engine.CaptureMinusRenderFrames();
  run.passes = run.engine.Passes();
  // The buffer's lap, while the pin still has it.
  run.lapFrames = run.streams[run.first]->Pin().Buffer().Frames();
  status = run.engine.Close();
  if (!NT_SUCCESS(status)) return run.Fail("closing the pins failed (" + StatusText(status) + ")");
  return true;
}

// What crossed the bus, as the device model and the driver counted it.
struct Traffic {
  sim::streaming::EndpointStats render;
  sim::streaming::EndpointStats capture;
  sim::streaming::PacingStats pacing;
  long long resets[2] = {0, 0};  // pipe resets per direction, by the driver's trace
};

// The "transfers:", "resets:", "clock:" and (when the model fell behind) "device:" lines.
Traffic ReportTraffic(StreamRun& run, sim::streaming::BulkStreamDevice& device, double seconds) {
  Traffic t;
  t.render = device.Stats(run.endpoints[kRender]);
  t.capture = device.Stats(run.endpoints[kCapture]);
  run.Line("transfers:", "render " + std::to_string(t.render.transfers) + " (" +
                             std::to_string(t.render.bytes) + " bytes), capture " +
                             std::to_string(t.capture.transfers) + " (" + std::to_string(t.capture.bytes) +
                             " bytes); Windows audio made " + std::to_string(run.passes) + " passes");
  long long learned = 0;
  for (const std::string& text : TraceLinesStartingWith("engine render: "))
    std::sscanf(text.c_str(),
                "engine render: %*d transfers, %*d bytes, %*d failed, %lld pipe resets, learned rate %lld Hz",
                &t.resets[kRender], &learned);
  for (const std::string& text : TraceLinesStartingWith("engine capture: "))
    std::sscanf(text.c_str(), "engine capture: %*d transfers, %*d bytes, %*d failed, %lld pipe resets",
                &t.resets[kCapture]);
  run.Line("resets:", "render pipe " + std::to_string(t.resets[kRender]) + ", capture pipe " +
                          std::to_string(t.resets[kCapture]) + "; device stalls " +
                          std::to_string(t.render.stalls + t.capture.stalls) +
                          ", captured frames the host fetched too late " +
                          std::to_string(t.capture.lostFrames));
  if (run.has[kRender]) {
    const double learnedPpm = run.rate != 0 ? (static_cast<double>(learned) / run.rate - 1.0) * 1e6 : 0.0;
    run.Line("clock:", "learned " + std::to_string(learned) + " Hz (" + Ppm(learnedPpm) +
                           ", in whole hertz) from " + std::to_string(t.render.transfers) +
                           " render transfers; the device runs " + Ppm(device.Ppm()) +
                           (seconds <= 3.0 ? " (a longer --seconds gives it more to learn from)" : ""));
  } else {
    run.Line("clock:", "nothing learned: the device has no render direction to learn from");
  }
  t.pacing = device.Pacing();
  const sim::streaming::PacingStats& pacing = t.pacing;
  if (pacing.stalls != 0 || pacing.captureOverflows != 0)
    run.Line("device:",
             "the device model fell behind real time by " + std::to_string(pacing.totalStall / 10'000) +
                 " ms (" + std::to_string(pacing.stalls) + " pacing stalls, the longest " +
                 std::to_string(pacing.longestStall / 10'000) + " ms); its capture FIFO overflowed " +
                 std::to_string(pacing.captureOverflows) + " times, " +
                 std::to_string(pacing.overflowsAfterStall) + " of them right after such a stall");
  return t;
}

// What Windows audio itself missed: passes that came after the driver had taken the frames, captures
// overwritten before they were read. Each leaves silence in time, a glitch.
std::vector<std::string> EngineLate(const StreamRun& run) {
  std::vector<std::string> late;
  if (const sim::hosts::RenderCursor* cursor = run.has[kRender] ? run.streams[kRender]->Render() : nullptr;
      cursor != nullptr && cursor->LatePasses() != 0)
    late.push_back("Windows audio wrote " + std::to_string(cursor->LatePasses()) + " times too late (" +
                   std::to_string(cursor->SkippedFrames()) + " frames skipped)");
  if (const sim::hosts::CaptureCursor* cursor =
          run.has[kCapture] ? run.streams[kCapture]->Capture() : nullptr;
      cursor != nullptr && cursor->OverrunPasses() != 0)
    late.push_back("Windows audio read " + std::to_string(cursor->OverrunPasses()) + " times too late (" +
                   std::to_string(cursor->LostFrames()) + " frames lost)");
  return late;
}

// What arrived, checked: the capture stream's frames, or what a render-only device played.
struct ArrivedData {
  std::vector<UCHAR> bytes;
  sim::streaming::TagCheckOptions options;
  LoopbackEvidence evidence;
  LoopbackCheck check;
};

ArrivedData CheckArrived(const StreamRun& run, sim::streaming::BulkStreamDevice& device,
                         const Traffic& traffic) {
  ArrivedData data;
  sim::streaming::TagCheckOptions& options = data.options;
  options.tags = {run.shape.channels, run.shape.bits / 8};
  options.channels = run.shape.channels;
  options.bytes = run.shape.bits / 8;
  if (run.has[kCapture]) {
    const sim::hosts::WaveShape captureShape = sim::hosts::ShapeOf(run.streams[kCapture]->Format());
    data.bytes = run.streams[kCapture]->Capture()->Recorded();
    options.channels = captureShape.channels;
    options.bytes = captureShape.bits / 8;
    // A capture-only device tags its own frames, in its own width.
    if (!run.has[kRender]) options.tags = {};
  } else {
    const sim::streaming::PlayedFrames played = device.TakePlayed(run.endpoints[kRender]);
    data.bytes = played.bytes;
    options.channels = run.deviceFormat.channels;
    options.bytes = run.deviceFormat.bytesPerSample;
  }
  // After a stall the driver puts Windows data a margin ahead of the device again, so data may resume up
  // to about that far off time.
  options.slackFrames = 2ull * run.rate * kWindowsMarginMs / 1000;
  options.lapFrames = run.lapFrames;
  data.evidence = LossEvidence(traffic.capture, run.has[kCapture] ? run.streams[kCapture]->Capture() : nullptr,
                               run.has[kRender] ? run.shape.blockAlign : 0, run.lapFrames, run.renderDropsBefore);
  data.check = CheckLoopback(data.bytes, options, data.evidence);
  return data;
}

// With --trace, where the data broke: the frames around it and every counter that could explain it.
void DumpBreak(const StreamRun& run, const ArrivedData& data, const Traffic& traffic) {
  const sim::streaming::TagCheckReport& check = data.check.last;
  BreakScene scene{data.bytes,
                   data.options,
                   data.check.lastFrom + check.at,
                   check.expectedFrame,
                   check.otherFrame,
                   run.streams[kCapture]->Capture()->Passes(),
                   {},
                   data.evidence,
                   {}};
  if (run.has[kRender]) scene.render = run.streams[kRender]->Render()->Passes();
  const sim::hosts::CaptureCursor& cursor = *run.streams[kCapture]->Capture();
  scene.counters.push_back("engine capture cursor: " + std::to_string(cursor.OverrunPasses()) +
                           " overruns, " + std::to_string(cursor.LostFrames()) + " frames lost");
  scene.counters.push_back("device capture endpoint: " + std::to_string(traffic.capture.transfers) +
                           " transfers, " + std::to_string(traffic.capture.lostFrames) +
                           " frames the host fetched too late");
  scene.counters.push_back("device pacing: " + std::to_string(traffic.pacing.stalls) + " stalls, " +
                           std::to_string(traffic.pacing.totalStall / 10'000) + " ms behind, " +
                           std::to_string(traffic.pacing.captureOverflows) + " capture FIFO overflows");
  for (const char* prefix :
       {"engine capture: ", "wave capture: ", "wave render: ", "engine render: ", kRenderDropTrace})
    for (const std::string& text : TraceLinesStartingWith(prefix)) scene.counters.push_back(prefix + text);
  for (const std::string& text : BreakDump(scene)) std::fprintf(stderr, "break: %s\n", text.c_str());
}

// The data's verdict: wrong data, nothing through or a pipe reset fail the stream; a gap of silence is a
// glitch when something fell behind to cause it, otherwise nothing explains it and it fails too.
void JudgeData(StreamRun& run, const ArrivedData& data, const Traffic& traffic,
               const std::vector<std::string>& engineLate) {
  StreamReport& report = run.report;
  const LoopbackCheck& check = data.check;
  std::string cause = GapCause(traffic.pacing, traffic.render, traffic.capture);
  if (cause.empty() && !engineLate.empty()) cause = "Windows audio fell behind";
  for (const std::string& glitch : check.glitches)
    report.glitches.push_back(glitch + (IsPauseOrLoss(glitch) ? ": " + (cause.empty() ? "nothing seen fall behind" : cause) : ""));
  report.glitches.insert(report.glitches.end(), engineLate.begin(), engineLate.end());
  if (check.last.fault != sim::streaming::TagFault::kNone) {
    report.failure = "wrong data: " + std::string(sim::streaming::TagFaultName(check.last.fault)) +
                     " at frame " + std::to_string(check.lastFrom + check.last.at);
    if (platform::trace::Echo() && run.has[kCapture]) DumpBreak(run, data, traffic);
  } else if (check.inOrder == 0) {
    report.failure = "no tagged frame came through";
  }
  for (UCHAR direction : {kRender, kCapture})
    if (traffic.resets[direction] != 0 && report.failure.empty())
      report.failure = std::string(kDirectionNames[direction]) + " pipe reset " +
                       std::to_string(traffic.resets[direction]) + " times";
  if (check.gapCount != 0 && report.failure.empty()) {
    const std::string gaps = std::to_string(check.gapCount) + (check.gapCount == 1 ? " gap" : " gaps") +
                             " of silence, " + std::to_string(check.gapFrames) + " frames";
    if (cause.empty())
      report.failure = gaps + " with no stall to explain them";
    else
      report.glitches.push_back(gaps + ": " + cause);
  }
}

// Render to capture: the frame played at render position r came back at capture position c; the two
// positions' own offset, read together at every pass, puts them on one time line. The "latency:" line.
void ReportLatency(StreamRun& run, const LoopbackCheck& check) {
  if (!run.Both() || !run.captureMinusRender || !check.first.Tagged() || run.rate == 0) return;
  const ULONG rate = run.rate;
  const double frames = static_cast<double>(check.first.leadingSilence) -
                        static_cast<double>(check.first.firstTagged) - *run.captureMinusRender;
  std::string text = "render to capture " + Ms(1000.0 * frames / rate) + " (" +
                     std::to_string(static_cast<long long>(frames + 0.5)) +
                     " frames) measured from the positions";
  if (run.latencyKnown) {
    const KSRTAUDIO_HWLATENCY& hw = run.hwLatency;
    const double fifoFrames =
        run.shape.blockAlign != 0 ? static_cast<double>(hw.FifoSize) / run.shape.blockAlign : 0;
    const ULONG leadFrames = (rate * 6 + 4999) / 5000;
    const double reported = 1000.0 * (fifoFrames + leadFrames) / rate +
                            (hw.ChipsetDelay + hw.CodecDelay) / 10'000.0 + kWindowsMarginMs;
    text += "; the driver accounts for " + Ms(reported) + ": FIFO " + std::to_string(hw.FifoSize) +
            " bytes, chipset " + std::to_string(hw.ChipsetDelay * 100) + " ns, codec " +
            std::to_string(hw.CodecDelay * 100) + " ns, lead 1.2 ms (" + std::to_string(leadFrames) +
            " frames), Windows margin " + std::to_string(kWindowsMarginMs) + " ms";
  }
  run.Line("latency:", text);
}

// played.wav and recorded.wav in `wavDirectory`; the "wav:" line, and the failure when they were not written.
void WriteWavFiles(StreamRun& run, const std::string& wavDirectory) {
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
  if (run.has[kRender]) write("played.wav", run.shape, run.streams[kRender]->Render()->Played());
  if (run.has[kCapture])
    write("recorded.wav", sim::hosts::ShapeOf(run.streams[kCapture]->Format()),
          run.streams[kCapture]->Capture()->Recorded());
  run.Line("wav:", why.empty() ? written : "not written: " + why);
  if (!why.empty() && run.report.failure.empty())
    run.report.failure = "the WAV files were not written: " + why;
}

}  // namespace

StreamReport RunStreaming(PDEVICE_OBJECT pdo, sim::streaming::BulkStreamDevice& device, double seconds,
                          ULONG installedRate, const std::string& wavDirectory,
                          const std::function<void()>& whilePlaying) {
  StreamRun run;
  if (!OpenPins(run, pdo, device, seconds, installedRate) || !Play(run, device, seconds, whilePlaying))
    return run.report;
  const Traffic traffic = ReportTraffic(run, device, seconds);
  const std::vector<std::string> engineLate = EngineLate(run);
  const ArrivedData data = CheckArrived(run, device, traffic);
  run.Line("data:", data.check.Text());
  JudgeData(run, data, traffic, engineLate);
  ReportLatency(run, data.check);
  if (!wavDirectory.empty()) WriteWavFiles(run, wavDirectory);
  run.report.ok = run.report.failure.empty();
  return run.report;
}

}  // namespace orvane_sim
