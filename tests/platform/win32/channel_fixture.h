// A machine with the channel test driver installed and one device of it present.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/km/device_interface.h"
#include "platform/km/pnp.h"
#include "platform/km/registry_tree.h"
#include "platform/km/wdm.h"
#include "tests/platform/io/fake_bus.h"
#include "tests/platform/win32/channel_test_driver.h"

namespace testing_channel {

class ChannelMachine : public ::testing::Test {
 protected:
  // The driver's queue, event log and cleanup policy live in process-wide state, so each test
  // resets them along with the registry and PnP state before installing the service. Plugging
  // "SER1" then loads the driver for that device.
  void SetUp() override {
    platform::registry::ResetTree();
    platform::km::pnp::Reset();
    ClearEvents();
    KeepRequestsAtCleanup(false);
    ASSERT_EQ(
        platform::km::pnp::InstallService(
            kServiceName, {"", DriverEntry, reinterpret_cast<const void*>(&DriverEntry)}, {kHardwareId}),
        STATUS_SUCCESS);
    pdo = Plug(u"SER1");
  }
  void TearDown() override {
    for (PDEVICE_OBJECT p : plugged) Unplug(p);
    platform::km::io::FlushWorkItems();
    platform::km::pnp::Reset();
    platform::registry::ResetTree();
  }

  // The instance id is the hardware id, a backslash and the serial: for "SER1",
  // "USB\VID_0ACE&PID_0001\SER1".
  PDEVICE_OBJECT Plug(const std::u16string& serial) {
    PDEVICE_OBJECT p = bus.NewPdo();
    std::u16string id = std::u16string(kHardwareId) + u"\\" + serial;
    EXPECT_EQ(platform::km::pnp::DeviceArrived(p, {kHardwareId}, id), STATUS_SUCCESS);
    plugged.push_back(p);
    return p;
  }
  // The device is dropped from the bus first, then given surprise removal followed by removal.
  void Unplug(PDEVICE_OBJECT p) {
    std::erase(plugged, p);
    bus.Unplug(p);
    platform::km::pnp::DeviceSurpriseRemoved(p);
    platform::km::pnp::DeviceRemoved(p);
  }

  // "\\?\usb#...#{class}" of `device`'s wave interface, as the channel's users cut it, plus `name`.
  std::u16string ChannelPath(PDEVICE_OBJECT device, const std::u16string& name = u"\\asio") const {
    for (const auto& i : platform::km::io::DeviceInterfaces(&kTestInterfaceClass)) {
      if (i.pdo != device || i.referenceString != kWaveReference) continue;
      // Drops the link's first four characters and the trailing "\" plus reference string, keeping
      // only the middle. That middle gets a "\\?\" prefix and `name` appended; a device without a
      // wave interface gives an empty path.
      std::u16string link =
          i.symbolicLink.substr(4, i.symbolicLink.size() - 4 - i.referenceString.size() - 1);
      return u"\\\\?\\" + link + name;
    }
    return {};
  }

  testing_bus::FakeBus bus;
  PDEVICE_OBJECT pdo = nullptr;
  std::vector<PDEVICE_OBJECT> plugged;
};

}  // namespace testing_channel
