// Common ground of the tests that let the PnP manager start the driver: the driver installed as a service
// with its white-box entry point, a host controller to plug devices under, the machine's wave miniport
// class provided, and on the way out a driver that unloaded and left nothing behind.
#pragma once

#include <memory>
#include <string>

#include "drivers/bulk/adapter.h"
#include "platform/usb/host_controller.h"
#include "sim/devices/sim_usb_device.h"
#include "tests/bulk/driver/driver_fixture.h"

using namespace drivers::bulk;

namespace blk_test {

// "USB\VID_xxxx&PID_xxxx\<instance>": where the PnP manager enumerates `device` plugged as `instance`.
std::u16string InstancePath(const sim::devices::SimUsbDevice& device, const std::u16string& instance);
// The device key ("Device Parameters") of the device at `instancePath`.
std::u16string DeviceKeyPath(const std::u16string& instancePath);

// The adapter the driver made for the device on `pdo`; STATUS_NO_SUCH_DEVICE while it has none.
NTSTATUS QueryAdapter(PDEVICE_OBJECT pdo, CUSBAudioAdapter** adapter);

class InstalledDriverTest : public DriverTest {
 protected:
  void SetUp() override;
  // Call with every device unplugged.
  void TearDown() override;

  std::unique_ptr<platform::usb::HostController> bus_;
};

}  // namespace blk_test
