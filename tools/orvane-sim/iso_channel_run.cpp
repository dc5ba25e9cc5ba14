#include "tools/orvane-sim/iso_channel_run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "drivers/common/wave_subdevice_names.h"
#include "sim/devices/streaming/sample_tags.h"
#include "sim/devices/streaming/tag_checker.h"
#include "sim/hosts/iso_channel_client.h"
#include "tools/orvane-sim/loopback_check.h"
#include "tools/orvane-sim/machine_clock.h"
#include "tools/orvane-sim/ring_loss_check.h"

namespace orvane_sim {

namespace {

constexpr ULONG kRate = 48000;
// The rates tried, the stage's own first.
constexpr ULONG kRates[] = {kRate,  44100, 96000, 88200, 32000,  24000,  22050,  16000,
                            12000,  11025, 8000,  176400, 192000, 352800, 384000};
constexpr ULONG kFrames = 256;

std::optional<std::u16string> FindIsoChannel() {
  for (const auto& c : sim::hosts::ListChannels())
    if (c.service == u"orvane_audio_iso") return c.path;
  return std::nullopt;
}

std::string ErrorText(const sim::hosts::ChannelCall& c) { return c.ok ? "ok" : "error " + std::to_string(c.error); }

}  // namespace

std::string RefusedRateText(std::uint32_t rate, std::uint32_t error) {
  std::string text = "the driver refused to set it (error " + std::to_string(error) + ")";
  if (LookupWaveSubdeviceName(rate) != nullptr) return text;
  std::string named;
  for (const WaveSubdeviceName* row = WaveSubdeviceNames; row->name != nullptr; ++row)
    if (row->rate != 0) named += (named.empty() ? "" : ", ") + std::to_string(row->rate);
  return text + ": the driver sets only a rate its wave subdevice has a name for (" + named + " Hz), and " +
         std::to_string(rate) + " Hz has none";
}

RateFormatRecord PickIsoChannelRate(bool set, std::uint32_t* setError, const StageTime& time) {
  const auto path = FindIsoChannel();
  if (!path) return {};
  sim::hosts::IsoChannelClient probe(*path, time.run);
  if (!probe.Open().ok) return {};
  RateFormatRecord shape{};
  for (const bool bothWays : {true, false}) {
    for (const ULONG candidate : kRates) {
      RateFormatRecord at{candidate, 0, 0, 0, 0};
      if (!probe.Control(IOCTL_ISO_GET_RATE_FORMAT, &at, sizeof at, &at, sizeof at).ok) continue;
      if (bothWays && (at.playbackChannels == 0 || at.captureChannels == 0)) continue;
      shape = at;
      break;
    }
    if (shape.sampleRate != 0) break;
  }
  ULONG rate = shape.sampleRate;
  if (set && rate != 0) {
    const auto call = probe.Control(IOCTL_SET_SAMPLE_RATE, &rate, 4);
    if (!call.ok && setError != nullptr) *setError = call.error;
  }
  probe.Close();
  return shape;
}

ChannelReport RunIsoAsioChannel(double seconds, const StageTime& time,
                                const std::function<DeviceTally()>& device) {
  ChannelReport report;
  auto line = [&](const char* label, const std::string& text) { report.lines.emplace_back(label, text); };
  auto fail = [&](const std::string& why) {
    report.failure = why;
    return report;
  };
  const auto path = FindIsoChannel();
  if (!path) return fail("SetupAPI lists no channel of the isochronous driver");

  // The frame of both directions at the stage's rate decides the client's buffer lengths.
  sim::hosts::IsoChannelClient probe(*path, time.run);
  if (!probe.Open().ok) return fail("the channel did not open");
  probe.Close();
  std::uint32_t setError = 0;
  const RateFormatRecord shape = PickIsoChannelRate(true, &setError, time);
  if (shape.sampleRate != 0 && setError != 0 && shape.sampleRate != kRate) {
    // The driver's rule, not a fault: a rate it has no wave filter name for, or one it does not serve.
    line("private channel:", "not streamed: the device offers " + std::to_string(shape.sampleRate) +
                                 " Hz both ways only (of the rates tried), and " +
                                 RefusedRateText(shape.sampleRate, setError));
    report.ok = true;
    return report;
  }
  if (shape.sampleRate == 0) {
    line("private channel:", "not streamed: the device offers none of the rates tried (48000 Hz and the usual "
                             "rates from 8000 to 384000 Hz)");
    report.ok = true;
    return report;
  }
  const ULONG rate = shape.sampleRate;
  report.rate = rate;
  const ULONG renderFrame = shape.playbackChannels * shape.playbackBits / 8;
  const ULONG captureFrame = shape.captureChannels * shape.captureBits / 8;
  if (renderFrame == 0 || captureFrame == 0) {
    line("private channel:", "not streamed duplex: the device streams one way only");
    report.ok = true;
    return report;
  }

  sim::hosts::IsoChannelClientOptions options;
  options.prepare = {kFrames, 1, 1, 50, 0};
  options.frameBytes = captureFrame;
  // A stream reset aborts a duplex channel's queue (its render data follows the capture timing): the
  // client starts again, as the ASIO driver does.
  options.restartAfterAbort = true;
  sim::hosts::IsoChannelClient client(*path, time.run, options);
  if (!client.Open().ok) return fail("the channel did not open");
  if (const auto a = client.Acquire(); !a.ok) return fail("ACQUIRE failed: " + ErrorText(a));
  sim::hosts::IsoChannelClient second(*path, time.run);
  const auto busy = second.Open().ok ? second.Acquire() : sim::hosts::ChannelCall{};
  second.Close();
  line("second ACQUIRE:", ErrorText(busy) + (busy.error == ERROR_BUSY ? " (busy, as it must be)" : ""));
  if (busy.ok || busy.error != ERROR_BUSY) return fail("a second process's ACQUIRE was not refused as busy");
  if (const auto p = client.Prepare(); !p.ok) return fail("PREPARE failed: " + ErrorText(p));
  // Tags name so many channels only: the channels past them play silence and must come back silent.
  const sim::streaming::TagLayout tagged{std::min(shape.playbackChannels, sim::streaming::kMaxTagChannels),
                                         shape.playbackBits / 8};
  client.fillOutput = [&](std::uint64_t n, std::vector<std::uint8_t>* data) {
    const ULONG taggedBytes = tagged.channels * tagged.bytes;
    for (size_t f = 0; (f + 1) * renderFrame <= data->size(); ++f) {
      std::uint8_t* frame = data->data() + f * renderFrame;
      sim::streaming::WriteTaggedFrames({frame, taggedBytes}, tagged.channels, tagged.bytes, n * kFrames + f, 1);
      std::fill(frame + taggedBytes, frame + renderFrame, std::uint8_t{0});
    }
  };
  const DeviceTally before = device ? device() : DeviceTally{};
  if (const auto s = client.Start(); !s.ok) return fail("START failed: " + ErrorText(s));
  // The longest the client went between looks at its requests, on the machine's clock.
  double longestLook = 0;
  for (auto ms = static_cast<long>(seconds * 1000); ms > 0; --ms) {
    const double at = MachineSeconds();
    time.tick();
    longestLook = std::max(longestLook, MachineSeconds() - at);
    client.Pump();
  }
  sim::hosts::ChannelCall positionCall;
  const ULONG position = client.QueryU32(IOCTL_ISO_GET_POSITION, &positionCall);
  // Before the stop: the device's FIFO runs dry once the client's last WRITE has gone out, and what it
  // captures after the client's last READ is no frame the client missed.
  const DeviceTally after = device ? device() : before;
  const auto stop = client.Stop();
  const auto& r = client.Report();
  line("private channel:", std::to_string(rate) + " Hz" +
                               (rate == kRate ? "" : " (the device has no " + std::to_string(kRate) + " Hz both ways)") +
                               ", " + std::to_string(kFrames) + " frames: " +
                               std::to_string(r.readsDone) + " READs and " + std::to_string(r.writesDone) +
                               " WRITEs done" +
                               (r.restarts == 0 ? std::string()
                                                : ", started again after " + std::to_string(r.restarts) +
                                                      " aborts of the queue by a stream reset") +
                               "; stop " + ErrorText(stop));
  line("position:", positionCall.ok ? std::to_string(position) + " frames" : ErrorText(positionCall));
  if (!r.writeErrors.empty()) return fail("a WRITE failed with error " + std::to_string(r.writeErrors.front()));
  for (DWORD e : r.readErrors)
    if (e != ERROR_OPERATION_ABORTED) return fail("a READ failed with error " + std::to_string(e));

  // The last two buffers before the stop may hold what the device played after the client stopped writing.
  const size_t frames = r.captured.size() / captureFrame;
  const size_t checked = frames > 2 * kFrames ? frames - 2 * kFrames : 0;
  sim::streaming::TagCheckOptions check;
  check.channels = shape.captureChannels;
  check.bytes = shape.captureBits / 8;
  check.tags = tagged;
  const std::uint64_t missed = after.capture.lostFrames - before.capture.lostFrames;
  // What fell behind to leave silence: the device, or the client, which left its requests longer than a
  // buffer.
  std::string cause = HostGapCause(0, 0, before, after);
  if (longestLook > static_cast<double>(kFrames) / rate) {
    char text[96];
    std::snprintf(text, sizeof text, "the client went up to %.1f ms between looks at its requests",
                  longestLook * 1000);
    cause += (cause.empty() ? "" : "; ") + std::string(text);
  }
  const std::string gapCause = ": " + (cause.empty() ? std::string("nothing seen fall behind") : cause);
  const LoopbackCheck loop =
      CheckRingLoopback(std::span<const std::uint8_t>(r.captured.data(), checked * captureFrame), check, missed);
  const auto& tags = loop.first;
  client.Close();
  if (!tags.Tagged() && tags.fault != sim::streaming::TagFault::kNone) {
    // Something came back, but its first frame was none the client wrote.
    line("data:", tags.Text());
    return fail("data wrong: " + tags.Text());
  }
  if (!tags.Tagged()) {
    // The stage streams only a device that has both directions: nothing back is its data lost.
    line("data:", "no written frame came back within the run");
    return fail("no written frame came back within the run");
  }
  // WRITE n went out once READ n had brought (n + 1) buffers of capture.
  const std::int64_t roundTrip = static_cast<std::int64_t>(tags.leadingSilence) -
                                 static_cast<std::int64_t>(tags.firstTagged) - static_cast<std::int64_t>(kFrames);
  line("round trip:", std::to_string(roundTrip) + " frames from WRITE to READ");
  for (const std::string& glitch : loop.glitches)
    report.glitches.push_back("private channel: " + glitch + (IsPauseOrLoss(glitch) ? gapCause : ""));
  if (loop.last.fault != sim::streaming::TagFault::kNone) {
    line("data:", loop.last.Text());
    return fail("data wrong: " + loop.last.Text());
  }
  line("data:", loop.gapCount == 0 && loop.glitches.empty() ? "every frame back whole and in order"
                                                            : loop.Text());
  const std::uint64_t heard = loop.inOrder + loop.gapFrames;
  if (loop.gapCount != 0)
    report.glitches.push_back("private channel: " + std::to_string(loop.gapCount) + " gaps of silence, " +
                              std::to_string(loop.gapFrames) + " frames" + ShareText(loop.gapFrames, heard) +
                              gapCause);
  report.ok = true;
  return report;
}

}  // namespace orvane_sim
