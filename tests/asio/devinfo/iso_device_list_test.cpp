// The device list's isochronous operations against the shipped isochronous driver on the simulated
// machine: a class 2.0 device is listed under its private channel with the rate range of its render
// formats, its DSD capability and its device-wide rate, and whether it takes transfer modes.
#include <gtest/gtest.h>

#include "asio/devinfo/dev_info_list.h"
#include "platform/km/pnp.h"
#include "platform/km/verifier_gtest.h"
#include "sim/devices/uac/iso_models.h"
#include "sim/machine/iso_stream_double.h"
#include "sim/machine/machine.h"

namespace {

TEST(IsoDeviceList, ListsTheDeviceWithItsRatesThroughTheChannel) {
  // The machine's stand-in wave miniport gives the filter its interface, as the driver's own will.
  sim::machine::iso_double::Provide();
  sim::machine::Machine machine;
  ASSERT_EQ(machine.Boot(), STATUS_SUCCESS);
  ASSERT_EQ(machine.InstallIsoDriver(), STATUS_SUCCESS);
  auto device = sim::uac::models::MakeIsoUac2FeedbackDevice();
  PDEVICE_OBJECT pdo = machine.Plug(device);
  ASSERT_NE(pdo, nullptr);

  CDevInfoList list;
  list.addServiceName(kIsoServiceName);
  list.addServiceName(kBulkServiceName);
  ASSERT_TRUE(list.enumerateDevices());
  ASSERT_EQ(list.devices.size(), 1u);
  CDevInfo* d = list.devices[0].get();
  EXPECT_EQ(dynamic_cast<CDevInfoVandrel*>(d), nullptr) << "the isochronous protocol";
  EXPECT_EQ(d->lowestRate, sim::uac::models::kIsoUac2Rates[0]);
  EXPECT_EQ(d->highestRate, std::end(sim::uac::models::kIsoUac2Rates)[-1]);
  EXPECT_EQ(d->dsdSupported, 0u);
  EXPECT_EQ(d->getSampleRate(), 44100u);
  // The model answers no vendor transfer-mode request, so the driver says it takes none.
  EXPECT_FALSE(d->isTransferModeSupported());

  list.devices.clear();
  machine.Unplug(device);
  EXPECT_EQ(machine.Shutdown(), STATUS_SUCCESS);
  EXPECT_EQ(machine.VerifierStops(), 0u);
  sim::machine::iso_double::Withdraw();
}

}  // namespace
