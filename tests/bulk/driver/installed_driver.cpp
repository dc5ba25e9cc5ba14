/*
 * Helpers and a fixture for tests in which the simulated PnP manager, not the test, starts the
 * driver. SetUp installs the driver as a service for a fixed list of hardware IDs and creates the
 * host controller that devices are plugged under. Tests then find a device by its instance path
 * and reach the driver's adapter through QueryAdapter. TearDown destroys the bus first, so every
 * device is gone, and then checks that the driver unloaded with no pool block or IRP left.
 */
#include "tests/bulk/driver/installed_driver.h"

#include "drivers/bulk/driver_entry.h"
#include "platform/km/pnp.h"
#include "platform/portcls/portcls.h"

using namespace drivers::bulk;

namespace blk_test {

namespace {

namespace pnp = platform::km::pnp;
constexpr char16_t kService[] = u"orvane_audio_blk";

}  // namespace

std::u16string InstancePath(const sim::devices::SimUsbDevice& device, const std::u16string& instance) {
  USB_DEVICE_DESCRIPTOR d{};
  platform::usb::ReadDeviceDescriptor(device, &d);
  // Takes the last hardware ID the bus builds from the device descriptor and appends the instance
  // name after a backslash.
  return platform::usb::HostController::HardwareIds(d).back() + u"\\" + instance;
}

std::u16string DeviceKeyPath(const std::u16string& instancePath) {
  return std::u16string(pnp::kEnumPath) + u"\\" + instancePath + u"\\Device Parameters";
}

NTSTATUS QueryAdapter(PDEVICE_OBJECT pdo, CUSBAudioAdapter** adapter) {
  *adapter = nullptr;
  // IoGetAttachedDevice returns the top of the stack, which is the PDO itself while no function
  // driver has attached, so that case also means there is no adapter.
  PDEVICE_OBJECT fdo = pdo != nullptr ? IoGetAttachedDevice(pdo) : nullptr;
  if (fdo == nullptr || fdo == pdo) return STATUS_NO_SUCH_DEVICE;
  PUNKNOWN unknown = GetDeviceExtension(fdo)->adapterUnknown;
  if (unknown == nullptr) return STATUS_NO_SUCH_DEVICE;
  PUSBAUDIOADAPTER found = nullptr;
  const NTSTATUS status = unknown->QueryInterface(IID_IUSBAudioAdapter, reinterpret_cast<void**>(&found));
  if (!NT_SUCCESS(status)) return status;
  found->Release();  // port class keeps it alive until removal
  *adapter = static_cast<CUSBAudioAdapter*>(found);
  return STATUS_SUCCESS;
}

void InstalledDriverTest::SetUp() {
  DriverTest::SetUp();
  pnp::Reset();
  platform::portcls::ClearFailures();
  pnp::DriverImage image;
  image.entry = &DriverEntry;
  image.moduleAddress = reinterpret_cast<const void*>(&EvaluateMarginFormula);
  const std::vector<std::u16string> ids = {u"USB\\VID_3A7D&PID_0201", u"USB\\VID_3A7D&PID_0202",
                                           u"USB\\VID_3A7D&PID_0203", u"USB\\VID_3A7D&PID_0204",
                                           u"USB\\VID_3A7E&PID_0001"};
  ASSERT_EQ(pnp::InstallService(kService, image, ids), STATUS_SUCCESS);
  bus_ = std::make_unique<platform::usb::HostController>();
}

void InstalledDriverTest::TearDown() {
  bus_.reset();
  EXPECT_FALSE(pnp::IsDriverLoaded(kService));
  const auto unload = pnp::LastUnload();
  EXPECT_EQ(unload.leakedPoolBlocks, 0u);
  EXPECT_EQ(unload.leakedIrps, 0u);
  pnp::Reset();
  platform::portcls::ClearFailures();
  DriverTest::TearDown();
}

}  // namespace blk_test
