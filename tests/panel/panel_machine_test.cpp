// The control-panel program on the simulated machine with the bulk driver and a class 2.0 device: it lists
// the device literally, makes it the active one, and a rate the user picks reaches the device.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "asio/common/settings_store.h"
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

namespace {

using sim::hosts::PanelUser;

constexpr char16_t kHardwareId[] = u"USB\\VID_3A7D&PID_0201";
constexpr char16_t kDescription[] = u"ORVANE USB Audio & MIDI";

bool WaveSubdeviceAt(const std::u16string& rate) {
  for (const auto& i : platform::km::io::DeviceInterfaces(&KSCATEGORY_AUDIO))
    if (i.referenceString.size() > rate.size() &&
        i.referenceString.compare(i.referenceString.size() - rate.size(), rate.size(), rate) == 0)
      return true;
  return false;
}

// A control's item texts, read by messages its own thread answers (the panel may be refilling it).
std::vector<std::u16string> ItemTexts(HWND control, UINT count, UINT getText) {
  std::vector<std::u16string> texts;
  const LRESULT n = SendMessageW(control, count, 0, 0);
  for (LRESULT i = 0; i < n; ++i) {
    WCHAR text[256] = {};
    SendMessageW(control, getText, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text));
    texts.emplace_back(text);
  }
  return texts;
}

HWND PanelWindowOf(DWORD processId) {
  for (;;) {
    for (HWND w : platform::win32::TopLevelWindows()) {
      WCHAR text[64] = {};
      GetWindowTextW(w, text, 64);
      DWORD owner = 0;
      GetWindowThreadProcessId(w, &owner);
      if (owner == processId && std::u16string(text) == kControlPanelTitle && IsWindowVisible(w)) return w;
    }
    std::this_thread::yield();
  }
}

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
  platform::registry::Tree().SetValue(key, u"DeviceDesc", REG_SZ, kDescription, sizeof kDescription);
  CmnRegUtil().createDefaults();
  registerControlPanelProgram(ORVANE_PANEL_IMAGE);

  std::u16string program = u"C:\\Program Files\\ORVANE\\orvane_asio_cpl.exe";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(CreateProcessW(program.c_str(), program.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &startup, &info));
  HWND panel = PanelWindowOf(info.dwProcessId);
  HWND list = GetDlgItem(panel, IDC_DEVICE_LIST);
  HWND rates = GetDlgItem(panel, IDC_RATE_COMBO);

  const auto items = ItemTexts(list, LB_GETCOUNT, LB_GETTEXT);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(platform::ui::PrefixDisplayText(items[0]), kDescription);
  WCHAR group[128] = {};
  GetWindowTextW(GetDlgItem(panel, IDC_SETTING_GROUP), group, 128);
  EXPECT_EQ(platform::ui::PrefixDisplayText(group), kDescription);
  WCHAR selected[kSelectedIdBufferChars] = {};
  CmnRegUtil().getSelected(selected, kSelectedIdBufferChars);
  EXPECT_EQ(std::u16string(selected), platform::km::io::InstanceIdOf(pdo));

  const auto offered = ItemTexts(rates, CB_GETCOUNT, CB_GETLBTEXT);
  const auto at96 = std::find(offered.begin(), offered.end(), u"96000 Hz");
  ASSERT_NE(at96, offered.end());
  PanelUser::PickComboItem(rates, static_cast<int>(at96 - offered.begin()));
  while (!WaveSubdeviceAt(u"_96000")) std::this_thread::yield();
  EXPECT_EQ(CmnRegUtil().getSamplingRate(), 96000u);

  PanelUser::CloseDialog(panel);
  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = STILL_ACTIVE;
  GetExitCodeProcess(info.hProcess, &code);
  EXPECT_EQ(code, 0u);
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);
  unregisterControlPanelProgram();
  machine.Unplug(device);
  EXPECT_EQ(machine.Shutdown(), STATUS_SUCCESS);
  EXPECT_EQ(machine.VerifierStops(), 0u);
}

}  // namespace
