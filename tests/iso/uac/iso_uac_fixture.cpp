/*
 * Builds the devices the isochronous tests plug in and runs each test's life. SetUp empties the
 * registry tree and the trace. Ready plugs a device into a new host controller and takes the
 * driver's CUSBAudioCL through Init and Start. TearDown frees the driver and then the bus, and
 * checks that no pool block of the driver's module is left. WithEndpointInterval edits the
 * configuration bytes before it builds the device, so the driver reads the changed bInterval.
 */
#include "tests/iso/uac/iso_uac_fixture.h"

#include "drivers/common/driver_pool.h"
#include "drivers/common/pool_new.h"
#include "drivers/iso/packet_geometry.h"
#include "platform/km/pool.h"
#include "sim/devices/descriptor_builder.h"
#include "sim/devices/uac/iso_models.h"
#include "sim/devices/uac/uac_device.h"
#include "platform/km/registry_tree.h"
#include "platform/trace/trace_sink.h"

using namespace drivers::iso;

namespace iso_test {

namespace {

constexpr UCHAR kEndpointDescriptor = 5;
// In a USB endpoint descriptor, byte 1 holds the type (5), byte 2 the address and byte 6
// bInterval.
constexpr ULONG kIntervalOffset = 6;

sim::devices::DeviceIdentity Identity() {
  sim::devices::DeviceIdentity id;
  id.vendorId = sim::uac::models::kVendorIso;
  id.productId = sim::uac::models::kProductIsoGeneric;
  return id;
}

}  // namespace

std::shared_ptr<sim::devices::SimUsbDevice> StandardDevice(UacFunctionBuilder function, UsbSpeed speed) {
  function.InterfaceClass(1);
  return function.MakeDevice(Identity(), speed);
}

std::shared_ptr<sim::devices::SimUsbDevice> WithEndpointInterval(UacFunctionBuilder function, UsbSpeed speed,
                                                                 UCHAR address, UCHAR bInterval) {
  function.InterfaceClass(1);
  Bytes configuration = function.Configuration();
  // Each descriptor begins with its own length, so the walk hops by that byte. It stops at a
  // length below 2, so a zero length cannot stall it.
  for (size_t at = 0; at + 1 < configuration.size() && configuration[at] >= 2; at += configuration[at])
    if (configuration[at + 1] == kEndpointDescriptor && configuration[at + 2] == address)
      configuration[at + kIntervalOffset] = bInterval;
  sim::devices::DeviceDescriptorSet descriptors{sim::devices::DeviceDescriptorBytes(Identity(), speed),
                                                {std::move(configuration)}};
  return std::make_shared<sim::uac::UacDevice>(std::move(descriptors), speed, sim::devices::StringTable{},
                                               function.Behaviour());
}

void IsoUacTest::SetUp() {
  platform::registry::ResetTree();
  platform::trace::Clear();
}

void IsoUacTest::TearDown() {
  // Both go before the pool check, so any block they free is not counted as left behind.
  audio_.reset();
  bus_.reset();
  // Any address inside the driver library names its module.
  const auto blocks = platform::km::pool::OutstandingAt(reinterpret_cast<const void*>(&NominalFeedback));
  EXPECT_TRUE(blocks.empty()) << blocks.size() << " driver pool blocks left behind";
}

CUSBAudioCL& IsoUacTest::Ready(std::shared_ptr<sim::devices::SimUsbDevice> device) {
  // The old driver is destroyed before the bus it was started on is replaced.
  audio_.reset();
  bus_ = std::make_unique<platform::usb::HostController>();
  device_ = std::move(device);
  platform::usb::PlugOptions options;
  options.reportToPnp = false;
  bus_->Plug(device_, options);
  // From the driver's pool: its deleting destructor frees there.
  audio_.reset(new (gPoolType, kPoolTagDriver) CUSBAudioCL());
  EXPECT_EQ(audio_->Init(bus_->Pdo(device_), 16), STATUS_SUCCESS);
  EXPECT_EQ(audio_->Start(), STATUS_SUCCESS);
  // Only the setup packets that the test itself causes after Start reach Wire().
  bus_->WireOf(device_).Clear();
  return *audio_;
}

std::vector<SetupPacket> IsoUacTest::Wire() { return bus_->WireOf(device_).Setups(); }

}  // namespace iso_test
