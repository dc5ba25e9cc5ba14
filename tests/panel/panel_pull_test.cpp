// The control-panel program on the simulated machine, a bulk or an isochronous device pulled at each step
// of its page: the page empties, what the user goes on to do there stores nothing and the program ends
// cleanly; with the device plugged back the program lists it again and it takes the stored rate. What
// reaches the page before the pull comes from the stored settings, which the page follows whatever it is
// doing; input could meet a control disabled for a moment and be dropped.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "asio/common/settings_store.h"
#include "panel/resource_ids.h"
#include "platform/km/io.h"
#include "platform/km/pnp.h"
#include "platform/km/registry_tree.h"
#include "platform/ui/control_messages.h"
#include "platform/ui/controls.h"
#include "sim/devices/uac/iso_models.h"
#include "sim/devices/uac/models.h"
#include "tests/panel/running_panel.h"

namespace testing_panel {
namespace {

constexpr char16_t kBulkHardwareId[] = u"USB\\VID_3A7D&PID_0201";
constexpr char16_t kDescription[] = u"ORVANE USB Audio";

std::vector<std::u16string> Listed(const RunningPanel& panel) {
  return PanelUser::ItemTexts(panel.Item(IDC_DEVICE_LIST), LB_GETCOUNT, LB_GETTEXT);
}

// Holds the program's first close of a file on the device once `after` holds, from Arm() to Release(): the
// file stays open through whatever the test does meanwhile, such as the pull.
class HeldClose {
 public:
  ~HeldClose() {
    Release();
    platform::km::io::SetCleanupGate({});
  }
  void Arm(PDEVICE_OBJECT pdo, std::function<bool()> after) {
    platform::km::io::SetCleanupGate([state = state_, pdo, after = std::move(after)](PFILE_OBJECT file) {
      PDEVICE_OBJECT base = IoGetDeviceAttachmentBaseRef(file->DeviceObject);
      ObDereferenceObject(base);
      if (base != pdo || !after() || state->held.exchange(true)) return;
      while (!state->released) std::this_thread::yield();
    });
  }
  bool Held() const { return state_->held; }
  void Release() { state_->released = true; }

 private:
  struct State {
    std::atomic<bool> held{false};
    std::atomic<bool> released{false};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

struct PanelPullRow {
  const char* name;
  // What the user did on the device's page before the pull; a close it holds is let go after the pull.
  std::function<void(const RunningPanel&, PDEVICE_OBJECT pdo, HeldClose& held)> before;
};
void PrintTo(const PanelPullRow& row, std::ostream* os) { *os << row.name; }

// Each row with the bulk driver's device and with the isochronous driver's.
class PanelPull : public ::testing::TestWithParam<std::tuple<PanelPullRow, bool>> {
 protected:
  PDEVICE_OBJECT PlugDevice() {
    device_ = std::get<1>(GetParam()) ? sim::uac::models::MakeIsoUac2FeedbackDevice()
                                      : sim::uac::models::MakeUac2StereoDevice();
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
  // The package's own list of devices holds the isochronous model; the bulk model's id is added.
  const NTSTATUS installed = std::get<1>(GetParam())
                                 ? machine_.InstallPackage()
                                 : machine_.InstallBulkDriver(sim::machine::DefaultBulkDriverPath(), {kBulkHardwareId});
  ASSERT_EQ(installed, STATUS_SUCCESS);
  PDEVICE_OBJECT pdo = PlugDevice();
  ASSERT_NE(pdo, nullptr);
  CmnRegUtil().createDefaults();
  registerControlPanelProgram(ORVANE_PANEL_IMAGE);
  {
    RunningPanel panel;
    ASSERT_TRUE(panel.Started());
    ASSERT_EQ(Listed(panel).size(), 1u);
    HeldClose held;
    std::get<0>(GetParam()).before(panel, pdo, held);
    ASSERT_FALSE(HasFatalFailure());

    machine_.Unplug(device_);
    held.Release();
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
    // The device plugged back: listed, and the stored rate reaches it.
    CmnRegUtil().setSamplingRate(96000);
    ASSERT_NE(PlugDevice(), nullptr);
    RunningPanel panel;
    ASSERT_TRUE(panel.Started());
    EXPECT_EQ(Listed(panel).size(), 1u);
    while (!WaveSubdeviceAt(u"_96000")) std::this_thread::yield();
  }
  unregisterControlPanelProgram();
  machine_.Unplug(device_);
  EXPECT_EQ(machine_.Shutdown(), STATUS_SUCCESS);
  EXPECT_EQ(machine_.VerifierStops(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, PanelPull,
    ::testing::Combine(::testing::Values(PanelPullRow{"AfterThePageShows",
                                                      [](const RunningPanel&, PDEVICE_OBJECT, HeldClose&) {}},
                                         // The handle the program gave the rate on is still open at the pull:
                                         // the filter at the new rate is there before the request returns.
                                         PanelPullRow{"AfterAStoredRateReachedTheDevice",
                                                      [](const RunningPanel&, PDEVICE_OBJECT pdo, HeldClose& held) {
                                                        held.Arm(pdo, [] { return WaveSubdeviceAt(u"_96000"); });
                                                        CmnRegUtil().setSamplingRate(96000);
                                                        while (!WaveSubdeviceAt(u"_96000") || !held.Held())
                                                          std::this_thread::yield();
                                                      }}),
                       ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<PanelPullRow, bool>>& info) {
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Isochronous" : "Bulk");
    });

}  // namespace
}  // namespace testing_panel
