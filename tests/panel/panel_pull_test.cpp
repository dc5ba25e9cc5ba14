// The control-panel program on the simulated machine with the bulk driver, its device pulled at each step
// of the user's way through the device's page: the page empties, what the user goes on to do there
// stores nothing and the program ends cleanly; a device plugged back while the program is open is listed
// again and takes the rate the user picks.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "asio/common/settings_store.h"
#include "panel/resource_ids.h"
#include "platform/km/pnp.h"
#include "platform/km/registry_tree.h"
#include "platform/ui/control_messages.h"
#include "platform/ui/controls.h"
#include "sim/devices/uac/models.h"
#include "tests/panel/running_panel.h"

namespace testing_panel {
namespace {

constexpr char16_t kHardwareId[] = u"USB\\VID_3A7D&PID_0201";
constexpr char16_t kDescription[] = u"ORVANE USB Audio";

std::vector<std::u16string> Listed(const RunningPanel& panel) {
  return PanelUser::ItemTexts(panel.Item(IDC_DEVICE_LIST), LB_GETCOUNT, LB_GETTEXT);
}

// Picks `rate` in the rate combo and waits until the device serves it.
void PickRate(const RunningPanel& panel, const std::u16string& text, const std::u16string& suffix) {
  const HWND rates = panel.Item(IDC_RATE_COMBO);
  const auto offered = PanelUser::ItemTexts(rates, CB_GETCOUNT, CB_GETLBTEXT);
  const auto at = std::find(offered.begin(), offered.end(), text);
  ASSERT_NE(at, offered.end());
  PanelUser::PickComboItem(rates, static_cast<int>(at - offered.begin()));
  while (!WaveSubdeviceAt(suffix)) std::this_thread::yield();
}

struct PanelPullRow {
  const char* name;
  // What the user did on the device's page before the pull.
  std::function<void(const RunningPanel&)> before;
};
void PrintTo(const PanelPullRow& row, std::ostream* os) { *os << row.name; }

class PanelPull : public ::testing::TestWithParam<PanelPullRow> {
 protected:
  PDEVICE_OBJECT PlugDevice() {
    device_ = sim::uac::models::MakeUac2StereoDevice();
    PDEVICE_OBJECT pdo = machine_.Plug(device_);
    if (pdo == nullptr) return nullptr;
    platform::registry::Key key;
    platform::registry::Tree().CreateKey(
        nullptr, std::u16string(platform::km::pnp::kEnumPath) + u"\\" + platform::km::io::InstanceIdOf(pdo), &key);
    platform::registry::Tree().SetValue(key, u"DeviceDesc", REG_SZ, kDescription, sizeof kDescription);
    return pdo;
  }

  sim::machine::Machine machine_;
  std::shared_ptr<sim::uac::UacDevice> device_;
};

TEST_P(PanelPull, ThePageEmptiesStoresNothingAndTakesTheDeviceBack) {
  ASSERT_EQ(machine_.Boot(), STATUS_SUCCESS);
  ASSERT_EQ(machine_.InstallBulkDriver(sim::machine::DefaultBulkDriverPath(), {kHardwareId}), STATUS_SUCCESS);
  ASSERT_NE(PlugDevice(), nullptr);
  CmnRegUtil().createDefaults();
  registerControlPanelProgram(ORVANE_PANEL_IMAGE);
  {
    RunningPanel panel;
    ASSERT_TRUE(panel.Started());
    ASSERT_EQ(Listed(panel).size(), 1u);
    GetParam().before(panel);
    ASSERT_FALSE(HasFatalFailure());

    machine_.Unplug(device_);
    while (!Listed(panel).empty()) std::this_thread::yield();
    const DWORD rate = CmnRegUtil().getSamplingRate();
    const DWORD index = CmnRegUtil().getBufferSizeIndex();
    // The user goes on on the emptied page; the close after it ends the program only once every input
    // before it was handled.
    PanelUser::ClickListItem(panel.Item(IDC_DEVICE_LIST), 0);
    PanelUser::PickComboItem(panel.Item(IDC_RATE_COMBO), 0);
    PanelUser::DragSlider(panel.Item(IDC_BUFFER_SLIDER), {3, 5});
    PanelUser::PickComboItem(panel.Item(IDC_MODE_COMBO), 0);
    panel.Close();
    EXPECT_EQ(CmnRegUtil().getSamplingRate(), rate) << "a rate stored for no device";
    EXPECT_EQ(CmnRegUtil().getBufferSizeIndex(), index) << "a buffer size stored for no device";
  }
  {
    // Opened with no device; the device arrives while the page is shown.
    RunningPanel panel;
    ASSERT_TRUE(panel.Started());
    EXPECT_TRUE(Listed(panel).empty());
    ASSERT_NE(PlugDevice(), nullptr);
    while (Listed(panel).size() != 1) std::this_thread::yield();
    PickRate(panel, u"48000 Hz", u"_48000");
    EXPECT_EQ(CmnRegUtil().getSamplingRate(), 48000u);
  }
  unregisterControlPanelProgram();
  machine_.Unplug(device_);
  EXPECT_EQ(machine_.Shutdown(), STATUS_SUCCESS);
  EXPECT_EQ(machine_.VerifierStops(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, PanelPull,
    ::testing::Values(PanelPullRow{"AfterThePageShows", [](const RunningPanel&) {}},
                      PanelPullRow{"AfterARatePick",
                                   [](const RunningPanel& panel) { PickRate(panel, u"96000 Hz", u"_96000"); }},
                      PanelPullRow{"AfterABufferSizeDrag",
                                   [](const RunningPanel& panel) {
                                     PanelUser::DragSlider(panel.Item(IDC_BUFFER_SLIDER), {7, 4});
                                     while (CmnRegUtil().getBufferSizeIndex() != 4) std::this_thread::yield();
                                   }}),
    [](const ::testing::TestParamInfo<PanelPullRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace testing_panel
