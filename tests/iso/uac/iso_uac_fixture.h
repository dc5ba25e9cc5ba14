// A device model on the simulated bus with the isochronous driver's CUSBAudioCL on its PDO, a fresh
// registry per test, and no driver pool block left behind when a test ends.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "drivers/iso/usb_audio_device.h"
#include "platform/usb/host_controller.h"
#include "sim/devices/uac/models.h"
#include "sim/devices/uac/uac_builder.h"

using namespace drivers::iso;

namespace iso_test {

using platform::usb::SetupPacket;
using platform::usb::UsbSpeed;
using sim::devices::Bytes;
using sim::uac::AltSpec;
using sim::uac::UacFunctionBuilder;
using sim::uac::UacVersion;

// A standard-class device (interface class 1) from `function`.
std::shared_ptr<sim::devices::SimUsbDevice> StandardDevice(UacFunctionBuilder function, UsbSpeed speed);
// The same with the configuration edited first: bInterval of the endpoint at `address`.
std::shared_ptr<sim::devices::SimUsbDevice> WithEndpointInterval(UacFunctionBuilder function, UsbSpeed speed,
                                                                 UCHAR address, UCHAR bInterval);

class IsoUacTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Plugs the device, then Init and Start must succeed; the wire is cleared afterwards.
  CUSBAudioCL& Ready(std::shared_ptr<sim::devices::SimUsbDevice> device);
  std::vector<SetupPacket> Wire();

  CUSBAudioCL& Audio() { return *audio_; }

  std::unique_ptr<platform::usb::HostController> bus_;
  std::shared_ptr<sim::devices::SimUsbDevice> device_;
  std::unique_ptr<CUSBAudioCL> audio_;
};

}  // namespace iso_test
