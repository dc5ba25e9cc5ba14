/*
 * Sets up the USB audio devices and expected setup packets that the adapter tests compare against,
 * and implements the AdapterTest fixture. Registry values queued with SetDeviceValue are held in
 * pending_ until the next Start. Start first empties the device key, then writes those values,
 * plugs the device into the bus and returns the start status the PnP manager recorded. Stop
 * unplugs the device, and TearDown always calls it. The readers reach from pdo_ to the attached
 * function device, its port class subdevices, the device's wire log and the device key.
 */
#include "tests/bulk/adapter/adapter_fixture.h"

#include <cstring>

#include "include/settings_keys.h"
#include "platform/km/pnp.h"
#include "platform/portcls/portcls.h"

namespace adapter_test {

namespace {

namespace pnp = platform::km::pnp;
using blk_test::DeviceKeyPath;

constexpr char16_t kInstance[] = u"ADAPTER-TEST";

// The absolute machine-hive path, because OpenKey and CreateKey are given no root key.
std::u16string TransferModeKeyPath() { return std::u16string(u"\\Registry\\Machine\\") + kTransferModeKey; }

}  // namespace

// For rate 48000 this gives kWaveReference followed by "_48000". std::to_string yields narrow
// chars, so each digit is widened on its own.
std::u16string WaveName(ULONG rate) {
  std::u16string name = kWaveReference;
  if (rate == 0) return name;
  name += u"_";
  for (char c : std::to_string(rate)) name.push_back(static_cast<char16_t>(c));
  return name;
}

// The serial string carries the same text as kInstance, which Start passes as the plug's instance
// id.
std::shared_ptr<UacDevice> Assemble(const UacFunctionBuilder& function, UsbSpeed speed, USHORT vendorId,
                                    USHORT productId) {
  sim::devices::DeviceIdentity id;
  id.vendorId = vendorId;
  id.productId = productId;
  id.iSerialNumber = models::kSerialIndex;
  sim::devices::StringTable strings;
  strings.Set(models::kSerialIndex, u"ADAPTER-TEST");
  return function.MakeDevice(id, speed, std::move(strings));
}

// A vendor request to the device with the mode in the value field; index and length are zero.
SetupPacket TransferModeRequest(USHORT mode) { return {0x40, 0x01, mode, 0, 0}; }
// A vendor request to an interface: the index field carries the interface number.
SetupPacket InterfaceModeRequest(USHORT mode, UCHAR interfaceNumber) {
  return {0x41, 0x00, mode, interfaceNumber, 0};
}
// The standard SET_INTERFACE request: the value carries the alternate setting and the index
// carries the interface.
SetupPacket SetInterfaceRequest(UCHAR interfaceNumber, UCHAR alternateSetting) {
  return {0x01, 0x0B, alternateSetting, interfaceNumber, 0};
}

void AdapterTest::SetUp() { blk_test::InstalledDriverTest::SetUp(); }

// Unplugs before the base teardown, so the driver sees its removal while it is still installed.
void AdapterTest::TearDown() {
  Stop();
  blk_test::InstalledDriverTest::TearDown();
}

// Only queued; the registry is untouched until Start writes and clears the queue.
void AdapterTest::SetDeviceValue(const std::u16string& name, ULONG type, const std::vector<UCHAR>& data) {
  pending_.push_back({name, type, data});
}

// Little-endian bytes: 44100 (0x0000AC44) becomes {0x44, 0xAC, 0x00, 0x00}.
void AdapterTest::SetDeviceDword(const std::u16string& name, ULONG value) {
  SetDeviceValue(name, REG_DWORD,
                 {static_cast<UCHAR>(value), static_cast<UCHAR>(value >> 8), static_cast<UCHAR>(value >> 16),
                  static_cast<UCHAR>(value >> 24)});
}

// A non-DWORD type still stores four bytes of data. The ASSERTs return early from this void helper
// on failure.
void AdapterTest::SetStoredTransferMode(std::optional<ULONG> mode, ULONG type) {
  auto& tree = platform::registry::Tree();
  platform::registry::Key key;
  if (!mode) {
    if (NT_SUCCESS(tree.OpenKey(nullptr, TransferModeKeyPath(), &key))) tree.DeleteKey(key);
    return;
  }
  ASSERT_EQ(tree.CreateKey(nullptr, TransferModeKeyPath(), &key), STATUS_SUCCESS);
  ASSERT_EQ(tree.SetValue(key, kTransferModeValue, type, &*mode, sizeof(ULONG)), STATUS_SUCCESS);
}

NTSTATUS AdapterTest::Start(std::shared_ptr<UacDevice> device) {
  // Pulls any earlier device first, so each Start plugs exactly one device.
  Stop();
  device_ = std::move(device);
  instancePath_ = blk_test::InstancePath(*device_, kInstance);
  auto& tree = platform::registry::Tree();
  platform::registry::Key key;
  // Deleting the key keeps values from an earlier Start, or ones the driver wrote, out of this
  // start.
  if (NT_SUCCESS(tree.OpenKey(nullptr, DeviceKeyPath(instancePath_), &key))) tree.DeleteKey(key);
  // Without pending values the device key is simply absent when the driver starts.
  if (!pending_.empty()) {
    EXPECT_EQ(tree.CreateKey(nullptr, DeviceKeyPath(instancePath_), &key), STATUS_SUCCESS);
    for (const PendingValue& v : pending_)
      EXPECT_EQ(tree.SetValue(key, v.name, v.type, v.data.data(), v.data.size()), STATUS_SUCCESS);
    pending_.clear();
  }
  platform::usb::PlugOptions options;
  options.instanceId = kInstance;
  pdo_ = bus_->Plug(device_, options);
  pnp::DeviceInfo info{};
  // STATUS_NO_SUCH_DEVICE covers both a failed plug and a PDO the PnP manager does not know.
  if (pdo_ == nullptr || !pnp::FindDevice(pdo_, &info)) return STATUS_NO_SUCH_DEVICE;
  return info.startStatus;
}

void AdapterTest::Stop() {
  // A no-op without a device, so a test's own Stop followed by TearDown's Stop is harmless.
  if (device_ == nullptr) return;
  bus_->Unplug(device_);
  device_.reset();
  pdo_ = nullptr;
}

// With no function driver attached, the top of the stack is the PDO itself; WavePort relies on
// this.
PDEVICE_OBJECT AdapterTest::Fdo() const { return pdo_ != nullptr ? IoGetAttachedDevice(pdo_) : nullptr; }

CUSBAudioAdapter* AdapterTest::Adapter() {
  CUSBAudioAdapter* adapter = nullptr;
  return NT_SUCCESS(blk_test::QueryAdapter(pdo_, &adapter)) ? adapter : nullptr;
}

std::vector<SetupPacket> AdapterTest::Wire() { return bus_->WireOf(device_).Setups(); }
std::vector<WireRecord> AdapterTest::Records() { return bus_->WireOf(device_).Records(); }
void AdapterTest::ClearWire() { bus_->WireOf(device_).Clear(); }

std::vector<std::u16string> AdapterTest::Subdevices() {
  std::vector<std::u16string> names;
  PDEVICE_OBJECT fdo = Fdo();
  if (fdo == nullptr) return names;
  for (const auto& s : platform::portcls::Subdevices(fdo)) names.push_back(s.name);
  return names;
}

// Matches by prefix, so rate-suffixed names from WaveName are found too.
PUNKNOWN AdapterTest::WavePort() {
  PDEVICE_OBJECT fdo = Fdo();
  if (fdo == nullptr || fdo == pdo_) return nullptr;  // no function driver on the stack
  for (const auto& s : platform::portcls::Subdevices(fdo))
    if (s.name.starts_with(kWaveReference)) return s.port;
  return nullptr;
}

const PCFILTER_DESCRIPTOR* AdapterTest::WaveFilter() {
  platform::portcls::PortView view{};
  PUNKNOWN port = WavePort();
  // Null also when the port exists but port class has not initialised it.
  if (port == nullptr || !platform::portcls::ViewPort(port, &view) || !view.initialised) return nullptr;
  return view.descriptor;
}

std::optional<ULONG> AdapterTest::DeviceDword(const std::u16string& name) {
  platform::registry::Key key;
  if (!NT_SUCCESS(platform::registry::Tree().OpenKey(nullptr, DeviceKeyPath(instancePath_), &key)))
    return std::nullopt;
  platform::registry::Value value;
  // Missing values, non-DWORD types and values whose size is not four bytes all give nullopt.
  if (!NT_SUCCESS(platform::registry::Tree().QueryValue(key, name, &value)) || value.type != REG_DWORD ||
      value.data.size() != sizeof(ULONG))
    return std::nullopt;
  ULONG v = 0;
  std::memcpy(&v, value.data.data(), sizeof(v));
  return v;
}

}  // namespace adapter_test
