// Common ground of the isochronous driver's device-layer tests: a standard-class model on the simulated
// bus, the driver's CUSBAudioCL on its PDO (the real USB layer below it), and readers for the wire.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "drivers/iso/usb_audio_device.h"
#include "platform/km/verifier_gtest.h"
#include "platform/usb/host_controller.h"
#include "sim/devices/uac/uac_builder.h"
#include "sim/devices/uac/uac_device.h"

using namespace drivers::iso;

namespace iso_test {

using platform::usb::CompletionMode;
using platform::usb::HostController;
using platform::usb::SetupPacket;
using platform::usb::UsbSpeed;
using sim::devices::Bytes;
using sim::devices::ControlFault;
using sim::devices::RequestMatch;
using sim::devices::SimUsbDevice;
using sim::uac::UacFunctionBuilder;
using sim::uac::UacVersion;

inline constexpr UCHAR kClockA = 0x10;
inline constexpr UCHAR kClockB = 0x11;
inline constexpr UCHAR kRenderIt = 1;
inline constexpr UCHAR kRenderOt = 3;
inline constexpr UCHAR kCaptureIt = 4;
inline constexpr UCHAR kCaptureOt = 6;
inline constexpr UCHAR kRenderEndpoint = 0x01;
inline constexpr UCHAR kCaptureEndpoint = 0x81;
inline constexpr UCHAR kFeedbackEndpoint = 0x83;

struct ModelOptions {
  UacVersion version = UacVersion::k20;
  UsbSpeed speed = UsbSpeed::High;
  bool capture = true;
  bool separateCaptureClock = false;  // class 2.0: capture terminals on a second clock source
  bool feedback = true;               // render alternate setting with an explicit feedback endpoint
  UCHAR captureInterface = 2;
};

// A standard-class (interface class 1) duplex or render-only function with isochronous endpoints.
UacFunctionBuilder ModelFunction(const ModelOptions& options);
std::shared_ptr<SimUsbDevice> MakeModel(const ModelOptions& options);
std::shared_ptr<SimUsbDevice> MakeModel(const UacFunctionBuilder& function, UsbSpeed speed);
// A device serving `configuration` as given (class requests stall unless a fault answers them).
std::shared_ptr<SimUsbDevice> RawDevice(Bytes configuration, UsbSpeed speed);

SetupPacket ClassGet(UCHAR request, UCHAR selector, UCHAR entity, USHORT length);
SetupPacket ClassSet(UCHAR request, UCHAR selector, UCHAR entity, USHORT length);
Bytes Le32(ULONG value);

// The device object with its protected selection reachable, for white-box tests.
class TestAudio : public CUSBAudioCL {
 public:
  using CUSBAudioCL::SelectInterfaceAlternate;
};

class IsoDeviceTest : public ::testing::Test {
 protected:
  void TearDown() override;
  template <class T = TestAudio>
  T& Plug(std::shared_ptr<SimUsbDevice> device, CompletionMode mode = CompletionMode::Dpc) {
    PlugBus(std::move(device), mode);
    auto owned = std::make_unique<T>();
    T& audio = *owned;
    audio_ = std::move(owned);
    return audio;
  }
  void PlugBus(std::shared_ptr<SimUsbDevice> device, CompletionMode mode);
  NTSTATUS Init();
  void Ready();  // Init and Start, both required to succeed; the wire is cleared afterwards
  std::vector<SetupPacket> Wire();
  void ClearWire();
  SimUsbDevice& Device() { return *device_; }
  TestAudio& Audio() { return *audio_; }

  std::unique_ptr<HostController> bus_;
  std::shared_ptr<SimUsbDevice> device_;
  std::unique_ptr<TestAudio> audio_;
};

}  // namespace iso_test
