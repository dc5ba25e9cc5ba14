// The main job's streaming run through Windows audio: the audio engine's client opens the device's wave
// filter, negotiates a format and opens a pin for every direction the filter streams, plays tagged frames
// on the render pin and records the capture pin for a set time. The report tells the negotiated format
// and buffer, what crossed the bus each way, how often a pipe was reset, the device rate the driver
// learned, whether the data arrived whole and in order (a device with both directions loops render back
// to capture, a render-only device keeps what it played, a capture-only one sends tagged frames), which
// gaps were glitches and why, and the render-to-capture delay measured from the positions against what the
// driver accounts for.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/km/io.h"
#include "sim/devices/streaming/bulk_stream.h"
#include "sim/hosts/audio_engine.h"

namespace orvane_sim {

// The device clock's offset from the host's in the main job, as a real crystal might be off.
inline constexpr double kDevicePpm = 100.0;
inline constexpr double kDefaultStreamSeconds = 3.0;
// The Windows-audio margin the main job's device gets in its device key: the simulated machine's threads
// share the host with everything else, so its DPCs can come milliseconds late, which the default 4 ms
// does not cover; the tests use the same margin.
inline constexpr ULONG kWindowsMarginMs = 40;
// The channels Windows audio asks a capture-only device for: as many as its pin has.
inline constexpr ULONG kAllChannels = 64;

struct StreamReport {
  bool ok = false;
  std::string failure;                // why not, when !ok
  std::vector<std::string> glitches;  // gaps with their causes; they do not fail the run
  std::vector<std::pair<std::string, std::string>> lines;  // label, text
};

// A Windows-audio pin as the report names it: "pin 0: 44100 Hz 2 ch 16-bit PCM (extensible)", and its
// buffer as the driver answered: "8820 bytes (4410 frames, 100.0 ms), 2 notifications".
std::string NegotiatedText(const sim::hosts::EngineStream& stream);
std::string BufferText(sim::hosts::EngineStream& stream);

// Before the device is plugged, what the installation puts in its device key: the main job's
// Windows-audio margin and, unless 0, the rate the driver starts the device at.
// Returns the rate the device key held before (the driver stores every rate it is set to there, so an
// earlier run's last rate is where the device starts); 0 when it held none.
ULONG PrepareStreamingDevice(platform::usb::UsbDeviceModel& device, ULONG initialRate);
// `installedRate`: the rate the device key names (or the driver's default), for the report when no pin
// opens. `wavDirectory` (unless empty) receives played.wav and recorded.wav. `whilePlaying` (unless empty)
// runs once while Windows audio plays.
StreamReport RunStreaming(PDEVICE_OBJECT pdo, sim::streaming::BulkStreamDevice& device, double seconds,
                          ULONG installedRate, const std::string& wavDirectory = {},
                          const std::function<void()>& whilePlaying = {});

}  // namespace orvane_sim
