// A machine with the channel test driver installed under the kernel drivers' service names, and devices of
// it plugged with their scripts and descriptions.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/km/device_interface.h"
#include "platform/km/pnp.h"
#include "platform/km/registry_tree.h"
#include "platform/win32/windows.h"
#include "tests/asio/devinfo/channel_device_driver.h"
#include "tests/platform/io/fake_bus.h"

namespace testing_devinfo {

inline constexpr char16_t kIsoId[] = u"USB\\VID_2E8A&PID_0101&MI_00";
inline constexpr char16_t kBulkId[] = u"USB\\VID_2E8A&PID_0202&MI_00";
inline constexpr char16_t kOtherId[] = u"USB\\VID_2E8A&PID_0303&MI_00";

class DevinfoMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::registry::ResetTree();
    platform::km::pnp::Reset();
    platform::win32::CreateBaseKeys();
    ClearScripts();
  }
  void TearDown() override {
    while (!plugged_.empty()) Unplug(plugged_.back());
    platform::km::io::FlushWorkItems();
    platform::km::pnp::Reset();
    platform::registry::ResetTree();
  }

  static void Install(const char16_t* service, const char16_t* hardwareId) {
    ASSERT_EQ(platform::km::pnp::InstallService(
                  service, {"", DriverEntry, reinterpret_cast<const void*>(&DriverEntry)}, {hardwareId}),
              STATUS_SUCCESS);
  }
  // Plugs a device of `hardwareId` with its script and description; returns its instance id.
  std::u16string Plug(const char16_t* hardwareId, const std::u16string& serial, DeviceScript script,
                      const std::u16string& description = u"Test Audio Device") {
    const std::u16string id = std::u16string(hardwareId) + u"\\" + serial;
    SetScript(id, std::move(script));
    PDEVICE_OBJECT pdo = bus_.NewPdo();
    EXPECT_EQ(platform::km::pnp::DeviceArrived(pdo, {hardwareId}, id), STATUS_SUCCESS);
    plugged_.push_back(pdo);
    // What the installation writes from the driver package's information file.
    platform::registry::Key key;
    platform::registry::Tree().CreateKey(nullptr, std::u16string(platform::km::pnp::kEnumPath) + u"\\" + id, &key);
    const std::vector<UCHAR> text = Sz(description);
    platform::registry::Tree().SetValue(key, u"DeviceDesc", REG_SZ, text.data(), text.size());
    return id;
  }
  void Unplug(PDEVICE_OBJECT pdo) {
    std::erase(plugged_, pdo);
    bus_.Unplug(pdo);
    platform::km::pnp::DeviceSurpriseRemoved(pdo);
    platform::km::pnp::DeviceRemoved(pdo);
  }
  PDEVICE_OBJECT LastPlugged() const { return plugged_.back(); }

  static std::vector<UCHAR> Sz(const std::u16string& text) {
    std::vector<UCHAR> bytes;
    for (char16_t c : text) {
      bytes.push_back(static_cast<UCHAR>(c & 0xFF));
      bytes.push_back(static_cast<UCHAR>(c >> 8));
    }
    bytes.insert(bytes.end(), {0, 0});
    return bytes;
  }
  // The channel path a device's interfaces lead to: "\\?\" + the link up to the class GUID, upper-cased.
  static std::u16string ExpectedChannel(const std::u16string& instanceId) {
    std::u16string path = u"\\\\?\\";
    for (char16_t c : instanceId) path.push_back(c == u'\\' ? u'#' : platform::win32::FoldUpper(c));
    return path + u"#{6994AD04-93EF-11D0-A3CC-00A0C9223196}\\asio";
  }

 private:
  testing_bus::FakeBus bus_;
  std::vector<PDEVICE_OBJECT> plugged_;
};

}  // namespace testing_devinfo
