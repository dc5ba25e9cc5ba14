// The package installed on the machine beside Windows' own signed class driver: at each device's first
// arrival the device installer ranks the candidates, the package's co-installers demote the rival, and the
// PnP manager loads the driver recorded for the instance. Without the co-installers the rival wins.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "drivers/iso/model_table.h"
#include "platform/km/pnp.h"
#include "platform/km/registry_tree.h"
#include "platform/trace/trace_sink.h"
#include "platform/usb/host_controller.h"
#include "platform/win32/strings.h"
#include "sim/devices/uac/iso_models.h"
#include "sim/devices/uac/models.h"
#include "sim/machine/generic_class_driver.h"
#include "sim/machine/iso_stream_double.h"
#include "sim/machine/machine.h"

using namespace drivers::iso;

namespace {

namespace pnp = platform::km::pnp;
namespace reg = platform::registry;
using sim::machine::Machine;

// The hardware id the bulk driver is installed for, the same one the class 2.0 stereo model
// plugged below must match to get the bulk service.
constexpr char16_t kBulkModelId[] = u"USB\\VID_3A7D&PID_0201";

// Reads a value from the instance's key under the Enum path as UTF-16 text: the byte count is
// halved into characters and trailing NULs are dropped, so a string stored with its terminator
// compares equal. A missing key or value gives an empty string, which fails any non-empty
// expectation.
std::u16string EnumValue(const std::u16string& instanceId, std::u16string_view name) {
  reg::Key key;
  reg::Value value;
  std::u16string path(pnp::kEnumPath);
  path += u"\\";
  path += instanceId;
  if (!NT_SUCCESS(reg::Tree().OpenKey(nullptr, path, &key)) ||
      !NT_SUCCESS(reg::Tree().QueryValue(key, name, &value)))
    return {};
  std::u16string text(reinterpret_cast<const char16_t*>(value.data.data()), value.data.size() / 2);
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  return text;
}

struct Expected {
  std::u16string service;
  std::u16string manufacturer;
  std::u16string description;
};

TEST(DeviceInstallation, EachDeviceGetsItsPackagesDriverOnlyWithTheCoInstallers) {
  // Service, manufacturer and description for each outcome; without the co-installers both devices
  // expect the generic entry.
  const Expected bulk = {u"orvane_audio_blk", u"KESTRELON", u"ORVANE Q-77v (Bulk)"};
  const Expected iso = {u"orvane_audio_iso", u"ORVANE", u"ORVANE Q-77v (Isoch)"};
  const Expected generic = {sim::machine::kGenericServiceName, u"(Generic USB Audio)",
                            sim::machine::kGenericDescription};
  const struct {
    bool coInstallers;
    Expected bulkDevice;
    Expected isoDevice;
  } cases[] = {{true, bulk, iso}, {false, generic, generic}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.coInstallers ? "with the co-installers" : "without the co-installers");
    sim::machine::MachineOptions options;
    // The one option that differs between the two passes.
    options.coInstallers = c.coInstallers;
    Machine machine(options);
    ASSERT_EQ(machine.Boot(), STATUS_SUCCESS);
    // Provided before the isochronous driver is installed and withdrawn at the end of each pass,
    // so the next pass starts without it.
    sim::machine::iso_double::Provide();
    ASSERT_EQ(machine.InstallBulkDriver(sim::machine::DefaultBulkDriverPath(), {kBulkModelId}),
              STATUS_SUCCESS);
    ASSERT_EQ(machine.InstallIsoDriver(), STATUS_SUCCESS);
    ASSERT_EQ(machine.InstallGenericClassDriver(), STATUS_SUCCESS);

    const struct {
      std::shared_ptr<platform::usb::UsbDeviceModel> device;
      // A reference into the current case, which outlives this inner loop.
      const Expected& expected;
    } plugs[] = {{sim::uac::models::MakeUac2StereoDevice(), c.bulkDevice},
                 {sim::uac::models::MakeIsoUac2FeedbackDevice(), c.isoDevice}};
    for (const auto& p : plugs) {
      // Cleared for each plug so the DriverEntry and match checks see only what this arrival
      // traced.
      platform::trace::Clear();
      PDEVICE_OBJECT pdo = machine.Plug(p.device);
      ASSERT_NE(pdo, nullptr);
      pnp::DeviceInfo info{};
      ASSERT_TRUE(pnp::FindDevice(pdo, &info));
      EXPECT_EQ(info.service, p.expected.service);
      EXPECT_EQ(info.state, pnp::DeviceState::Started);
      EXPECT_EQ(info.startStatus, STATUS_SUCCESS);
      EXPECT_TRUE(pnp::IsDriverLoaded(p.expected.service));
      EXPECT_EQ(EnumValue(info.instanceId, u"Service"), p.expected.service);
      EXPECT_EQ(EnumValue(info.instanceId, u"Mfg"), p.expected.manufacturer);
      EXPECT_EQ(EnumValue(info.instanceId, u"DeviceDesc"), p.expected.description);
      // The package's own driver greets the machine only when it is the one loaded.
      EXPECT_EQ(platform::trace::Contains("UsbAudio!DriverEntry"), p.expected.service != generic.service);
      // "match!!!" must appear exactly when the co-installers are on.
      EXPECT_EQ(platform::trace::Contains("match!!!"), c.coInstallers);
    }
    // The rival ranked better before the co-installers ran, every time.
    const auto installations = machine.Installations();
    ASSERT_EQ(installations.size(), 2u);
    for (const auto& installation : installations) {
      ASSERT_EQ(installation.before.size(), 2u);
      // Two co-installer records per installation with them on, none without.
      EXPECT_EQ(installation.coInstallers.size(), c.coInstallers ? 2u : 0u);
      // Lower rank means better here: the candidate with the generic service sets genericRank, the
      // other sets ownRank, and the assertion demands the generic one's number be smaller.
      DWORD genericRank = 0, ownRank = 0;
      for (const auto& node : installation.before)
        (node.service == generic.service ? genericRank : ownRank) = node.rank;
      EXPECT_LT(genericRank, ownRank);
    }
    // After both unplugs no driver, the package's or the generic one, may stay loaded.
    for (const auto& p : plugs) machine.Unplug(p.device);
    EXPECT_TRUE(pnp::LoadedDrivers().empty());
    EXPECT_EQ(machine.Shutdown(), STATUS_SUCCESS);
    EXPECT_EQ(machine.VerifierStops(), 0u);
    sim::machine::iso_double::Withdraw();
  }
}

// Every isochronous model, the vendor-class ones included, meets the class driver and gets the
// isochronous driver: the package's record names each device the driver's model table treats apart.
TEST(DeviceInstallation, EveryIsochronousModelGetsTheIsochronousDriverBesideTheClassDriver) {
  // Only vendor-class rows need their own id in the package's record.
  for (const IsoModelRow& row : IsoModelTable) {
    if (!row.vendorClass) continue;  // the others carry the audio class ids
    USB_DEVICE_DESCRIPTOR identity{};
    identity.idVendor = row.idVendor;
    identity.idProduct = row.idProduct;
    // Only vendor and product are set, the rest of the descriptor left zero; the last id the host
    // controller derives from it must be one the isochronous driver is installed for.
    const std::u16string id = platform::usb::HostController::HardwareIds(identity).back();
    const auto ids = sim::machine::IsoDriverIds();
    EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << platform::win32::Narrow(id);
  }
  // One machine serves every model, each plugged and unplugged in turn.
  Machine machine;
  ASSERT_EQ(machine.Boot(), STATUS_SUCCESS);
  sim::machine::iso_double::Provide();
  ASSERT_EQ(machine.InstallIsoDriver(), STATUS_SUCCESS);
  ASSERT_EQ(machine.InstallGenericClassDriver(), STATUS_SUCCESS);
  for (const auto& model : sim::uac::models::kIsoModels) {
    SCOPED_TRACE(model.name);
    auto device = model.make(model.speed);
    PDEVICE_OBJECT pdo = machine.Plug(device);
    ASSERT_NE(pdo, nullptr);
    pnp::DeviceInfo info{};
    ASSERT_TRUE(pnp::FindDevice(pdo, &info));
    EXPECT_EQ(info.service, sim::machine::kIsoServiceName);
    EXPECT_EQ(info.state, pnp::DeviceState::Started);
    EXPECT_EQ(info.startStatus, STATUS_SUCCESS);
    EXPECT_EQ(EnumValue(info.instanceId, u"DeviceDesc"), u"ORVANE Q-77v (Isoch)");
    // The class driver matched too, and ranked better before the co-installer ran.
    const auto installations = machine.Installations();
    ASSERT_FALSE(installations.empty());
    // The newest record belongs to this arrival, as the instance id check confirms: two candidates
    // were ranked and the isochronous service was chosen.
    const auto& last = installations.back();
    EXPECT_EQ(last.instanceId, info.instanceId);
    ASSERT_EQ(last.before.size(), 2u);
    EXPECT_EQ(last.chosenService, sim::machine::kIsoServiceName);
    machine.Unplug(device);
  }
  EXPECT_TRUE(pnp::LoadedDrivers().empty());
  EXPECT_EQ(machine.Shutdown(), STATUS_SUCCESS);
  EXPECT_EQ(machine.VerifierStops(), 0u);
  sim::machine::iso_double::Withdraw();
}

TEST(DeviceInstallation, APackageInstalledLaterIsOfferedToADeviceAtItsNextArrival) {
  Machine machine;
  ASSERT_EQ(machine.Boot(), STATUS_SUCCESS);
  // Only the generic driver exists at first, so the first arrival is given it.
  ASSERT_EQ(machine.InstallGenericClassDriver(), STATUS_SUCCESS);
  auto device = sim::uac::models::MakeUac2StereoDevice();
  PDEVICE_OBJECT pdo = machine.Plug(device);
  pnp::DeviceInfo info{};
  ASSERT_TRUE(pnp::FindDevice(pdo, &info));
  EXPECT_EQ(info.service, sim::machine::kGenericServiceName);
  machine.Unplug(device);

  ASSERT_EQ(machine.InstallBulkDriver(sim::machine::DefaultBulkDriverPath(), {kBulkModelId}), STATUS_SUCCESS);
  // The same device object again: the package installed since is offered at this arrival and wins.
  pdo = machine.Plug(device);
  ASSERT_TRUE(pnp::FindDevice(pdo, &info));
  EXPECT_EQ(info.service, u"orvane_audio_blk");
  EXPECT_EQ(info.startStatus, STATUS_SUCCESS);
  // A third arrival installs nothing again: the recorded driver stays.
  machine.Unplug(device);
  machine.Plug(device);
  // Still two records, the generic install and the bulk one; the third arrival added none.
  EXPECT_EQ(machine.Installations().size(), 2u);
  EXPECT_EQ(machine.Shutdown(), STATUS_SUCCESS);
  EXPECT_EQ(machine.VerifierStops(), 0u);
}

TEST(DeviceInstallation, ThePackageNamesThePanelAndItsAppletAndKeepsAnEditedPath) {
  Machine machine;
  ASSERT_EQ(machine.Boot(), STATUS_SUCCESS);
  const std::u16string setupKey = u"\\Registry\\Machine\\SOFTWARE\\ORVANE\\ORVANE Vandrel Setup";
  // Same reading as EnumValue, but for any key path.
  auto value = [](const std::u16string& keyPath, std::u16string_view name) {
    reg::Key key;
    reg::Value v;
    if (!NT_SUCCESS(reg::Tree().OpenKey(nullptr, keyPath, &key)) ||
        !NT_SUCCESS(reg::Tree().QueryValue(key, name, &v)))
      return std::u16string();
    std::u16string text(reinterpret_cast<const char16_t*>(v.data.data()), v.data.size() / 2);
    while (!text.empty() && text.back() == u'\0') text.pop_back();
    return text;
  };
  ASSERT_EQ(machine.InstallPackage(), STATUS_SUCCESS);
  EXPECT_EQ(value(setupKey, u"ControlPanel"), sim::machine::kControlPanelProgramPath);
  const std::u16string applet =
      value(u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Control Panel\\Cpls",
            u"orvane_asio");
  // Checks only that the value names the applet, not its full path.
  EXPECT_NE(applet.find(u"orvane_asio"), std::u16string::npos);
  // A second install keeps what a person changed.
  reg::Key key;
  ASSERT_EQ(reg::Tree().OpenKey(nullptr, setupKey, &key), STATUS_SUCCESS);
  // sizeof counts the terminator, which the reader strips before comparing.
  const char16_t edited[] = u"D:\\Tools\\orvane_asio_cpl.exe";
  ASSERT_EQ(reg::Tree().SetValue(key, u"ControlPanel", REG_SZ, edited, sizeof edited), STATUS_SUCCESS);
  // A second package install must leave the edited path as it is.
  ASSERT_EQ(machine.InstallPackage(), STATUS_SUCCESS);
  EXPECT_EQ(value(setupKey, u"ControlPanel"), edited);
  EXPECT_EQ(machine.Shutdown(), STATUS_SUCCESS);
}

}  // namespace
