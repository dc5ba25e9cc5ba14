#include "tools/orvane-sim/channel_run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

#include "include/bulk_stream_format.h"
#include "sim/hosts/channel_client.h"
#include "tools/orvane-sim/gap_cause.h"
#include "tools/orvane-sim/late_writes.h"
#include "tools/orvane-sim/loopback_check.h"
#include "tools/orvane-sim/machine_clock.h"
#include "tools/orvane-sim/tag_run.h"

namespace orvane_sim {

namespace {

constexpr ULONG kRate = 48000;
constexpr ULONG kFrames = 256;

std::string Utf8(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// The bulk driver's channel as its ASIO driver's device list finds it.
std::optional<std::u16string> FindChannel() {
  for (const auto& c : sim::hosts::ListChannels())
    if (c.service == u"orvane_audio_blk") return c.path;
  return std::nullopt;
}

std::string ErrorText(const sim::hosts::ChannelCall& c) {
  return c.ok ? "ok" : "error " + std::to_string(c.error);
}

UCHAR CaptureEndpoint(const sim::streaming::BulkStreamDevice& device) {
  for (const auto& e : device.Endpoints())
    if (e.endpoint & 0x80) return e.endpoint;
  return 0;
}

UCHAR RenderEndpoint(const sim::streaming::BulkStreamDevice& device) {
  for (const auto& e : device.Endpoints())
    if ((e.endpoint & 0x80) == 0) return e.endpoint;
  return 0;
}

// What the device model counts that can leave a gap: its own pacing, and each endpoint's lost frames.
struct DeviceCounts {
  sim::streaming::PacingStats pacing;
  sim::streaming::EndpointStats render;
  sim::streaming::EndpointStats capture;
};

DeviceCounts CountsOf(const sim::streaming::BulkStreamDevice& device) {
  return {device.Pacing(), device.Stats(RenderEndpoint(device)), device.Stats(CaptureEndpoint(device))};
}

// The counts between two readings, as far as a gap's cause needs them.
DeviceCounts CountsSince(const DeviceCounts& before, const DeviceCounts& now) {
  DeviceCounts d;
  d.pacing.stalls = now.pacing.stalls - before.pacing.stalls;
  d.pacing.totalStall = now.pacing.totalStall - before.pacing.totalStall;
  d.render.lostFrames = now.render.lostFrames - before.render.lostFrames;
  d.capture.lostFrames = now.capture.lostFrames - before.capture.lostFrames;
  return d;
}

std::string Ms(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", seconds * 1000);
  return text;
}

// The stage's rate when every direction the device lists offers it, else the lowest rate they all offer;
// 0 when they have none in common.
ULONG PickRate(const std::vector<StreamFormatRecord> (&listed)[2]) {
  auto offered = [&](ULONG rate) {
    for (const auto& formats : listed) {
      if (formats.empty()) continue;
      bool any = false;
      for (const auto& f : formats)
        any = any || (f.minimumSampleFrequency <= rate && rate <= f.maximumSampleFrequency);
      if (!any) return false;
    }
    return true;
  };
  if (offered(kRate)) return kRate;
  ULONG lowest = 0;
  for (const auto& formats : listed)
    for (const auto& f : formats)
      if (offered(f.minimumSampleFrequency) && (lowest == 0 || f.minimumSampleFrequency < lowest))
        lowest = f.minimumSampleFrequency;
  return lowest;
}

}  // namespace

std::pair<std::string, bool> TryReserveWhileWindowsPlays() {
  const auto path = FindChannel();
  if (!path) return {"no channel found", false};
  sim::hosts::ChannelClient client(*path, RealTime().run);
  if (!client.Open().ok) return {"the channel did not open", false};
  const sim::hosts::ChannelCall reserve = client.Reserve();
  client.Close();
  const bool busy = !reserve.ok && reserve.error == ERROR_BUSY;
  return {
      "RESERVE while Windows audio played: " + ErrorText(reserve) + (busy ? " (busy, as it must be)" : ""),
      busy};
}

namespace {

// The stage's report, and the last step's say: false once the stage has ended (failed, or answered).
struct ChannelStage {
  ChannelReport report;
  void Line(const char* label, const std::string& text) { report.lines.emplace_back(label, text); }
  bool Fail(const std::string& why) {
    report.failure = why;
    return false;
  }
  // The device's answer ends the stage, as a pass.
  bool Answer(const char* label, const std::string& text) {
    Line(label, text);
    report.ok = true;
    return false;
  }
};

// The directions the device has (render, capture), from the formats it lists for each.
bool ProbeDirections(ChannelStage& stage, const std::u16string& path, const StageTime& time, bool (&has)[2]) {
  sim::hosts::ChannelClient probe(path, time.run);
  if (!probe.Open().ok) return stage.Fail("the channel did not open");
  for (UCHAR direction : {UCHAR{0}, UCHAR{1}}) {
    ULONG selector = direction, count = 0;
    has[direction] = probe.Control(IOCTL_BLK_GET_FORMAT_COUNT, &selector, 4, &count, 4).ok && count != 0;
  }
  probe.Close();
  return true;
}

// The "formats:" line of every direction the device has and the "string:" line; `listed` the formats.
bool ListFormats(ChannelStage& stage, sim::hosts::ChannelClient& client, const bool (&has)[2],
                 std::vector<StreamFormatRecord> (&listed)[2]) {
  for (UCHAR direction : {UCHAR{0}, UCHAR{1}}) {
    ULONG selector = direction, count = 0;
    if (!has[direction] || !client.Control(IOCTL_BLK_GET_FORMAT_COUNT, &selector, 4, &count, 4).ok) continue;
    std::vector<StreamFormatRecord>& formats = listed[direction];
    formats.resize(count);
    const auto got = client.Control(IOCTL_BLK_GET_FORMATS, &selector, 4, formats.data(), count * 88);
    if (!got.ok) return stage.Fail("GET_FORMATS failed: " + ErrorText(got));
    ULONG low = ~0u, high = 0, channels = 0, bits = 0;
    for (const auto& f : formats) {
      low = std::min<ULONG>(low, f.minimumSampleFrequency);
      high = std::max<ULONG>(high, f.maximumSampleFrequency);
      channels = std::max<ULONG>(channels, f.maximumChannels);
      bits = std::max<ULONG>(bits, f.maximumBitsPerSample);
    }
    stage.Line("formats:", std::string(direction ? "capture " : "render ") + std::to_string(count) +
                               " records, " + std::to_string(low) + " to " + std::to_string(high) +
                               " Hz, up to " + std::to_string(channels) + " channels of " +
                               std::to_string(bits) + " bits");
  }
  std::vector<char16_t> text(256, 0);
  const auto string = client.Control(IOCTL_BLK_GET_DEVICE_STRING, nullptr, 0, text.data(), 512);
  stage.Line("string:", string.ok ? "\"" + Utf8(std::u16string(text.data(), string.bytes / 2)) + "\""
                                  : ErrorText(string));
  return true;
}

// The rate set, the channel reserved, its buffer set and streaming started; `margin` the driver's.
bool StartDuplex(ChannelStage& stage, sim::hosts::ChannelClient& client, ULONG rate, ULONG* margin) {
  client.Control(IOCTL_SET_SAMPLE_RATE, &rate, 4);
  for (auto [what, call] :
       {std::pair{"reserve", client.Reserve()}, std::pair{"buffer", client.SetBufferFrames()}})
    if (!call.ok) return stage.Fail(std::string(what) + " failed: " + ErrorText(call));
  // A device the driver cannot stream through the channel at the rate says so: an answer, not a fault.
  if (const auto start = client.Start(); !start.ok) {
    client.Close();
    return stage.Answer("duplex:", "START refused at " + std::to_string(rate) + " Hz: " + ErrorText(start));
  }
  client.Control(IOCTL_BLK_GET_MARGIN, nullptr, 0, margin, 4);
  return true;
}

// What the duplex stream did: the client's report, the output halves written, the device's IN transfers.
struct DuplexRun {
  sim::hosts::ChannelClientReport client;
  std::vector<bool> written;
  std::uint64_t inTransfers = 0;
  DeviceCounts device;     // over the stream, up to the client's stop
  double longestWait = 0;  // seconds the client went at most between looks at its requests
  LateWrites late;         // render data the client wrote after the device had taken its frames
};

// Where the stream starts: the driver's margin, and the render frames the device had taken before it.
struct DuplexStart {
  ULONG margin = 0;
  std::uint64_t taken = 0;
};

// Every output frame carries its number in slots 0 and 1; it comes back through the loopback. The
// capture frames the client had received when it wrote a half say when that half was written.
// Output half h is written when input half h has come in: (h + 1) x 256 capture frames received.
bool StreamDuplex(ChannelStage& stage, sim::hosts::ChannelClient& client,
                  sim::streaming::BulkStreamDevice& device, double seconds, ULONG rate, const DuplexStart& start,
                  const StageTime& time, bool writes, DuplexRun& run) {
  std::vector<bool>& written = run.written;
  client.fillOutput = [&written](std::uint64_t half, std::vector<std::uint8_t>* data) {
    if (written.size() <= half) written.resize(half + 1, false);
    written[half] = true;
    for (ULONG f = 0; f < kFrames; ++f) {
      const std::int32_t tag = static_cast<std::int32_t>(((half * kFrames + f) % kTagLap + 1) << kTagShift);
      std::memcpy(data->data() + f * kClientFrameBytes, &tag, 4);
      std::memcpy(data->data() + f * kClientFrameBytes + 4, &tag, 4);
    }
  };
  const DeviceCounts before = CountsOf(device);
  if (!client.BeginStreaming()) return stage.Fail("the first requests were refused");
  // The client's two WRITEs of silence go first.
  ClientLead lead(start.margin, kFrames, 2);
  const UCHAR render = RenderEndpoint(device);
  double looked = MachineSeconds();
  const double end = looked + seconds;
  while (MachineSeconds() < end) {
    time.tick();
    if (writes) lead.Look(written.size(), device.Stats(render).frames - start.taken);
    client.Pump();
    const double now = MachineSeconds();
    run.longestWait = std::max(run.longestWait, now - looked);
    looked = now;
  }
  // What fell behind ends before the stop: the device plays idle frames once the client's last WRITE has
  // gone out, which is no underrun of the stream the client heard.
  const DeviceCounts streamed = CountsOf(device);
  run.late = lead.Late();
  const auto stop = client.Stop();
  client.Pump();
  const DeviceCounts after = CountsOf(device);
  run.inTransfers = after.capture.transfers - before.capture.transfers;
  run.device = CountsSince(before, streamed);
  run.client = client.Report();
  const sim::hosts::ChannelClientReport& r = run.client;
  client.Close();
  stage.Line("duplex:", std::to_string(rate) + " Hz" +
                            (rate == kRate ? "" : " (the device has no " + std::to_string(kRate) + " Hz)") +
                            ", " + std::to_string(kFrames) + " frames: " + std::to_string(r.readsDone) +
                            " READs and " + std::to_string(r.writesDone) + " WRITEs done, " +
                            std::to_string(r.captured.size()) + " frames read; stop " + ErrorText(stop));
  if (!r.writeErrors.empty())
    return stage.Fail("a WRITE failed with error " + std::to_string(r.writeErrors.front()));
  for (DWORD e : r.readErrors)
    if (e != ERROR_OPERATION_ABORTED) return stage.Fail("a READ failed with error " + std::to_string(e));
  stage.Line("counter:", std::to_string(r.counter) + " ticks, the device sent " +
                             std::to_string(run.inTransfers) + " IN transfers while the client streamed");
  // Transfers the device had completed before the request was pended may still reach the driver's DPC
  // after it: the two agree to within the transfers in flight.
  if (!r.counterDone) return stage.Fail("the stop did not complete the transfer-count request");
  if (r.readsDone > 0 && r.counter == 0)
    return stage.Fail("READs completed but the transfer counter did not count");
  return true;
}

// A gap is a glitch when something fell behind to cause it: the device model, or the client that went
// longer than the margin between looks at its requests. Otherwise nothing explains it. `heard`: the frames
// from the first tagged one on.
bool JudgeGaps(ChannelStage& stage, const DuplexRun& run, const TagRun& tags, std::uint64_t heard, ULONG rate,
               ULONG margin) {
  if (tags.gaps == 0) return true;
  const std::string text = std::to_string(tags.gaps) + " gaps of silence, " + std::to_string(tags.gapFrames) +
                           " frames" + ShareText(tags.gapFrames, heard);
  std::string cause = GapCause(run.device.pacing, run.device.render, run.device.capture);
  auto add = [&cause](const std::string& more) {
    if (!more.empty()) cause += (cause.empty() ? "" : "; ") + more;
  };
  add(LateWritesText(run.late));
  // The driver's render position may run ahead of what the device has taken (it goes by time between
  // completions): data it then drops as late shows only in the stream, as silence the data after keeps
  // its time across.
  if (tags.inPlaceFrames > run.late.frames) add(SilenceInPlaceText(tags.inPlaceGaps, tags.inPlaceFrames));
  const double marginSeconds = rate != 0 ? static_cast<double>(margin) / rate : 0;
  const bool stalled = run.longestWait > marginSeconds;
  if (stalled)
    add("the client went up to " + Ms(run.longestWait) + " between looks at its requests, beyond the margin's " +
        Ms(marginSeconds));
  // On the machine clock nothing falls behind by scheduling: a gap there is a fault of the stream itself,
  // whatever the device model saw of it, unless the client stopped looking at its requests for longer than
  // the margin of its own accord and so wrote behind the device.
  if (OnMachineClock() && !(stalled && run.late.times != 0))
    return stage.Fail(text + " on the machine clock, where nothing is late by scheduling" +
                      (cause.empty() ? "" : " (" + cause + ")"));
  if (cause.empty()) return stage.Fail(text + " with nothing behind to explain them");
  stage.report.glitches.push_back("ASIO channel: " + text + ": " + cause);
  return true;
}

// Round trip and data: the first tagged frame read, its number, and every later frame one on. In real
// time a late client or device leaves silence, after which the data may resume further on (a gap, a
// glitch); a tagged frame that does not follow the one before it, or that goes back, is wrong data.
// Every buffer read is checked, the last ones before the stop included: where the client's data did not
// reach the device in time (it stopped writing, or fell behind) the driver has silenced what the device
// played a lap earlier, so the device plays silence there, a gap.
bool CheckRoundTrip(ChannelStage& stage, const DuplexRun& run, ULONG rate, ULONG margin) {
  const std::vector<std::int32_t>& captured = run.client.captured;
  const TagRun tags = FollowTags(captured);
  if (!tags.first) {
    // The stage streams only a device that has both directions: nothing back is its data lost.
    stage.Line("data:", "no written frame came back within the run");
    return stage.Fail("no written frame came back within the run");
  }
  const size_t first = *tags.first;
  const std::uint64_t number = static_cast<std::uint64_t>((captured[first] >> kTagShift) - 1);
  const std::uint64_t half = number / kFrames;
  if (half >= run.written.size() || !run.written[half])
    return stage.Fail("a frame came back that was never written");
  const std::int64_t roundTrip =
      static_cast<std::int64_t>(first) - static_cast<std::int64_t>((half + 1) * kFrames + number % kFrames);
  stage.Line("round trip:", std::to_string(roundTrip) + " frames from WRITE to READ, margin " +
                                std::to_string(margin) + " frames");
  if (tags.firstBreak) {
    stage.Line("data:", std::to_string(*tags.firstBreak - first) +
                            " frames back after the first, then frame " + std::to_string(*tags.firstBreak) +
                            " read does not follow the one before it");
    return stage.Fail("ASIO channel data wrong after " + std::to_string(*tags.firstBreak - first) +
                      " frames");
  }
  stage.Line("data:", tags.gaps == 0 ? "every frame back whole and in order"
                                     : "in order, with " + std::to_string(tags.gaps) + " gaps of silence, " +
                                           std::to_string(tags.gapFrames) + " frames in all");
  // The round trip is reckoned from when the client's READs completed, not from when its WRITEs reached
  // the ring: a host that fell behind makes it look shorter than it was, which is worth telling, not wrong.
  if (roundTrip < static_cast<std::int64_t>(margin))
    stage.report.glitches.push_back("ASIO channel: round trip measured " + std::to_string(roundTrip) +
                                    " frames, under the margin of " + std::to_string(margin) + ": " +
                                    (run.longestWait > 0 ? "the client went up to " + Ms(run.longestWait) +
                                                               " between looks at its requests"
                                                         : std::string("nothing seen fall behind")));
  return JudgeGaps(stage, run, tags, captured.size() - first, rate, margin);
}

// A device without capture: what it played of the client's WRITEs, each frame one on from the one before
// (channel 0's sample keeps the number in its top 16 bits at every width). The idle after the client's
// stop is not a gap.
bool CheckPlayed(ChannelStage& stage, const sim::streaming::PlayedFrames& played, const DuplexRun& run,
                 ULONG rate, ULONG margin) {
  const ULONG bytes = played.bytesPerSample;
  std::vector<std::int32_t> frames;
  for (size_t f = 0; bytes >= 2 && f < played.Frames(); ++f) {
    const UCHAR* top = played.bytes.data() + f * played.bytesPerFrame + bytes - 2;
    frames.push_back(static_cast<std::int32_t>(top[0] | top[1] << 8) << kTagShift);
  }
  while (!frames.empty() && frames.back() == 0) frames.pop_back();
  const TagRun tags = FollowTags(frames);
  if (!tags.first) {
    stage.Line("data:",
               "no written frame among the " + std::to_string(played.Frames()) + " the device played");
    return stage.Fail("no written frame was played within the run");
  }
  const size_t first = *tags.first;
  const std::string heard = std::to_string(frames.size() - first) + " frames the device played of the WRITEs";
  if (tags.firstBreak) {
    stage.Line("data:", heard + ": frame " + std::to_string(*tags.firstBreak - first) +
                            " does not follow the one before it");
    return stage.Fail("ASIO channel data wrong after " + std::to_string(*tags.firstBreak - first) +
                      " frames");
  }
  stage.Line("data:", heard + (tags.gaps == 0
                                   ? ": every one whole and in order"
                                   : ": in order, with " + std::to_string(tags.gaps) + " gaps of silence, " +
                                         std::to_string(tags.gapFrames) + " frames in all"));
  return JudgeGaps(stage, run, tags, frames.size() - first, rate, margin);
}

// The stage's steps in order, each ending it early on a failure or an answer.
bool RunChannelSteps(ChannelStage& stage, sim::streaming::BulkStreamDevice& device, double seconds,
                     const StageTime& time) {
  const auto path = FindChannel();
  if (!path) return stage.Fail("SetupAPI lists no channel of the bulk driver");
  stage.Line("channel:", Utf8(*path));
  bool has[2] = {false, false};
  if (!ProbeDirections(stage, *path, time, has)) return false;
  // A host reserves and writes only the directions the device has.
  sim::hosts::ChannelClientOptions clientOptions;
  clientOptions.reservation = {has[1] ? 1u : 0u, has[0] ? 1u : 0u, 0, 0};
  clientOptions.writes = has[0];
  sim::hosts::ChannelClient client(*path, time.run, clientOptions);
  if (!client.Open().ok) return stage.Fail("the channel did not open");
  std::vector<StreamFormatRecord> listed[2];
  if (!ListFormats(stage, client, has, listed)) return false;
  const ULONG rate = PickRate(listed);
  if (rate == 0) {
    client.Close();
    return stage.Answer("duplex:", "not streamed: no rate that every direction's formats offer");
  }
  const UCHAR render = RenderEndpoint(device);
  DuplexStart start;
  start.taken = device.Stats(render).frames;
  if (!StartDuplex(stage, client, rate, &start.margin)) return false;
  const ULONG margin = start.margin;
  // A device without capture keeps what it plays, for its data to be checked there.
  if (has[0] && !has[1]) device.RecordPlayed(render, static_cast<size_t>(rate * (seconds + 1.0)));
  DuplexRun run;
  if (!StreamDuplex(stage, client, device, seconds, rate, start, time, has[0], run)) return false;
  if (has[0] && has[1]) return CheckRoundTrip(stage, run, rate, margin);
  stage.Line("round trip:", "not measured: the device streams one way only");
  if (has[0]) return CheckPlayed(stage, device.TakePlayed(render), run, rate, margin);
  return true;
}

}  // namespace

ChannelReport RunAsioChannel(sim::streaming::BulkStreamDevice& device, double seconds, const StageTime& time) {
  ChannelStage stage;
  if (RunChannelSteps(stage, device, seconds, time)) stage.report.ok = true;
  return stage.report;
}

}  // namespace orvane_sim
