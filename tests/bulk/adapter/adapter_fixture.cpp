#include "tests/bulk/adapter/adapter_fixture.h"

#include <cstdio>
#include <cstring>

#include "drivers/bulk/driver_entry.h"
#include "drivers/bulk/margin.h"
#include "include/settings_keys.h"
#include "platform/km/pnp.h"
#include "platform/portcls/portcls.h"
#include "platform/trace/trace_sink.h"

namespace adapter_test {

namespace {

namespace pnp = platform::km::pnp;
constexpr char16_t kService[] = u"orvane_audio_blk";

constexpr char16_t kInstance[] = u"ADAPTER-TEST";

std::u16string DeviceKeyPath(const std::u16string& instancePath) {
  return std::u16string(pnp::kEnumPath) + u"\\" + instancePath + u"\\Device Parameters";
}

std::u16string InstancePath(const UacDevice& device) {
  const std::vector<UCHAR> d = device.DeviceDescriptor();
  char text[64];
  std::snprintf(text, sizeof text, "USB\\VID_%04X&PID_%04X\\", d[8] | d[9] << 8, d[10] | d[11] << 8);
  std::u16string path(text, text + std::strlen(text));
  return path + kInstance;
}

std::u16string TransferModeKeyPath() { return std::u16string(u"\\Registry\\Machine\\") + kTransferModeKey; }

}  // namespace

std::u16string WaveName(ULONG rate) {
  std::u16string name = kWaveReference;
  if (rate == 0) return name;
  name += u"_";
  for (char c : std::to_string(rate)) name.push_back(static_cast<char16_t>(c));
  return name;
}

std::shared_ptr<UacDevice> Assemble(const UacFunctionBuilder& function, UsbSpeed speed, USHORT vendorId,
                                    USHORT productId) {
  sim::devices::DeviceIdentity id;
  id.vendorId = vendorId;
  id.productId = productId;
  id.iSerialNumber = models::kSerialIndex;
  sim::devices::ConfigurationBuilder configuration(1);
  function.AddTo(configuration);
  sim::devices::StringTable strings;
  strings.Set(models::kSerialIndex, u"ADAPTER-TEST");
  sim::devices::DeviceDescriptorSet descriptors{sim::devices::DeviceDescriptorBytes(id, speed),
                                                {configuration.Build()}};
  return std::make_shared<UacDevice>(std::move(descriptors), speed, std::move(strings), function.Behaviour());
}

SetupPacket TransferModeRequest(USHORT mode) { return {0x40, 0x01, mode, 0, 0}; }
SetupPacket InterfaceModeRequest(USHORT mode, UCHAR interfaceNumber) {
  return {0x41, 0x00, mode, interfaceNumber, 0};
}
SetupPacket SetInterfaceRequest(UCHAR interfaceNumber, UCHAR alternateSetting) {
  return {0x01, 0x0B, alternateSetting, interfaceNumber, 0};
}

void AdapterTest::SetUp() {
  blk_test::DriverTest::SetUp();
  pnp::Reset();
  platform::portcls::ClearFailures();
  wave_probe::Provide();
  wave_probe::ClearLog();
  pnp::DriverImage image;
  image.entry = &DriverEntry;
  image.moduleAddress = reinterpret_cast<const void*>(&EvaluateMarginFormula);
  const std::vector<std::u16string> ids = {u"USB\\VID_3A7D&PID_0201", u"USB\\VID_3A7D&PID_0202",
                                           u"USB\\VID_3A7D&PID_0203", u"USB\\VID_3A7E&PID_0001"};
  ASSERT_EQ(pnp::InstallService(kService, image, ids), STATUS_SUCCESS);
  bus_ = std::make_unique<platform::usb::HostController>();
}

void AdapterTest::TearDown() {
  Stop();
  bus_.reset();
  EXPECT_FALSE(pnp::IsDriverLoaded(kService));
  const auto unload = pnp::LastUnload();
  EXPECT_EQ(unload.leakedPoolBlocks, 0u);
  EXPECT_EQ(unload.leakedIrps, 0u);
  pnp::Reset();
  wave_probe::Withdraw();
  EXPECT_EQ(wave_probe::Alive(), 0u);
  platform::portcls::ClearFailures();
  blk_test::DriverTest::TearDown();
}

void AdapterTest::SetDeviceValue(const std::u16string& name, ULONG type, const std::vector<UCHAR>& data) {
  pending_.push_back({name, type, data});
}

void AdapterTest::SetDeviceDword(const std::u16string& name, ULONG value) {
  SetDeviceValue(name, REG_DWORD,
                 {static_cast<UCHAR>(value), static_cast<UCHAR>(value >> 8), static_cast<UCHAR>(value >> 16),
                  static_cast<UCHAR>(value >> 24)});
}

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
  Stop();
  device_ = std::move(device);
  instancePath_ = InstancePath(*device_);
  auto& tree = platform::registry::Tree();
  platform::registry::Key key;
  if (NT_SUCCESS(tree.OpenKey(nullptr, DeviceKeyPath(instancePath_), &key))) tree.DeleteKey(key);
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
  if (pdo_ == nullptr || !pnp::FindDevice(pdo_, &info)) return STATUS_NO_SUCH_DEVICE;
  return info.startStatus;
}

void AdapterTest::Stop() {
  if (device_ == nullptr) return;
  bus_->Unplug(device_);
  device_.reset();
  pdo_ = nullptr;
}

PDEVICE_OBJECT AdapterTest::Fdo() const { return pdo_ != nullptr ? IoGetAttachedDevice(pdo_) : nullptr; }

CUSBAudioAdapter* AdapterTest::Adapter() {
  PDEVICE_OBJECT fdo = Fdo();
  if (fdo == nullptr || fdo == pdo_) return nullptr;
  PUNKNOWN unknown = GetDeviceExtension(fdo)->adapterUnknown;
  if (unknown == nullptr) return nullptr;
  PUSBAUDIOADAPTER adapter = nullptr;
  if (!NT_SUCCESS(unknown->QueryInterface(IID_IUSBAudioAdapter, reinterpret_cast<void**>(&adapter))))
    return nullptr;
  adapter->Release();  // port class keeps it alive
  return static_cast<CUSBAudioAdapter*>(adapter);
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

std::optional<ULONG> AdapterTest::DeviceDword(const std::u16string& name) {
  platform::registry::Key key;
  if (!NT_SUCCESS(platform::registry::Tree().OpenKey(nullptr, DeviceKeyPath(instancePath_), &key)))
    return std::nullopt;
  platform::registry::Value value;
  if (!NT_SUCCESS(platform::registry::Tree().QueryValue(key, name, &value)) || value.type != REG_DWORD ||
      value.data.size() != sizeof(ULONG))
    return std::nullopt;
  ULONG v = 0;
  std::memcpy(&v, value.data.data(), sizeof(v));
  return v;
}

}  // namespace adapter_test
