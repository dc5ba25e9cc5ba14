#include "tools/orvane-sim/stream_report.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "drivers/bulk/adapter_interfaces.h"
#include "drivers/bulk/driver.h"
#include "platform/km/pnp.h"
#include "platform/km/registry_tree.h"
#include "platform/usb/host_controller.h"
#include "sim/devices/uac/models.h"
#include "sim/machine/stream_probe.h"
#include "tools/orvane-sim/report.h"

namespace orvane_sim {

namespace {

constexpr UCHAR kRender = 0;
constexpr UCHAR kCapture = 1;
// What the audio engine opens in shared mode: stereo, 16 bits.
constexpr ULONG kChannels = 2;
constexpr ULONG kBits = 16;

std::string Hex(NTSTATUS status) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
  return text;
}

std::string Ppm(double ppm) {
  char text[32];
  std::snprintf(text, sizeof text, "%+.1f ppm", ppm);
  return text;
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

}  // namespace

void PrepareStreamingDevice(platform::usb::UsbDeviceModel& device) {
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
}

StreamReport RunStreaming(PDEVICE_OBJECT pdo, sim::streaming::BulkStreamDevice& device) {
  StreamReport report;
  auto line = [&](const char* label, const std::string& text) { report.lines.emplace_back(label, text); };
  IUSBAudioAdapter* adapter = AdapterOf(pdo);
  if (adapter == nullptr) {
    line("stream:", "no adapter to stream through");
    return report;
  }
  ULONG rate = 0;
  adapter->GetSampleRate(&rate);
  NTSTATUS status = STATUS_SUCCESS;
  for (UCHAR direction : {kRender, kCapture})
    if (NT_SUCCESS(status)) status = adapter->OpenStream(direction, 1, kChannels, kBits, rate);
  sim::machine::StreamProbe windows(adapter);
  if (NT_SUCCESS(status)) status = adapter->StartStream(kRender);
  if (!NT_SUCCESS(status)) {
    line("stream:", "not started at " + std::to_string(rate) + " Hz (" + Hex(status) + ")");
    windows.Detach();
    adapter->Release();
    return report;
  }
  windows.Run(kChannels, kBits / 8, rate, rate / 10);
  adapter->ApplyWdmMargin(kRender);
  adapter->ApplyWdmMargin(kCapture);
  line("stream:", std::to_string(rate) + " Hz, " + std::to_string(kChannels) + " ch " +
                      std::to_string(kBits) + "-bit both ways for " +
                      std::to_string(static_cast<int>(kStreamSeconds)) +
                      " s, the device looping render back to capture, its clock " + Ppm(device.Ppm()) +
                      ", Windows data " + std::to_string(kWindowsMarginMs) + " ms ahead");
  std::this_thread::sleep_for(std::chrono::duration<double>(kStreamSeconds));
  adapter->ClearWdmRunning(kRender);
  adapter->ClearWdmRunning(kCapture);
  adapter->StopStream(kRender);
  adapter->CloseStream(kRender);
  adapter->CloseStream(kCapture);
  windows.Detach();
  adapter->Release();

  const auto render = device.Stats(sim::uac::models::kRenderEndpoint);
  const auto capture = device.Stats(sim::uac::models::kCaptureEndpoint);
  line("transfers:", "render " + std::to_string(render.transfers) + " (" + std::to_string(render.bytes) +
                         " bytes), capture " + std::to_string(capture.transfers) + " (" +
                         std::to_string(capture.bytes) + " bytes)");
  long long renderResets = -1, captureResets = -1, learned = 0;
  for (const std::string& text : TraceLinesStartingWith("engine render: "))
    std::sscanf(text.c_str(),
                "engine render: %*d transfers, %*d bytes, %*d failed, %lld pipe resets, learned rate %lld Hz",
                &renderResets, &learned);
  for (const std::string& text : TraceLinesStartingWith("engine capture: "))
    std::sscanf(text.c_str(), "engine capture: %*d transfers, %*d bytes, %*d failed, %lld pipe resets",
                &captureResets);
  line("resets:", "render pipe " + std::to_string(renderResets) + ", capture pipe " +
                      std::to_string(captureResets) + "; device stalls " +
                      std::to_string(render.stalls + capture.stalls) +
                      ", captured frames the host fetched too late " + std::to_string(capture.lostFrames));
  const double learnedPpm = rate != 0 ? (static_cast<double>(learned) / rate - 1.0) * 1e6 : 0.0;
  line("clock:", "learned " + std::to_string(learned) + " Hz (" + Ppm(learnedPpm) +
                     ", in whole hertz) from " + std::to_string(render.transfers) +
                     " render transfers; the device runs " + Ppm(device.Ppm()));

  const sim::streaming::PacingStats pacing = device.Pacing();
  if (pacing.stalls != 0 || pacing.captureOverflows != 0)
    line("device:", "the device model fell behind real time by " + std::to_string(pacing.totalStall / 10'000) +
                        " ms (" + std::to_string(pacing.stalls) + " pacing stalls, the longest " +
                        std::to_string(pacing.longestStall / 10'000) + " ms); its capture FIFO overflowed " +
                        std::to_string(pacing.captureOverflows) + " times, " +
                        std::to_string(pacing.overflowsAfterStall) + " of them right after such a stall");

  const sim::streaming::TagCheckReport check = windows.CheckCaptured();
  const bool intact = check.Intact() && check.gapCount == 0;
  line("data:", check.Text());
  report.ok = intact && renderResets == 0 && captureResets == 0;
  return report;
}

}  // namespace orvane_sim
