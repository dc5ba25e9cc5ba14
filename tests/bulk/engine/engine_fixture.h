// Common ground of the engine's tests: the driver installed with its white-box entry point, a USB Audio
// Class model wrapped in the bulk streaming device model plugged under the host controller, the PnP
// manager starting the driver on it, the recording WaveRT stand-in bound to the adapter, and helpers that
// open and start directions as a Windows stream does.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "drivers/bulk/adapter.h"
#include "include/margin_formula.h"
#include "platform/usb/host_controller.h"
#include "sim/devices/streaming/bulk_stream.h"
#include "sim/devices/uac/models.h"
#include "sim/machine/recording_miniport.h"
#include "tests/bulk/driver/installed_driver.h"

using namespace drivers::bulk;

namespace engine_test {

using platform::usb::UsbSpeed;
using sim::machine::RecordingMiniport;
using sim::streaming::BulkStreamDevice;
using sim::streaming::CaptureSource;
using sim::streaming::StreamOptions;
using sim::uac::UacDevice;
namespace models = sim::uac::models;

inline constexpr UCHAR kRender = kDirectionRender;
inline constexpr UCHAR kCapture = kDirectionCapture;

// A Windows stream format: PCM channels, bits (the container), rate.
struct StreamFormat {
  ULONG channels;
  ULONG bits;
  ULONG rate;
  ULONG BytesPerSample() const { return bits / 8; }
  ULONG BlockAlign() const { return channels * bits / 8; }
};

class EngineTest : public blk_test::InstalledDriverTest {
 protected:
  void TearDown() override;

  // Plugs `model` behind the streaming device model; the PnP manager starts the driver on it. The recording
  // miniport becomes the adapter's wave miniport (unless bindRecordingMiniport_ is false). `initialRate` and
  // deviceValues_ go to the device key first.
  NTSTATUS Start(std::shared_ptr<UacDevice> model, StreamOptions options = {}, ULONG initialRate = 0);
  // Windows render data placed 40 ms ahead of the play position, ASIO client data placed kWideAsioMarginMs
  // ahead of the capture the client received (the service's margin tables), and a device that holds 20 ms
  // of render and a second of capture audio: margins no scheduling hiccup of a loaded test machine eats
  // up, so data tests stay about data. Returns the device options to start with.
  StreamOptions UseWideMargins(StreamOptions options = {});
  // An ASIO client's render data must land beyond what the device has already fetched: the device reads
  // 20 ms ahead of its play position, a client's capture position trails the device by up to one capture
  // transfer (8 ms: a READ completes only with a transfer), and a manual-clock test moves in 1 ms steps
  // with the device's pass before the render DPC. The buffer-sized default margin covers none of that.
  static constexpr ULONG kWideAsioMarginMs = 20 + 8 + 2;
  // The margin table UseWideMargins stores for every bus speed: kWideAsioMarginMs at the highest rate of
  // each rate class, whatever the buffer size.
  static MarginFormulaTable WideAsioMarginTable();
  // A device-key value the next Start finds.
  void SetDeviceDword(const std::u16string& name, ULONG value) { deviceValues_.emplace_back(name, value); }
  // Pulls the device (surprise removal, removal, driver unload).
  void Unplug();

  CUSBAudioAdapter& Adapter() { return *adapter_; }
  BulkStreamDevice& Device() { return *device_; }
  RecordingMiniport& Miniport() { return *miniport_; }
  StreamEngine& Engine() { return adapter_->engine; }
  // The engine's shared state as its own threads see it: the in-flight count under its spin lock, a
  // statistic by an interlocked read.
  LONG InFlight(UCHAR direction);
  static LONG64 Read(const LONG64 volatile& statistic);
  platform::usb::HostController& Bus() { return *bus_; }

  // Opens both directions in `format` as a Windows stream would, starts the engine and puts both Windows
  // streams in RUN (the recording miniport's buffers hold `bufferFrames` frames).
  void StartWindowsStreams(const StreamFormat& format, ULONG bufferFrames = 4800);
  // Leaves RUN, stops the engine and closes both directions.
  void StopWindowsStreams();

  // On the manual clock: lets every thread, DPC and the device catch up with the current time, until
  // everything waits for time to move.
  void Settle();
  // Moves the manual clock by `ticks` and settles.
  void Step(LONGLONG ticks);
  // Runs `call` on another thread (it may wait for time to pass) and steps the manual clock until it ends.
  void RunWhileStepping(const std::function<void()>& call, LONGLONG step = 2'500);
  // StartStream on the manual clock, which then runs in real time again: the start's clock wait counts the
  // machine time it waited, not how long a loaded machine kept the starting thread from running.
  NTSTATUS StartStreamOnMachineClock(UCHAR direction);

  // Waits until `done` holds (a guard against a hang: the limit is generous and never the point).
  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60));
  bool ThreadsGone() const { return adapter_->captureThread == nullptr && adapter_->renderThread == nullptr; }
  // Both loops have stopped submitting on their own (the device may not stream): neither may submit,
  // nothing is in flight and both threads wait.
  bool LoopsIdle() const;

  std::shared_ptr<BulkStreamDevice> device_;
  PDEVICE_OBJECT pdo_ = nullptr;
  CUSBAudioAdapter* adapter_ = nullptr;
  std::unique_ptr<RecordingMiniport> miniport_;
  // False: the driver's own wave miniport stays the adapter's, and Miniport() has nothing to give.
  bool bindRecordingMiniport_ = true;
  std::u16string instanceId_ = u"ENGINE-TEST";
  std::vector<std::pair<std::u16string, ULONG>> deviceValues_;
};

}  // namespace engine_test
