#include "tools/orvane-sim/iso_run.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/km/pnp.h"
#include "platform/usb/host_controller.h"
#include "platform/win32/strings.h"
#include "sim/devices/streaming/iso_stream.h"
#include "sim/devices/uac/iso_models.h"
#include "sim/hosts/audio_engine.h"
#include "tools/orvane-sim/asio_run.h"
#include "tools/orvane-sim/crash_guard.h"
#include "tools/orvane-sim/iso_channel_run.h"
#include "tools/orvane-sim/iso_device_report.h"
#include "tools/orvane-sim/loopback_check.h"
#include "tools/orvane-sim/machine_clock.h"
#include "tools/orvane-sim/names.h"
#include "tools/orvane-sim/stream_report.h"

namespace orvane_sim {

namespace {

// The rate the ASIO host opens the isochronous device at.
constexpr std::uint32_t kAsioStageRate = 48000;

// "render 0x01: 3000 packets (576000 bytes), 0 underruns, 0 overruns" for each data endpoint the device
// streamed on.
std::string PacketsText(sim::streaming::IsoStreamDevice& device) {
  std::string text;
  for (const auto& endpoint : device.Endpoints()) {
    const sim::streaming::EndpointStats stats = device.Stats(endpoint.endpoint);
    char address[8];
    std::snprintf(address, sizeof address, "0x%02X", endpoint.endpoint);
    const bool in = (endpoint.endpoint & 0x80) != 0;
    text += std::string(text.empty() ? "" : "; ") + (in ? "capture " : "render ") + address + ": " +
            std::to_string(stats.packets) + " packets (" + std::to_string(stats.bytes) + " bytes), " +
            (in ? std::to_string(stats.overruns) + " frames missed by the host"
                : std::to_string(stats.underruns) + " underruns, " + std::to_string(stats.overruns) + " overruns");
  }
  return text;
}

// Windows audio on the device: every direction its wave filter streams, for `seconds` in real time, then
// the capture checked against what render played (the device loops render back).
void StreamWindowsAudio(PDEVICE_OBJECT pdo, sim::streaming::IsoStreamDevice& device, double seconds,
                        IsoRunReport& report) {
  auto line = [&](const char* label, const std::string& text) { report.lines.emplace_back(label, text); };
  auto fail = [&](const std::string& why) {
    line("stream:", why);
    if (report.failure.empty()) report.failure = "Windows audio: " + why;
  };
  sim::hosts::AudioEngine engine;
  NTSTATUS status = engine.OpenFilter(pdo);
  if (!NT_SUCCESS(status)) return fail("no wave filter to open (" + StatusText(status) + ")");
  ULONG pins[2] = {};
  const bool has[2] = {NT_SUCCESS(engine.Filter()->FindStreamingPin(KSPIN_DATAFLOW_IN, &pins[0])),
                       NT_SUCCESS(engine.Filter()->FindStreamingPin(KSPIN_DATAFLOW_OUT, &pins[1]))};
  if (!has[0] && !has[1]) return fail("the wave filter has no pin to stream on");
  // Without render to loop back, the device tags its own capture, and Windows records every channel of it.
  sim::hosts::EngineStreamOptions options[2];
  if (!has[0]) {
    device.SetCaptureSource(sim::streaming::CaptureSource::kTagged);
    options[1].channels = kAllChannels;
  }
  // Both ways at one rate: when the two pins would open at different rates, the one of them the other
  // also takes.
  if (has[0] && has[1]) {
    ULONG proposed[2] = {};
    for (bool capture : {false, true}) {
      std::vector<std::uint8_t> format;
      if (NT_SUCCESS(engine.NegotiateFormat(pins[capture], &format)))
        proposed[capture] = sim::hosts::ShapeOf(format).rate;
    }
    // Neither takes the other's: the device set to a rate it offers both ways, as the control panel would.
    std::uint32_t refused = 0;
    const ULONG panelRate = proposed[0] != proposed[1] ? PickIsoChannelRate(true, &refused).sampleRate : 0;
    if (panelRate != 0 && refused != 0) {
      // The driver's rule declines the one rate both ways: a decline, said as such, not a fault.
      line("stream:", "not streamed both ways: the device offers " + std::to_string(panelRate) +
                          " Hz both ways only (of the usual rates), and " + RefusedRateText(panelRate, refused) +
                          "; render alone would open at " + std::to_string(proposed[0]) +
                          " Hz, capture alone at " +
                          (proposed[1] != 0 ? std::to_string(proposed[1]) + " Hz" : std::string("no rate")));
      return;
    }
    for (const ULONG rate : {proposed[0], proposed[1], panelRate}) {
      std::vector<std::uint8_t> format;
      if (proposed[0] == proposed[1] || rate == 0 || !NT_SUCCESS(engine.NegotiateFormat(pins[0], &format, 2, rate)) ||
          !NT_SUCCESS(engine.NegotiateFormat(pins[1], &format, 2, rate)))
        continue;
      options[0].rate = options[1].rate = rate;
      line("rate:", std::to_string(rate) + " Hz both ways: render alone would open at " +
                        std::to_string(proposed[0]) + " Hz, capture alone at " +
                        (proposed[1] != 0 ? std::to_string(proposed[1]) + " Hz" : std::string("no rate")) +
                        (rate == panelRate ? " (the device set to it through its private channel)" : ""));
      break;
    }
  }
  std::string formats;
  std::string buffers;
  for (bool capture : {false, true}) {
    if (!has[capture]) continue;
    status = engine.OpenStream(capture, options[capture]);
    if (!NT_SUCCESS(status)) {
      engine.Close();
      return fail(std::string("no ") + (capture ? "capture" : "render") + " pin opened (" + StatusText(status) + ")");
    }
    const char* direction = capture ? "capture " : "render ";
    formats += std::string(formats.empty() ? "" : "; ") + direction + NegotiatedText(*engine.Stream(capture));
    buffers += std::string(buffers.empty() ? "" : "; ") + direction + BufferText(*engine.Stream(capture));
  }
  line("format:", formats);
  line("buffer:", buffers);
  status = engine.Run();
  if (!NT_SUCCESS(status)) {
    engine.Close();
    return fail("the pins did not reach RUN (" + StatusText(status) + ")");
  }
  const DeviceTally from = IsoDeviceTally(device);
  engine.StartThread();
  Pause(seconds);
  engine.StopThread();
  const DeviceTally to = IsoDeviceTally(device);
  const std::uint64_t passes = engine.Passes();

  // What came back: render looped to capture, or a capture-only device's own tags. Frames the host did
  // not fetch in time make the data jump ahead, and laps the engine's reader took from its clock put the
  // data right after their silence whole laps off: losses, not wrong data.
  std::vector<std::uint8_t> recorded;
  sim::streaming::TagCheckOptions check;
  if (has[1]) {
    const sim::hosts::WaveShape captured = sim::hosts::ShapeOf(engine.Stream(true)->Format());
    recorded = engine.Stream(true)->Capture()->Recorded();
    check.channels = captured.channels;
    check.bytes = captured.bits / 8;
    check.lapFrames = engine.Stream(true)->Pin().Buffer().Frames();
    if (has[0]) {
      const sim::hosts::WaveShape played = sim::hosts::ShapeOf(engine.Stream(false)->Format());
      check.tags = {played.channels, played.bits / 8};
    }
  }
  // What Windows audio itself missed: writes after the driver took the frames, reads after a lap.
  std::string late;
  // A gap's cause: what fell behind at the device, and Windows audio's own passes that came too late.
  std::string cause = HostGapCause(0, 0, from, to);
  const auto because = [&cause](std::uint64_t times, const char* what) {
    if (times != 0) cause += (cause.empty() ? "" : "; ") + ("Windows audio " + std::string(what) + " " +
                                                            std::to_string(times) + " times too late");
  };
  if (const sim::hosts::RenderCursor* cursor = has[0] ? engine.Stream(false)->Render() : nullptr) {
    late += ", wrote " + std::to_string(cursor->LatePasses()) + " times too late";
    because(cursor->LatePasses(), "wrote");
  }
  if (const sim::hosts::CaptureCursor* cursor = has[1] ? engine.Stream(true)->Capture() : nullptr) {
    late += ", read " + std::to_string(cursor->OverrunPasses()) + " times too late (" +
            std::to_string(cursor->LostFrames()) + " frames lost)";
    because(cursor->OverrunPasses(), "read");
  }
  status = engine.Close();
  line("packets:", PacketsText(device) + "; Windows audio made " + std::to_string(passes) + " passes" + late);
  if (!NT_SUCCESS(status)) return fail("closing the pins failed (" + StatusText(status) + ")");
  if (!has[1]) {
    line("data:", "render only: nothing comes back to check");
    return;
  }
  // The engine's streams outlive their pins' close: the capture cursor still tells where it guessed laps.
  const LoopbackCheck data = CheckLoopback(
      recorded, check,
      CaptureEvidence(IsoDeviceTally(device).capture.lostFrames, engine.Stream(true)->Capture(), check.lapFrames));
  line("data:", data.gapCount == 0 && data.glitches.empty() ? "every frame back whole and in order" : data.Text());
  const std::string gapCause = ": " + (cause.empty() ? std::string("no device trouble or late pass seen") : cause);
  for (const std::string& glitch : data.glitches)
    report.glitches.push_back("Windows audio: " + glitch + (IsPauseOrLoss(glitch) ? gapCause : ""));
  if (data.last.fault != sim::streaming::TagFault::kNone) {
    if (report.failure.empty()) report.failure = "Windows audio data wrong: " + data.last.Text();
    return;
  }
  if (data.inOrder == 0) return fail("no tagged frame came back within the run");
  const std::uint64_t heard = data.inOrder + data.gapFrames;
  if (data.gapCount != 0)
    report.glitches.push_back("Windows audio: " + std::to_string(data.gapCount) +
                              (data.gapCount == 1 ? " gap" : " gaps") + " of silence, " +
                              std::to_string(data.gapFrames) + " frames" + ShareText(data.gapFrames, heard) +
                              gapCause);
}

}  // namespace

IsoRunReport RunIsoDevice(sim::machine::Machine& machine, std::shared_ptr<sim::devices::SimUsbDevice> inner,
                          const std::string& name, bool stream, double seconds,
                          const std::function<void(const std::string&, const std::string&)>& print) {
  IsoRunReport report;
  auto line = [&](const char* label, const std::string& text) { report.lines.emplace_back(label, text); };
  size_t printed = 0;
  auto stage = [&](const std::string& next) {
    if (print)
      for (; printed < report.lines.size(); ++printed) print(report.lines[printed].first, report.lines[printed].second);
    if (!next.empty()) EnterStage(next);
  };
  auto failWith = [&](const std::string& why) {
    report.failure += (report.failure.empty() ? "" : "\n") + why;
  };
  sim::streaming::StreamOptions options;
  options.ppm = kDevicePpm;
  auto device = std::make_shared<sim::streaming::IsoStreamDevice>(std::move(inner), options);
  USB_DEVICE_DESCRIPTOR identity{};
  platform::usb::ReadDeviceDescriptor(*device, &identity);
  const std::string ids = DeviceIds(identity);
  // The maker's vendor-class form: a byte count heads each render packet the host paces by its rate
  // pattern.
  if (identity.idVendor == sim::uac::models::kVendorIso &&
      identity.idProduct == sim::uac::models::kProductIsoPacketHeader)
    device->SetPerPacketHeader(true);
  stage("isochronous driver start");
  PDEVICE_OBJECT pdo = machine.Plug(device);
  line("plugged:", name + " (" + ids + "), " + platform::usb::SpeedName(device->Speed()) +
                       " speed, isochronous, its clock " + (kDevicePpm > 0 ? "+" : "") +
                       std::to_string(static_cast<int>(kDevicePpm)) + " ppm");
  platform::km::pnp::DeviceInfo info{};
  const bool found = pdo != nullptr && platform::km::pnp::FindDevice(pdo, &info);
  if (!found || info.service.empty()) {
    // The installation names the device's ids for no service: no driver of the package gets it.
    // Windows matches a driver by the device's ids; a device whose own class is vendor-specific has only
    // that class's compatible ids, whatever its interfaces are, and the package installs for none of them.
    std::string compatible;
    for (const std::u16string& id : platform::usb::HostController::CompatibleIds(*device, identity))
      compatible += (compatible.empty() ? "" : ", ") + platform::win32::Narrow(id);
    const std::string why = "its ids (" + ids + (compatible.empty() ? "" : "; " + compatible) +
                            ") match no installed service";
    line("driver:", "none: " + why);
    if (identity.bDeviceClass == 0xFF)
      report.declined = "Windows gives the device no driver: its device class is vendor-specific (FF), not the "
                        "audio class the isochronous driver installs for";
    else
      failWith("no driver got the device: " + why);
  } else if (info.service != sim::machine::kIsoServiceName) {
    // Without the co-installers Windows' class driver may rightly win the device.
    line("driver:", "the isochronous driver not loaded: " + platform::win32::Narrow(info.service) +
                        " serves the device");
    if (machine.Options().coInstallers) failWith("the isochronous driver did not get the device");
  } else {
    report.served = true;
    line("start:", "status " + StatusText(info.startStatus) +
                       (NT_SUCCESS(info.startStatus) ? " (started)" : " (device not started)"));
    if (!NT_SUCCESS(info.startStatus)) {
      failWith("the device did not start (" + StatusText(info.startStatus) + ")");
    } else if (stream) {
      stage("isochronous Windows audio");
      StreamWindowsAudio(pdo, *device, seconds, report);
      stage("private channel");
      const ChannelReport channel = RunIsoAsioChannel(seconds, RealTime(), [&device] { return IsoDeviceTally(*device); });
      report.lines.insert(report.lines.end(), channel.lines.begin(), channel.lines.end());
      if (!channel.ok) failWith("private channel: " + channel.failure);
      report.glitches.insert(report.glitches.end(), channel.glitches.begin(), channel.glitches.end());
      // An ASIO host through the unified driver, which loads the isochronous one for this device.
      // At the rate the private channel found the device to offer, when it is not the stage's own.
      stage("isochronous ASIO host");
      const AsioStageReport asio =
          RunIsoAsioHostStage(seconds, channel.rate != 0 ? channel.rate : kAsioStageRate,
                              [&device] { return IsoDeviceTally(*device); });
      report.lines.insert(report.lines.end(), asio.lines.begin(), asio.lines.end());
      if (!asio.ok) failWith("ASIO host: " + asio.failure);
      report.glitches.insert(report.glitches.end(), asio.glitches.begin(), asio.glitches.end());
    }
  }
  stage("isochronous unplug");
  machine.Unplug(device);
  line("removed:", name + " unplugged");
  stage({});
  return report;
}

}  // namespace orvane_sim
