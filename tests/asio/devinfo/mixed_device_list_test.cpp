// The device list with both shipped kernel drivers on one simulated machine and a device of each: every
// device is listed under its own protocol, in the order the system enumerates them; the isochronous
// driver's own list takes only its device; a rate change on one leaves both channel paths as they were;
// a device that goes leaves the other listed; nothing is left behind for the verifier.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "asio/devinfo/dev_info_list.h"
#include "platform/km/device_interface.h"
#include "platform/km/pnp.h"
#include "platform/km/verifier_gtest.h"
#include "sim/devices/uac/iso_models.h"
#include "sim/devices/uac/models.h"
#include "sim/machine/iso_stream_double.h"
#include "sim/machine/machine.h"

namespace {

constexpr char16_t kBulkHardwareId[] = u"USB\\VID_3A7D&PID_0201";

struct Entry {
  std::u16string instanceId, path;
  bool bulk;
  std::uint32_t rate;
  bool operator==(const Entry&) const = default;
};
void PrintTo(const Entry& e, std::ostream* os) {
  *os << platform::win32::Narrow(e.instanceId) << " " << platform::win32::Narrow(e.path)
      << (e.bulk ? " bulk " : " iso ") << e.rate;
}

std::vector<Entry> Enumerate(const std::vector<const char16_t*>& services) {
  CDevInfoList list;
  for (const char16_t* name : services) list.addServiceName(name);
  EXPECT_TRUE(list.enumerateDevices());
  std::vector<Entry> out;
  for (const auto& d : list.devices)
    out.push_back(
        {d->instanceId, d->path, dynamic_cast<CDevInfoVandrel*>(d.get()) != nullptr, d->getSampleRate()});
  return out;
}

// The channel a device's interfaces lead to: "\\?\" + its instance id with '#' for '\', upper-cased, + the
// audio class and "\asio".
std::u16string Channel(PDEVICE_OBJECT pdo) {
  std::u16string path = u"\\\\?\\";
  for (char16_t c : platform::km::io::InstanceIdOf(pdo))
    path.push_back(c == u'\\' ? u'#' : platform::win32::FoldUpper(c));
  return path + u"#{6994AD04-93EF-11D0-A3CC-00A0C9223196}\\asio";
}

TEST(MixedDeviceList, ListsABulkAndAnIsochronousDeviceEachUnderItsProtocol) {
  sim::machine::iso_double::Provide();
  sim::machine::Machine machine;
  ASSERT_EQ(machine.Boot(), STATUS_SUCCESS);
  ASSERT_EQ(machine.InstallBulkDriver(sim::machine::DefaultBulkDriverPath(), {kBulkHardwareId}),
            STATUS_SUCCESS);
  ASSERT_EQ(machine.InstallIsoDriver(), STATUS_SUCCESS);
  auto bulk = sim::uac::models::MakeUac2StereoDevice();
  PDEVICE_OBJECT bulkPdo = machine.Plug(bulk);
  ASSERT_NE(bulkPdo, nullptr);
  auto iso = sim::uac::models::MakeIsoUac2FeedbackDevice();
  PDEVICE_OBJECT isoPdo = machine.Plug(iso);
  ASSERT_NE(isoPdo, nullptr);
  platform::km::pnp::DeviceInfo info{};
  ASSERT_TRUE(platform::km::pnp::FindDevice(bulkPdo, &info));
  EXPECT_EQ(info.service, kBulkServiceName);
  ASSERT_TRUE(platform::km::pnp::FindDevice(isoPdo, &info));
  EXPECT_EQ(info.service, kIsoServiceName);

  const std::u16string bulkId = platform::km::io::InstanceIdOf(bulkPdo),
                       isoId = platform::km::io::InstanceIdOf(isoPdo);
  const Entry bulkAt44 = {bulkId, Channel(bulkPdo), true, 44100},
              isoAt44 = {isoId, Channel(isoPdo), false, 44100};
  EXPECT_EQ(Enumerate({kIsoServiceName, kBulkServiceName}), (std::vector<Entry>{bulkAt44, isoAt44}));
  EXPECT_EQ(Enumerate({kIsoServiceName}), std::vector<Entry>{isoAt44});
  EXPECT_EQ(Enumerate({kBulkServiceName}), std::vector<Entry>{bulkAt44});

  {
    CDevInfoList list;
    list.addServiceName(kBulkServiceName);
    list.addServiceName(kIsoServiceName);
    ASSERT_TRUE(list.enumerateDevices());
    ASSERT_EQ(list.devices.size(), 2u);
    EXPECT_EQ(list.devices[1]->lowestRate, sim::uac::models::kIsoUac2Rates[0]);
    EXPECT_EQ(list.devices[1]->highestRate, std::end(sim::uac::models::kIsoUac2Rates)[-1]);
    EXPECT_GT(list.devices[0]->lowestRate, 0u);
    EXPECT_GE(list.devices[0]->highestRate, list.devices[0]->lowestRate);
    ASSERT_TRUE(list.devices[0]->setSampleRate(96000));
  }
  // The bulk device's wave interface is registered again under the new rate, so the system enumerates it
  // last now; the list follows, unsorted, under the same channel paths.
  Entry bulkAt96 = bulkAt44;
  bulkAt96.rate = 96000;
  EXPECT_EQ(Enumerate({kIsoServiceName, kBulkServiceName}), (std::vector<Entry>{isoAt44, bulkAt96}));

  machine.Unplug(bulk);
  EXPECT_EQ(Enumerate({kIsoServiceName, kBulkServiceName}), std::vector<Entry>{isoAt44});
  machine.Unplug(iso);
  EXPECT_EQ(Enumerate({kIsoServiceName, kBulkServiceName}), std::vector<Entry>{});
  EXPECT_EQ(machine.Shutdown(), STATUS_SUCCESS);
  EXPECT_EQ(machine.VerifierStops(), 0u);
  sim::machine::iso_double::Withdraw();
}

}  // namespace
