// The device list against the shipped bulk driver on the simulated machine: a class 2.0 device is listed
// under its private channel with the rate range of its formats, and the channel keeps its path while a rate
// change renames the wave subdevice.
#include <gtest/gtest.h>

#include <algorithm>

#include "asio/devinfo/dev_info_list.h"
#include "platform/km/device_interface.h"
#include "platform/km/pnp.h"
#include "platform/km/registry_tree.h"
#include "platform/km/verifier_gtest.h"
#include "platform/ks/ksmedia.h"
#include "sim/devices/uac/models.h"
#include "sim/machine/machine.h"

namespace {

// Hardware id handed to InstallBulkDriver; the listed device's instance id is later checked to
// begin with it.
constexpr char16_t kHardwareId[] = u"USB\\VID_3A7D&PID_0201";

// Collects the reference string of each interface DeviceInterfaces returns for KSCATEGORY_AUDIO,
// in its order, so a test can see which rate suffix the wave subdevice is registered under.
std::vector<std::u16string> WaveReferences() {
  std::vector<std::u16string> refs;
  for (const auto& i : platform::km::io::DeviceInterfaces(&KSCATEGORY_AUDIO)) refs.push_back(i.referenceString);
  return refs;
}

// Boots, installs the shipped bulk driver, plugs a class 2.0 stereo model and gives it a
// description, then lists it and checks path, id, description, range and rate. It then moves the
// rate to 96000 and lists again to check that the path does not change.
TEST(BulkDeviceList, ListsTheDeviceUnderOneChannelPathAtEveryRate) {
  sim::machine::Machine machine;
  ASSERT_EQ(machine.Boot(), STATUS_SUCCESS);
  ASSERT_EQ(machine.InstallBulkDriver(sim::machine::DefaultBulkDriverPath(), {kHardwareId}), STATUS_SUCCESS);
  auto device = sim::uac::models::MakeUac2StereoDevice();
  PDEVICE_OBJECT pdo = machine.Plug(device);
  ASSERT_NE(pdo, nullptr);
  // The description the package's information file gives the device at installation.
  platform::registry::Key key;
  // The key is the enum path joined to the device's instance id, where the list reads DeviceDesc
  // from; the description check further on depends on it.
  platform::registry::Tree().CreateKey(
      nullptr, std::u16string(platform::km::pnp::kEnumPath) + u"\\" + platform::km::io::InstanceIdOf(pdo), &key);
  const char16_t description[] = u"ORVANE USB Audio";
  // sizeof of the array includes the terminating null, so the stored REG_SZ value is terminated.
  platform::registry::Tree().SetValue(key, u"DeviceDesc", REG_SZ, description, sizeof description);
  // The device starts at 44100, so its one wave interface carries the _44100 suffix.
  EXPECT_EQ(WaveReferences(), std::vector<std::u16string>{u"{212EC5C4-3F85-42D1-AD5B-A2F5C8177669}_44100"});

  CDevInfoList list;
  // Accepting the isochronous service as well still lists the device once.
  list.addServiceName(kIsoServiceName);
  list.addServiceName(kBulkServiceName);
  ASSERT_TRUE(list.enumerateDevices());
  ASSERT_EQ(list.devices.size(), 1u);
  CDevInfo* d = list.devices[0].get();
  // A device of the bulk service is listed as CDevInfoVandrel.
  EXPECT_NE(dynamic_cast<CDevInfoVandrel*>(d), nullptr);
  const std::u16string path = d->path;
  // The channel path ends in \asio instead of the wave reference, so it does not carry the rate;
  // the next check confirms that the reference text is gone from it.
  EXPECT_TRUE(path.size() > 5 && path.substr(path.size() - 5) == u"\\asio") << platform::win32::Narrow(path);
  EXPECT_EQ(path.find(u"212EC5C4"), std::u16string::npos);
  // rfind(kHardwareId, 0) returning 0 is a prefix test: the instance id starts with the hardware
  // id.
  EXPECT_EQ(std::u16string(d->instanceId).rfind(kHardwareId, 0), 0u);
  EXPECT_EQ(std::u16string(d->description), description);
  // Only bounds are checked here: a positive low rate, a high rate not below it, and a DSD flag of
  // 0 or 1.
  EXPECT_GT(d->lowestRate, 0u);
  EXPECT_GE(d->highestRate, d->lowestRate);
  EXPECT_LE(d->dsdSupported, 1u);
  EXPECT_EQ(d->getSampleRate(), 44100u);

  // The rate change re-registers the wave interface under _96000, which the following check sees.
  ASSERT_TRUE(d->setSampleRate(96000));
  EXPECT_EQ(WaveReferences(), std::vector<std::u16string>{u"{212EC5C4-3F85-42D1-AD5B-A2F5C8177669}_96000"});
  ASSERT_TRUE(list.enumerateDevices());
  ASSERT_EQ(list.devices.size(), 1u);
  // Listing again after the rename gives the same path, because the path is cut where the wave
  // reference begins.
  EXPECT_EQ(std::u16string(list.devices[0]->path), path);
  EXPECT_EQ(list.devices[0]->getSampleRate(), 96000u);

  // The listed devices are dropped before the device is unplugged and the machine shut down.
  list.devices.clear();
  machine.Unplug(device);
  EXPECT_EQ(machine.Shutdown(), STATUS_SUCCESS);
  // Any verifier stop raised during the run fails the test.
  EXPECT_EQ(machine.VerifierStops(), 0u);
}

// A device with one direction is listed with the rates of that direction's formats.
struct OneWayCase {
  // Used as the test-name suffix by the instantiation's name generator.
  const char* name;
  const char16_t* hardwareId;
  // Builds the model for a USB speed; the test always asks for High.
  std::shared_ptr<sim::uac::UacDevice> (*make)(sim::uac::UsbSpeed);
  std::uint32_t lowest;
  std::uint32_t highest;
};

class OneWayDeviceList : public ::testing::TestWithParam<OneWayCase> {};

// Only the bulk service is accepted, so the single listed entry is the one-direction model, and
// its rate range must match the expected bounds exactly.
TEST_P(OneWayDeviceList, ListsTheDeviceWithItsOneDirectionsRates) {
  const OneWayCase& c = GetParam();
  sim::machine::Machine machine;
  ASSERT_EQ(machine.Boot(), STATUS_SUCCESS);
  ASSERT_EQ(machine.InstallBulkDriver(sim::machine::DefaultBulkDriverPath(), {c.hardwareId}), STATUS_SUCCESS);
  auto device = c.make(sim::uac::UsbSpeed::High);
  ASSERT_NE(machine.Plug(device), nullptr);
  CDevInfoList list;
  list.addServiceName(kBulkServiceName);
  ASSERT_TRUE(list.enumerateDevices());
  ASSERT_EQ(list.devices.size(), 1u);
  EXPECT_EQ(list.devices[0]->lowestRate, c.lowest);
  EXPECT_EQ(list.devices[0]->highestRate, c.highest);
  list.devices.clear();
  machine.Unplug(device);
  EXPECT_EQ(machine.Shutdown(), STATUS_SUCCESS);
}

// The two models differ only in their top rate (96000 for capture, 192000 for render), so each
// listed range shows that only the present direction's formats count.
INSTANTIATE_TEST_SUITE_P(
    Devices, OneWayDeviceList,
    ::testing::Values(OneWayCase{"capture_only", u"USB\\VID_3A7D&PID_0204", &sim::uac::models::MakeUac2CaptureOnlyDevice,
                                 44100, 96000},
                      OneWayCase{"render_only", u"USB\\VID_3A7D&PID_0203", &sim::uac::models::MakeUac2RenderOnlyDevice,
                                 44100, 192000}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
