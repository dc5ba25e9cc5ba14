#include "tests/bulk/engine/engine_fixture.h"

#include <cstdio>
#include <cstring>
#include <thread>

#include "drivers/bulk/driver_entry.h"
#include "drivers/bulk/margin.h"
#include "platform/km/pnp.h"
#include "platform/km/registry_tree.h"
#include "platform/portcls/portcls.h"
#include "sim/machine/wave_probe.h"

namespace engine_test {

namespace {

namespace pnp = platform::km::pnp;
constexpr char16_t kService[] = u"orvane_audio_blk";

// Where the PnP manager keeps the device key of `model` plugged with instance `instance`.
std::u16string DeviceKeyPath(const UacDevice& model, const std::u16string& instance) {
  const std::vector<UCHAR> d = model.DeviceDescriptor();
  char id[32];
  std::snprintf(id, sizeof id, "USB\\VID_%02X%02X&PID_%02X%02X", d[9], d[8], d[11], d[10]);
  return std::u16string(pnp::kEnumPath) + u"\\" + std::u16string(id, id + std::strlen(id)) + u"\\" +
         instance + u"\\Device Parameters";
}

}  // namespace

void EngineTest::SetUp() {
  blk_test::DriverTest::SetUp();
  pnp::Reset();
  platform::portcls::ClearFailures();
  sim::machine::wave_probe::Provide();
  pnp::DriverImage image;
  image.entry = &DriverEntry;
  image.moduleAddress = reinterpret_cast<const void*>(&EvaluateMarginFormula);
  const std::vector<std::u16string> ids = {u"USB\\VID_3A7D&PID_0201", u"USB\\VID_3A7D&PID_0202",
                                           u"USB\\VID_3A7D&PID_0203", u"USB\\VID_3A7E&PID_0001"};
  ASSERT_EQ(pnp::InstallService(kService, image, ids), STATUS_SUCCESS);
  bus_ = std::make_unique<platform::usb::HostController>();
}

void EngineTest::TearDown() {
  Unplug();
  bus_.reset();
  EXPECT_FALSE(pnp::IsDriverLoaded(kService));
  const auto unload = pnp::LastUnload();
  EXPECT_EQ(unload.leakedPoolBlocks, 0u);
  EXPECT_EQ(unload.leakedIrps, 0u);
  pnp::Reset();
  sim::machine::wave_probe::Withdraw();
  platform::portcls::ClearFailures();
  platform::km::threads::FailCreations(0);
  blk_test::DriverTest::TearDown();
  EXPECT_EQ(platform::km::threads::RunningSystemThreads(), 0u);
}

NTSTATUS EngineTest::Start(std::shared_ptr<UacDevice> model, StreamOptions options, ULONG initialRate) {
  Unplug();
  if (initialRate != 0) deviceValues_.emplace_back(u"InitialSampleRate", initialRate);
  for (const auto& [name, value] : deviceValues_) {
    platform::registry::Key key;
    EXPECT_EQ(platform::registry::Tree().CreateKey(nullptr, DeviceKeyPath(*model, instanceId_), &key),
              STATUS_SUCCESS);
    EXPECT_EQ(platform::registry::Tree().SetValue(key, name, REG_DWORD, &value, sizeof(ULONG)),
              STATUS_SUCCESS);
  }
  deviceValues_.clear();
  device_ = std::make_shared<BulkStreamDevice>(std::move(model), std::move(options));
  platform::usb::PlugOptions plug;
  plug.instanceId = instanceId_;
  pdo_ = bus_->Plug(device_, plug);
  pnp::DeviceInfo info{};
  if (pdo_ == nullptr || !pnp::FindDevice(pdo_, &info)) return STATUS_NO_SUCH_DEVICE;
  if (!NT_SUCCESS(info.startStatus)) return info.startStatus;
  PDEVICE_OBJECT fdo = IoGetAttachedDevice(pdo_);
  PUNKNOWN unknown = GetDeviceExtension(fdo)->adapterUnknown;
  PUSBAUDIOADAPTER adapter = nullptr;
  const NTSTATUS status = unknown->QueryInterface(IID_IUSBAudioAdapter, reinterpret_cast<void**>(&adapter));
  if (!NT_SUCCESS(status)) return status;
  adapter->Release();  // port class keeps it alive until removal
  adapter_ = static_cast<CUSBAudioAdapter*>(adapter);
  miniport_ = std::make_unique<RecordingMiniport>(adapter_);
  adapter_->SetWaveMiniport(miniport_.get());
  return STATUS_SUCCESS;
}

void EngineTest::Unplug() {
  if (device_ == nullptr) return;
  // The stand-in goes before the adapter could call it again; removal tears the engine down.
  if (adapter_ != nullptr && miniport_ != nullptr) adapter_->ForgetWaveMiniport(miniport_.get());
  bus_->Unplug(device_);
  adapter_ = nullptr;
  miniport_.reset();
  device_.reset();
  pdo_ = nullptr;
}

void EngineTest::StartWindowsStreams(const StreamFormat& format, ULONG bufferFrames) {
  ASSERT_EQ(adapter_->OpenStream(kRender, 1, format.channels, format.bits, format.rate), STATUS_SUCCESS);
  ASSERT_EQ(adapter_->OpenStream(kCapture, 1, format.channels, format.bits, format.rate), STATUS_SUCCESS);
  ASSERT_EQ(adapter_->StartStream(kRender), STATUS_SUCCESS);
  ASSERT_EQ(adapter_->StartStream(kCapture), STATUS_SUCCESS);
  miniport_->StartRender(format.channels, format.BytesPerSample(), format.rate, bufferFrames);
  miniport_->StartCapture(format.channels, format.BytesPerSample(), bufferFrames);
  ASSERT_EQ(adapter_->ApplyWdmMargin(kRender), STATUS_SUCCESS);
  ASSERT_EQ(adapter_->ApplyWdmMargin(kCapture), STATUS_SUCCESS);
}

void EngineTest::StopWindowsStreams() {
  adapter_->ClearWdmRunning(kRender);
  adapter_->ClearWdmRunning(kCapture);
  EXPECT_EQ(adapter_->StopStream(kRender), STATUS_SUCCESS);
  EXPECT_EQ(adapter_->StopStream(kCapture), STATUS_SUCCESS);
  adapter_->CloseStream(kRender);
  adapter_->CloseStream(kCapture);
}

bool EngineTest::WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace engine_test
