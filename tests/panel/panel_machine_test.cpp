// The control-panel program on the simulated machine with the bulk driver and a class 2.0 device: it lists
// the device literally, makes it the active one, and a rate the user picks reaches the device.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "asio/common/settings_store.h"
#include "platform/com/com_types.h"
#include "platform/ui/control_messages.h"
#include "sim/devices/uac/iso_models.h"
#include "sim/hosts/asio_host.h"
#include "asio/devinfo/dev_info_list.h"
#include "include/settings_keys.h"
#include "panel/program_launch.h"
#include "panel/resource_ids.h"
#include "platform/km/device_interface.h"
#include "platform/km/pnp.h"
#include "platform/km/registry_tree.h"
#include "platform/ks/ksmedia.h"
#include "platform/ui/controls.h"
#include "platform/ui/prefix_text.h"
#include "sim/devices/uac/models.h"
#include "sim/hosts/panel_user.h"
#include "sim/machine/machine.h"
#include "tests/panel/running_panel.h"

namespace {

using sim::hosts::PanelUser;
using testing_panel::RunningPanel;
using testing_panel::WaveSubdeviceAt;

// The hardware id the bulk driver is installed for, so the plugged device binds to it.
constexpr char16_t kHardwareId[] = u"USB\\VID_3A7D&PID_0201";
constexpr char16_t kDescription[] = u"ORVANE USB Audio & MIDI";

TEST(PanelOnTheMachine, ListsTheDeviceAndSendsThePickedRate) {
  sim::machine::Machine machine;
  ASSERT_EQ(machine.Boot(), STATUS_SUCCESS);
  ASSERT_EQ(machine.InstallBulkDriver(sim::machine::DefaultBulkDriverPath(), {kHardwareId}), STATUS_SUCCESS);
  auto device = sim::uac::models::MakeUac2StereoDevice();
  PDEVICE_OBJECT pdo = machine.Plug(device);
  ASSERT_NE(pdo, nullptr);
  platform::registry::Key key;
  platform::registry::Tree().CreateKey(
      nullptr, std::u16string(platform::km::pnp::kEnumPath) + u"\\" + platform::km::io::InstanceIdOf(pdo), &key);
  // The panel lists the description stored as DeviceDesc under the device's enum key.
  platform::registry::Tree().SetValue(key, u"DeviceDesc", REG_SZ, kDescription, sizeof kDescription);
  CmnRegUtil().createDefaults();
  registerControlPanelProgram(ORVANE_PANEL_IMAGE);

  RunningPanel running;
  ASSERT_TRUE(running.Started());
  HWND panel = running.Window();
  HWND list = GetDlgItem(panel, IDC_DEVICE_LIST);
  HWND rates = GetDlgItem(panel, IDC_RATE_COMBO);

  const auto items = PanelUser::ItemTexts(list, LB_GETCOUNT, LB_GETTEXT);
  ASSERT_EQ(items.size(), 1u);
  // The description contains '&', which list and static text treat as a prefix mark, so both sides
  // are compared through PrefixDisplayText.
  EXPECT_EQ(platform::ui::PrefixDisplayText(items[0]), kDescription);
  WCHAR group[128] = {};
  GetWindowTextW(GetDlgItem(panel, IDC_SETTING_GROUP), group, 128);
  EXPECT_EQ(platform::ui::PrefixDisplayText(group), kDescription);
  WCHAR selected[kSelectedIdBufferChars] = {};
  CmnRegUtil().getSelected(selected, kSelectedIdBufferChars);
  // Opening the page stores the single listed device's instance id as the selected one.
  EXPECT_EQ(std::u16string(selected), platform::km::io::InstanceIdOf(pdo));

  const auto offered = PanelUser::ItemTexts(rates, CB_GETCOUNT, CB_GETLBTEXT);
  const auto at96 = std::find(offered.begin(), offered.end(), u"96000 Hz");
  ASSERT_NE(at96, offered.end());
  PanelUser::PickComboItem(rates, static_cast<int>(at96 - offered.begin()));
  while (!WaveSubdeviceAt(u"_96000")) std::this_thread::yield();
  EXPECT_EQ(CmnRegUtil().getSamplingRate(), 96000u);

  // Teardown runs in reverse order of setup: the panel closes before the device is unplugged, and
  // the shutdown must report no verifier stops.
  running.Close();
  unregisterControlPanelProgram();
  machine.Unplug(device);
  EXPECT_EQ(machine.Shutdown(), STATUS_SUCCESS);
  EXPECT_EQ(machine.VerifierStops(), 0u);
}

// The maker's bulk device plugged as the first function of a composite device: its "&MI_00" id picks its
// mode table entry, and a mode goes on the wire before "xfermode" changes.
TEST(PanelOnTheMachine, CompositeFunctionTakesAModeOnTheWireFirst) {
  constexpr char16_t kFunctionId[] = u"USB\\VID_2E8A&PID_1001&MI_00";
  sim::machine::Machine machine;
  ASSERT_EQ(machine.Boot(), STATUS_SUCCESS);
  ASSERT_EQ(machine.InstallPackage({kFunctionId}), STATUS_SUCCESS);
  auto device = sim::uac::models::MakeUac2StereoDevice();
  // The ids must match kFunctionId so the package's entry binds the function.
  device->SetIds(0x2E8A, 0x1001);
  platform::usb::PlugOptions asFunction;
  asFunction.compositeFunction = 0;
  PDEVICE_OBJECT pdo = machine.Plug(device, asFunction);
  ASSERT_NE(pdo, nullptr);
  // Plugged as function 0, the instance id begins with the function id and the segment the check
  // spells out.
  EXPECT_EQ(platform::km::io::InstanceIdOf(pdo).rfind(std::u16string(kFunctionId) + u"\\7&", 0), 0u);
  platform::km::pnp::DeviceInfo info{};
  ASSERT_TRUE(platform::km::pnp::FindDevice(pdo, &info));
  EXPECT_EQ(info.service, sim::machine::kBulkServiceName);
  CmnRegUtil().createDefaults();
  registerControlPanelProgram(ORVANE_PANEL_IMAGE);
  auto wire = [&] { return machine.Bus().WireOf(device).Records(); };
  {
    RunningPanel panel;
    ASSERT_TRUE(panel.Started());
    const HWND modes = panel.Item(IDC_MODE_COMBO);
    EXPECT_EQ(PanelUser::ItemTexts(modes, CB_GETCOUNT, CB_GETLBTEXT),
              (std::vector<std::u16string>{u"Isochronous", u"Vandrel mode1", u"Vandrel mode3"}));
    EXPECT_TRUE(IsWindowEnabled(modes));

    // Starts at ~0u, so if the gate never sees the request, the check below fails.
    std::atomic<DWORD> storedWhileOnTheWire{~0u};
    // bmRequestType 0x40 is a host-to-device vendor request. The wValue check below shows this
    // request carries the mode, and the gate reads "xfermode" while that request is in flight.
    device->SetControlGate([&](const platform::usb::SetupPacket& setup) {
      if (setup.bmRequestType == 0x40 && setup.bRequest == 0x01) storedWhileOnTheWire = readTransferMode();
    });
    PanelUser::PickComboItem(modes, 2);
    while (readTransferMode() != 3) std::this_thread::yield();
    // The gate captures locals by reference, so it is cleared before they go out of scope.
    device->SetControlGate(nullptr);
    EXPECT_EQ(storedWhileOnTheWire, 0u);
    const auto records = wire();
    // The search runs from the end, so the last mode request on the wire is the one checked.
    const auto mode = std::find_if(records.rbegin(), records.rend(), [](const platform::usb::WireRecord& r) {
      return r.setup.bmRequestType == 0x40 && r.setup.bRequest == 0x01;
    });
    ASSERT_NE(mode, records.rend());
    EXPECT_EQ(mode->setup.wValue, 3u);
  }
  unregisterControlPanelProgram();
  machine.Unplug(device);
  EXPECT_EQ(machine.Shutdown(), STATUS_SUCCESS);
  EXPECT_EQ(machine.VerifierStops(), 0u);
}

// Registers an ASIO driver library as its installer does.
void RegisterAsioLibrary(const char* path) {
  // DllRegisterServer runs from the loaded module, which is freed again once it returns.
  HMODULE module = LoadLibraryW(platform::win32::Widen(path).c_str());
  ASSERT_NE(module, nullptr);
  auto registerServer = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"));
  ASSERT_NE(registerServer, nullptr);
  EXPECT_EQ(registerServer(), S_OK);
  FreeLibrary(module);
}

// A host holds the isochronous device through "ORVANE ASIO Device" while the user changes the rate and
// the buffer size: the isochronous ASIO driver hears of each change and asks its host for a reset.
TEST(PanelOnTheMachine, TheRunningIsochronousAsioDriverTakesEachChange) {
  sim::machine::Machine machine;
  ASSERT_EQ(machine.Boot(), STATUS_SUCCESS);
  ASSERT_EQ(machine.InstallPackage(), STATUS_SUCCESS);
  platform::win32::CreateBaseKeys();
  RegisterAsioLibrary(ORVANE_UNIFIED_ASIO_PATH);
  RegisterAsioLibrary(ORVANE_ASIO_ISO_PATH);
  auto device = sim::uac::models::MakeIsoUac2FeedbackDevice();
  PDEVICE_OBJECT pdo = machine.Plug(device);
  ASSERT_NE(pdo, nullptr);
  CmnRegUtil().createDefaults();
  const std::u16string instance = platform::km::io::InstanceIdOf(pdo);
  CmnRegUtil().setSelected(instance.c_str());
  CmnRegUtil().setSamplingRate(48000);
  registerControlPanelProgram(ORVANE_PANEL_IMAGE);

  platform::win32::Process::Options process;
  process.imagePath = u"C:\\Program Files\\Host\\host.exe";
  sim::hosts::AsioHostOptions options;
  sim::hosts::AsioHost host(platform::win32::Process::Create(process), options);
  ASSERT_TRUE(host.Open()) << host.Report().errorMessage;
  EXPECT_EQ(host.Report().driverName, "ORVANE ASIO Device (Isoch)");
  // Spins until the host has seen more reset requests than before, then returns the new count so
  // the next change can wait past it.
  auto resetsAfter = [&](int before) {
    while (host.Report().resetRequests <= before) std::this_thread::yield();
    return host.Report().resetRequests;
  };
  {
    RunningPanel panel;
    ASSERT_TRUE(panel.Started());
    const HWND rates = panel.Item(IDC_RATE_COMBO);
    const auto offered = PanelUser::ItemTexts(rates, CB_GETCOUNT, CB_GETLBTEXT);
    const auto at96 = std::find(offered.begin(), offered.end(), u"96000 Hz");
    ASSERT_NE(at96, offered.end());
    // The count is taken before the pick, so a reset caused by the pick cannot be missed.
    const int before = host.Report().resetRequests;
    PanelUser::PickComboItem(rates, static_cast<int>(at96 - offered.begin()));
    const int afterRate = resetsAfter(before);
    EXPECT_EQ(CmnRegUtil().getSamplingRate(), 96000u);
    // A drag from the stored 3 to 4 changes the buffer size, which should bring a second reset.
    PanelUser::DragSlider(panel.Item(IDC_BUFFER_SLIDER), {3, 4});
    resetsAfter(afterRate);
    while (CmnRegUtil().getBufferSizeIndex() != 4) std::this_thread::yield();
  }
  // The panel's scope has ended before the host closes, and the host closes before the device is
  // unplugged.
  host.Close();
  unregisterControlPanelProgram();
  machine.Unplug(device);
  EXPECT_EQ(machine.Shutdown(), STATUS_SUCCESS);
  EXPECT_EQ(machine.VerifierStops(), 0u);
}

}  // namespace
