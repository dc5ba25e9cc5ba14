// The shipped driver starting a class 2.0 device to the end: adapter, power registration and the wave
// filter under the rate's name (with the driver's WaveRT miniport), a rate change that renames the filter,
// a power cycle, and removal that leaves nothing behind.
#include <gtest/gtest.h>

#include <algorithm>

#include "drivers/bulk/adapter_interfaces.h"
#include "drivers/bulk/driver.h"
#include "platform/km/pnp.h"
#include "platform/km/power.h"
#include "platform/km/registry_tree.h"
#include "platform/portcls/portcls.h"
#include "sim/devices/uac/models.h"
#include "sim/machine/machine.h"

using namespace drivers::bulk;

namespace {

namespace models = sim::uac::models;
namespace pnp = platform::km::pnp;
using sim::machine::Machine;

constexpr char16_t kHardwareId[] = u"USB\\VID_3A7D&PID_0201";

// Reference strings of the device's enabled audio interfaces.
std::vector<std::u16string> AudioReferences(PDEVICE_OBJECT pdo) {
  std::vector<std::u16string> references;
  for (const auto& i : platform::portcls::Interfaces())
    if (i.pdo == pdo) references.push_back(i.referenceString);
  std::sort(references.begin(), references.end());
  references.erase(std::unique(references.begin(), references.end()), references.end());
  return references;
}

TEST(BulkAdapterEndToEnd, StartRateChangePowerAndRemoval) {
  Machine machine;
  ASSERT_EQ(machine.Boot(), STATUS_SUCCESS);
  ASSERT_EQ(machine.InstallBulkDriver(sim::machine::DefaultBulkDriverPath(), {kHardwareId}), STATUS_SUCCESS);
  auto device = models::MakeUac2StereoDevice();
  PDEVICE_OBJECT pdo = machine.Plug(device);
  ASSERT_NE(pdo, nullptr);
  pnp::DeviceInfo info{};
  ASSERT_TRUE(pnp::FindDevice(pdo, &info));
  EXPECT_EQ(info.startStatus, STATUS_SUCCESS);
  EXPECT_EQ(info.state, pnp::DeviceState::Started);
  EXPECT_EQ(AudioReferences(pdo),
            std::vector<std::u16string>{u"{212EC5C4-3F85-42D1-AD5B-A2F5C8177669}_44100"});
  // The wave port's filter, as the driver's miniport described it.
  PDEVICE_OBJECT fdo = IoGetAttachedDevice(pdo);
  const auto subdevices = platform::portcls::Subdevices(fdo);
  ASSERT_EQ(subdevices.size(), 1u);
  platform::portcls::PortView view{};
  ASSERT_TRUE(platform::portcls::ViewPort(subdevices[0].port, &view));
  ASSERT_NE(view.descriptor, nullptr);
  EXPECT_EQ(view.descriptor->PinCount, 4u);
  EXPECT_EQ(view.descriptor->NodeCount, 6u);

  // The driver's adapter, reached as the private channel will reach it.
  PUNKNOWN unknown = GetDeviceExtension(fdo)->adapterUnknown;
  ASSERT_NE(unknown, nullptr);
  PUSBAUDIOADAPTER adapter = nullptr;
  ASSERT_EQ(unknown->QueryInterface(IID_IUSBAudioAdapter, reinterpret_cast<void**>(&adapter)),
            STATUS_SUCCESS);
  PUNKNOWN const oldPort = subdevices[0].port;
  oldPort->AddRef();  // so that the new port cannot take its address
  EXPECT_EQ(adapter->SetSampleRate(96000, 0), STATUS_SUCCESS);
  ULONG rate = 0;
  EXPECT_EQ(adapter->GetSampleRate(&rate), STATUS_SUCCESS);
  EXPECT_EQ(rate, 96000u);
  EXPECT_EQ(AudioReferences(pdo),
            std::vector<std::u16string>{u"{212EC5C4-3F85-42D1-AD5B-A2F5C8177669}_96000"});
  // A new subdevice with a new port took the old one's place.
  const auto renamed = platform::portcls::Subdevices(fdo);
  ASSERT_EQ(renamed.size(), 1u);
  EXPECT_NE(renamed[0].port, oldPort);
  oldPort->Release();
  adapter->Release();

  // Power down and back: port class passes both to the adapter, the device comes back idle.
  EXPECT_EQ(platform::km::power::ChangeDevicePowerState(pdo, PowerDeviceD3), STATUS_SUCCESS);
  EXPECT_EQ(platform::km::power::ChangeDevicePowerState(pdo, PowerDeviceD0), STATUS_SUCCESS);
  EXPECT_EQ(device->Function()->CurrentAlternate(models::kRenderInterface), 0);

  machine.Unplug(device);
  EXPECT_FALSE(pnp::IsDriverLoaded(sim::machine::kBulkServiceName));
  const auto unload = pnp::LastUnload();
  EXPECT_EQ(unload.leakedPoolBlocks, 0u);
  EXPECT_EQ(unload.leakedIrps, 0u);
  EXPECT_EQ(machine.Shutdown(), STATUS_SUCCESS);
  EXPECT_EQ(machine.VerifierStops(), 0u);
}

}  // namespace
