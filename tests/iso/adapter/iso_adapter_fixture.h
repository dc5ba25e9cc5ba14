// Common ground of the isochronous adapter's tests: the driver installed as a service with its white-box
// entry point for the ids the package installs it for, the machine's stand-in wave miniport provided, a
// standard-class model plugged with chosen device-key values, and on the way out a driver that unloaded
// and left nothing behind.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drivers/iso/adapter.h"
#include "platform/km/verifier_gtest.h"
#include "platform/usb/host_controller.h"
#include "sim/devices/streaming/iso_stream.h"
#include "sim/devices/uac/uac_builder.h"
#include "sim/devices/uac/uac_device.h"

using namespace drivers::iso;

namespace iso_adapter_test {

using platform::usb::SetupPacket;
using platform::usb::UsbSpeed;
using sim::devices::SimUsbDevice;
using sim::uac::UacFunctionBuilder;
using sim::uac::UacVersion;

inline constexpr UCHAR kClockA = 0x10;
inline constexpr UCHAR kClockB = 0x11;
inline constexpr UCHAR kFeatureUnit = 2;
inline constexpr UCHAR kRenderEndpoint = 0x01;
inline constexpr UCHAR kCaptureEndpoint = 0x81;
inline constexpr UCHAR kFeedbackEndpoint = 0x83;

struct ModelOptions {
  UacVersion version = UacVersion::k20;
  UsbSpeed speed = UsbSpeed::High;
  bool render = true;
  bool capture = true;
  bool separateCaptureClock = false;  // class 2.0: capture on a second clock source
  bool renderFeedback = true;         // the render setting has an explicit feedback endpoint
  bool featureUnit = true;            // volume and mute on the render path
  bool dsd = false;                   // takes the maker's interface mode 1 (native DSD); 32-bit subslots
  std::uint8_t channels = 2;          // of each streaming interface (class 2.0)
  // 22050 is a rate the device takes that has no wave subdevice name.
  std::vector<ULONG> rates = {22050, 44100, 48000, 96000};
  // Streamed: the maker's per-packet-header device instead (vendor class, stereo 24 bits at 44.1 and
  // 48 kHz, capture on a clock of its own), every render packet carrying its header; the fields above do
  // not apply.
  bool packetHeaders = false;
};

std::shared_ptr<sim::uac::UacDevice> MakeModel(const ModelOptions& options);
// The model answering isochronous packets as a streaming device does (loopback capture by default): what
// a test that starts a direction plugs, since a start waits for the engine's first data.
std::shared_ptr<platform::usb::UsbDeviceModel> Streamed(std::shared_ptr<SimUsbDevice> model,
                                                        sim::streaming::StreamOptions options = {});
std::u16string WaveName(ULONG rate);
SetupPacket ClockSet(UCHAR clock);

// Runs `call` on a thread of its own and moves the manual clock a millisecond whenever it waits.
void RunStepping(const std::function<void()>& call);

class IsoAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Values the device key holds when the next device arrives.
  void SetDeviceDword(const std::u16string& name, ULONG value);
  void SetDeviceValue(const std::u16string& name, ULONG type, std::vector<UCHAR> data);
  // "param1" .. "param4" under the performance key (nullopt: no key).
  void SetTuning(std::optional<std::vector<std::pair<std::u16string, ULONG>>> values);
  // "xfermode" under the transfer-mode key.
  void SetStoredTransferMode(ULONG mode);

  NTSTATUS Start(std::shared_ptr<platform::usb::UsbDeviceModel> device);
  void Stop();
  PDEVICE_OBJECT Fdo() const;
  CUSBAudioAdapter* Adapter();
  std::optional<ULONG> DeviceDword(const std::u16string& name);
  std::vector<std::u16string> Subdevices();
  std::vector<SetupPacket> Wire();
  // The rates sent with SET CUR of a clock's sampling frequency, in order.
  std::vector<ULONG> ClockRatesSent(UCHAR clock);
  void ClearWire();

  // On the manual clock: everything due at this instant has run (every thread the kernel knows waits, no
  // DPC or work item is pending), so the clock may move.
  void Settle();
  // Moves the manual clock `ms` milliseconds, settling after each.
  void Advance(ULONG ms);
  // Runs `call` on a thread of its own and moves the manual clock a millisecond whenever it waits.
  void RunStepping(const std::function<void()>& call);

  std::unique_ptr<platform::usb::HostController> bus_;
  std::shared_ptr<platform::usb::UsbDeviceModel> device_;
  PDEVICE_OBJECT pdo_ = nullptr;
  std::u16string instancePath_;
  struct Pending {
    std::u16string name;
    ULONG type;
    std::vector<UCHAR> data;
  };
  std::vector<Pending> pending_;
};

}  // namespace iso_adapter_test
