// Every real device's descriptors plugged on the machine with the package's isochronous driver installed:
// the hub's compatible ids bring the standard-class function to the driver, which starts it or refuses it
// exactly as its USB audio device refuses it, and unloads leaving nothing behind.
#include <gtest/gtest.h>

#include "drivers/iso/usb_audio_device.h"
#include "platform/km/pnp.h"
#include "platform/km/verifier_gtest.h"
#include "sim/devices/uac/file_model.h"
#include "sim/machine/iso_stream_double.h"
#include "sim/machine/machine.h"

using namespace drivers::iso;

namespace {

namespace pnp = platform::km::pnp;
using platform::usb::UsbSpeed;

struct Dump {
  const char* file;
  std::optional<UsbSpeed> speed;
  // The device descriptor names a class of its own (vendor): Windows reports that class alone, and no
  // audio class driver is offered the device.
  bool vendorDeviceClass = false;
};

std::shared_ptr<sim::uac::UacDevice> Load(const Dump& dump) {
  sim::uac::FileModelOptions options;
  options.speed = dump.speed;
  const auto result = sim::uac::LoadDeviceFile(std::string(ORVANE_REAL_DEVICES_DIR) + "/" + dump.file, options);
  EXPECT_TRUE(result.error.empty()) << result.error;
  return result.device;
}

// What the driver's USB audio device alone makes of the model: its Init and Start on a bare PDO.
NTSTATUS UsbSideVerdict(platform::usb::HostController& bus, const Dump& dump) {
  auto device = Load(dump);
  platform::usb::PlugOptions options;
  options.reportToPnp = false;
  PDEVICE_OBJECT pdo = bus.Plug(device, options);
  NTSTATUS status = STATUS_NO_SUCH_DEVICE;
  if (pdo != nullptr) {
    CUSBAudioCL audio;
    status = audio.Init(pdo, 16);
    if (NT_SUCCESS(status)) status = audio.Start();
  }
  bus.Unplug(device);
  return status;
}

class RealDeviceTest : public ::testing::TestWithParam<Dump> {};

TEST_P(RealDeviceTest, StartsAsTheUsbSideSaysAndUnloadsClean) {
  sim::machine::Machine machine;
  ASSERT_EQ(machine.Boot(), STATUS_SUCCESS);
  sim::machine::iso_double::Provide();
  ASSERT_EQ(machine.InstallIsoDriver(), STATUS_SUCCESS);
  const NTSTATUS expected = UsbSideVerdict(machine.Bus(), GetParam());

  auto device = Load(GetParam());
  PDEVICE_OBJECT pdo = machine.Plug(device);
  ASSERT_NE(pdo, nullptr);
  pnp::DeviceInfo info{};
  ASSERT_TRUE(pnp::FindDevice(pdo, &info));
  const bool audioClass = std::find(info.compatibleIds.begin(), info.compatibleIds.end(), u"USB\\Class_01") !=
                          info.compatibleIds.end();
  EXPECT_EQ(audioClass, !GetParam().vendorDeviceClass);
  if (GetParam().vendorDeviceClass) {
    EXPECT_EQ(info.service, u"");
    EXPECT_EQ(info.startStatus, STATUS_NOT_FOUND);
  } else {
    EXPECT_EQ(info.service, u"orvane_audio_iso");
    EXPECT_EQ(info.startStatus, expected) << std::hex << "start 0x" << info.startStatus << ", USB side 0x"
                                          << expected;
  }
  machine.Unplug(device);
  EXPECT_FALSE(pnp::IsDriverLoaded(u"orvane_audio_iso"));
  const auto unload = pnp::LastUnload();
  EXPECT_EQ(unload.leakedPoolBlocks, 0u);
  EXPECT_EQ(unload.leakedIrps, 0u);
  EXPECT_EQ(unload.leakedTraceRegistrations, 0u);
  EXPECT_EQ(unload.systemThreadsLeftRunning, 0u);
  EXPECT_EQ(sim::machine::iso_double::Alive(), 0u);
  EXPECT_EQ(machine.Shutdown(), STATUS_SUCCESS);
  sim::machine::iso_double::Withdraw();
}

INSTANTIATE_TEST_SUITE_P(
    Dumps, RealDeviceTest,
    ::testing::Values(Dump{"midi-fs-only-1.bin", std::nullopt},
                      Dump{"uac1-fs-adaptive-multirate-1.bin", std::nullopt},
                      Dump{"uac1-fs-continuous-rate-1.bin", std::nullopt, true},
                      Dump{"uac1-fs-headset-async-fb-1.bin", UsbSpeed::Full},
                      Dump{"uac1-fs-headset-sync-1.bin", UsbSpeed::Full},
                      Dump{"uac1-hs-async-fb-dup-ep-1.bin", std::nullopt},
                      Dump{"uac2-hs-async-dac-1.bin", std::nullopt},
                      Dump{"uac2-hs-async-headphone-amp-1.bin", std::nullopt},
                      Dump{"uac2-hs-clock-selector-midi-1.bin", std::nullopt},
                      Dump{"uac2-hs-explicit-and-implicit-fb-1.bin", std::nullopt},
                      Dump{"uac2-hs-implicit-fb-34ch-1.bin", std::nullopt},
                      Dump{"uac2-hs-multiclock-8ch-adaptive-1.bin", std::nullopt}),
    [](const auto& info) {
      std::string name = info.param.file;
      name = name.substr(0, name.find('.'));
      for (char& c : name)
        if (c == '-') c = '_';
      return name;
    });

}  // namespace
