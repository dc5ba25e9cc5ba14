#include "tools/orvane-sim/channel_run.h"

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "include/bulk_stream_format.h"
#include "sim/hosts/channel_client.h"
#include "tools/orvane-sim/loopback_check.h"
#include "tools/orvane-sim/machine_clock.h"
#include "tools/orvane-sim/names.h"

namespace orvane_sim {

namespace {

constexpr ULONG kRate = 48000;
constexpr ULONG kFrames = 256;
constexpr std::int32_t kTagShift = 16;  // tags ride in the upper 16 bits, which every sample width keeps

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

// In real time every call simply runs: the device keeps its own time.
void RunNow(const std::function<void()>& call) { call(); }

std::string ErrorText(const sim::hosts::ChannelCall& c) {
  return c.ok ? "ok" : "error " + std::to_string(c.error);
}

UCHAR CaptureEndpoint(const sim::streaming::BulkStreamDevice& device) {
  for (const auto& e : device.Endpoints())
    if (e.endpoint & 0x80) return e.endpoint;
  return 0;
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
  sim::hosts::ChannelClient client(*path, RunNow);
  if (!client.Open().ok) return {"the channel did not open", false};
  const sim::hosts::ChannelCall reserve = client.Reserve();
  client.Close();
  const bool busy = !reserve.ok && reserve.error == ERROR_BUSY;
  return {
      "RESERVE while Windows audio played: " + ErrorText(reserve) + (busy ? " (busy, as it must be)" : ""),
      busy};
}

ChannelReport RunAsioChannel(sim::streaming::BulkStreamDevice& device, double seconds) {
  ChannelReport report;
  auto line = [&](const char* label, const std::string& text) { report.lines.emplace_back(label, text); };
  auto fail = [&](const std::string& why) {
    report.failure = why;
    return report;
  };
  const auto path = FindChannel();
  if (!path) return fail("SetupAPI lists no channel of the bulk driver");
  line("channel:", Utf8(*path));

  // The directions the device has, from the formats it lists for each.
  sim::hosts::ChannelClient probe(*path, RunNow);
  if (!probe.Open().ok) return fail("the channel did not open");
  bool has[2] = {false, false};
  for (UCHAR direction : {UCHAR{0}, UCHAR{1}}) {
    ULONG selector = direction, count = 0;
    has[direction] = probe.Control(IOCTL_BLK_GET_FORMAT_COUNT, &selector, 4, &count, 4).ok && count != 0;
  }
  probe.Close();
  // A host reserves and writes only the directions the device has.
  sim::hosts::ChannelClientOptions clientOptions;
  clientOptions.reservation = {has[1] ? 1u : 0u, has[0] ? 1u : 0u, 0, 0};
  clientOptions.writes = has[0];
  sim::hosts::ChannelClient client(*path, RunNow, clientOptions);
  if (!client.Open().ok) return fail("the channel did not open");
  std::vector<StreamFormatRecord> listed[2];
  for (UCHAR direction : {UCHAR{0}, UCHAR{1}}) {
    ULONG selector = direction, count = 0;
    if (!has[direction] || !client.Control(IOCTL_BLK_GET_FORMAT_COUNT, &selector, 4, &count, 4).ok) continue;
    std::vector<StreamFormatRecord>& formats = listed[direction];
    formats.resize(count);
    const auto got = client.Control(IOCTL_BLK_GET_FORMATS, &selector, 4, formats.data(), count * 88);
    if (!got.ok) return fail("GET_FORMATS failed: " + ErrorText(got));
    ULONG low = ~0u, high = 0, channels = 0, bits = 0;
    for (const auto& f : formats) {
      low = std::min<ULONG>(low, f.minimumSampleFrequency);
      high = std::max<ULONG>(high, f.maximumSampleFrequency);
      channels = std::max<ULONG>(channels, f.maximumChannels);
      bits = std::max<ULONG>(bits, f.maximumBitsPerSample);
    }
    line("formats:", std::string(direction ? "capture " : "render ") + std::to_string(count) + " records, " +
                         std::to_string(low) + " to " + std::to_string(high) + " Hz, up to " +
                         std::to_string(channels) + " channels of " + std::to_string(bits) + " bits");
  }
  std::vector<char16_t> text(256, 0);
  const auto string = client.Control(IOCTL_BLK_GET_DEVICE_STRING, nullptr, 0, text.data(), 512);
  line("string:",
       string.ok ? "\"" + Utf8(std::u16string(text.data(), string.bytes / 2)) + "\"" : ErrorText(string));

  ULONG rate = PickRate(listed);
  if (rate == 0) {
    line("duplex:", "not streamed: no rate that every direction's formats offer");
    client.Close();
    report.ok = true;
    return report;
  }
  client.Control(IOCTL_SET_SAMPLE_RATE, &rate, 4);
  for (auto [what, call] :
       {std::pair{"reserve", client.Reserve()}, std::pair{"buffer", client.SetBufferFrames()}})
    if (!call.ok) return fail(std::string(what) + " failed: " + ErrorText(call));
  // A device the driver cannot stream through the channel at the rate says so: an answer, not a fault.
  if (const auto start = client.Start(); !start.ok) {
    line("duplex:", "START refused at " + std::to_string(rate) + " Hz: " + ErrorText(start));
    client.Close();
    report.ok = true;
    return report;
  }
  ULONG margin = 0;
  client.Control(IOCTL_BLK_GET_MARGIN, nullptr, 0, &margin, 4);

  // Every output frame carries its number in slots 0 and 1; it comes back through the loopback. The
  // capture frames the client had received when it wrote a half say when that half was written.
  // Output half h is written when input half h has come in: (h + 1) x 256 capture frames received.
  std::vector<bool> written;
  std::uint64_t capturedFrames = 0;
  client.fillOutput = [&](std::uint64_t half, std::vector<std::uint8_t>* data) {
    if (written.size() <= half) written.resize(half + 1, false);
    written[half] = true;
    for (ULONG f = 0; f < kFrames; ++f) {
      const std::int32_t tag = static_cast<std::int32_t>(((half * kFrames + f) % 0x7FFF + 1) << kTagShift);
      std::memcpy(data->data() + f * kClientFrameBytes, &tag, 4);
      std::memcpy(data->data() + f * kClientFrameBytes + 4, &tag, 4);
    }
  };
  const auto inBefore = device.Stats(CaptureEndpoint(device)).transfers;
  if (!client.BeginStreaming()) return fail("the first requests were refused");
  const double end = MachineSeconds() + seconds;
  while (MachineSeconds() < end) {
    Pause(0.001);
    client.Pump();
  }
  const auto stop = client.Stop();
  client.Pump();
  const auto inTransfers = device.Stats(CaptureEndpoint(device)).transfers - inBefore;
  auto r = client.Report();
  capturedFrames = r.captured.size();
  client.Close();
  line("duplex:", std::to_string(rate) + " Hz" +
                      (rate == kRate ? "" : " (the device has no " + std::to_string(kRate) + " Hz)") + ", " +
                      std::to_string(kFrames) + " frames: " + std::to_string(r.readsDone) + " READs and " +
                      std::to_string(r.writesDone) + " WRITEs done, " + std::to_string(capturedFrames) +
                      " frames read; stop " + ErrorText(stop));
  if (!r.writeErrors.empty())
    return fail("a WRITE failed with error " + std::to_string(r.writeErrors.front()));
  for (DWORD e : r.readErrors)
    if (e != ERROR_OPERATION_ABORTED) return fail("a READ failed with error " + std::to_string(e));
  line("counter:", std::to_string(r.counter) + " ticks, the device sent " + std::to_string(inTransfers) +
                       " IN transfers while the client streamed");
  // Transfers the device had completed before the request was pended may still reach the driver's DPC
  // after it: the two agree to within the transfers in flight.
  if (!r.counterDone) return fail("the stop did not complete the transfer-count request");
  if (r.readsDone > 0 && r.counter == 0)
    return fail("READs completed but the transfer counter did not count");

  if (!has[0] || !has[1]) {
    line("round trip:", "not measured: the device streams one way only");
    report.ok = true;
    return report;
  }
  // Round trip and data: the first tagged frame read, its number, and every later frame one on. In real
  // time a late client or device leaves silence, after which the data may resume further on (a gap, a
  // glitch); a tagged frame that does not follow the one before it, or that goes back, is wrong data.
  std::optional<size_t> first, firstBreak;
  std::uint64_t gaps = 0, gapFrames = 0;
  std::int32_t last = 0;
  std::uint64_t silent = 0;  // frames of silence since the last tagged one
  // Every buffer read is checked, the last ones before the stop included: where the client's data did not
  // reach the device in time (it stopped writing, or fell behind) the driver has silenced what the device
  // played a lap earlier, so the device plays silence there, a gap.
  for (size_t i = 0; i < r.captured.size(); ++i) {
    const std::int32_t tag = r.captured[i] >> kTagShift;
    if (!first) {
      if (tag != 0) first = i, last = tag;
      continue;
    }
    if (tag == 0) {
      if (silent == 0) ++gaps;
      ++silent;
      ++gapFrames;
      continue;
    }
    const bool follows = TagFollows(last, tag, silent, 0x7FFF);
    silent = 0;
    last = tag;
    if (!follows && !firstBreak) firstBreak = i;
  }
  if (!first) {
    // The stage streams only a device that has both directions: nothing back is its data lost.
    line("data:", "no written frame came back within the run");
    return fail("no written frame came back within the run");
  }
  const std::uint64_t number = static_cast<std::uint64_t>((r.captured[*first] >> kTagShift) - 1);
  const std::uint64_t half = number / kFrames;
  if (half >= written.size() || !written[half]) return fail("a frame came back that was never written");
  const std::int64_t roundTrip =
      static_cast<std::int64_t>(*first) - static_cast<std::int64_t>((half + 1) * kFrames + number % kFrames);
  line("round trip:", std::to_string(roundTrip) + " frames from WRITE to READ, margin " +
                          std::to_string(margin) + " frames");
  if (firstBreak) {
    line("data:", std::to_string(*firstBreak - *first) + " frames back after the first, then frame " +
                      std::to_string(*firstBreak) + " read does not follow the one before it");
    return fail("ASIO channel data wrong after " + std::to_string(*firstBreak - *first) + " frames");
  }
  line("data:", gaps == 0 ? "every frame back whole and in order"
                          : "in order, with " + std::to_string(gaps) + " gaps of silence, " +
                                std::to_string(gapFrames) + " frames in all");
  // The round trip is reckoned from when the client's READs completed, not from when its WRITEs reached
  // the ring: a host that fell behind makes it look shorter than it was, which is worth telling, not wrong.
  if (roundTrip < static_cast<std::int64_t>(margin))
    report.glitches.push_back("ASIO channel: round trip measured " + std::to_string(roundTrip) +
                              " frames, under the margin of " + std::to_string(margin));
  const std::uint64_t heard = r.captured.size() - *first;
  if (gaps != 0)
    report.glitches.push_back("ASIO channel: " + std::to_string(gaps) + " gaps of silence, " +
                              std::to_string(gapFrames) + " frames" + ShareText(gapFrames, heard));
  report.ok = true;
  return report;
}

}  // namespace orvane_sim
