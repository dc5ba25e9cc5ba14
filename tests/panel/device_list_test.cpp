// The device list: start-up selection, clicks with and without an ASIO host, texts with "&", rebuilds.
#include <ostream>

#include "platform/ui/prefix_text.h"
#include "sim/hosts/panel_user.h"
#include "tests/panel/panel_fixture.h"

namespace testing_panel {
namespace {

using sim::hosts::PanelUser;

// Two device instance paths that differ in PID and serial; the list shows them in this order, as
// indices 0 and 1.
constexpr char16_t kFirst[] = u"USB\\VID_2E8A&PID_0101&MI_00\\1";
constexpr char16_t kSecond[] = u"USB\\VID_2E8A&PID_0202&MI_00\\2";

// selected is what is stored before opening; active is the expected active index, or -1 for none;
// storedAfter is what the store holds once the dialog is open.
struct StartCase {
  const char* name;
  const char16_t* selected;
  bool host;
  int active;
  std::u16string storedAfter;
};
// Lets gtest print the case's name instead of its bytes.
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class StartUpSelection : public PanelFixture, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartUpSelection, PicksTheActiveDevice) {
  const StartCase& c = GetParam();
  AddDevice(kFirst);
  AddDevice(kSecond);
  StoreSelected(c.selected);
  std::unique_ptr<HostSession> host;
  if (c.host) host = std::make_unique<HostSession>();
  Open();
  EXPECT_EQ(dialog_->activeIndex(), c.active);
  EXPECT_EQ(StoredSelected(), c.storedAfter);
  // With no active device (-1), the first entry is shown; otherwise the active one is shown.
  EXPECT_EQ(dialog_->shownIndex(), c.active < 0 ? 0 : c.active);
  EXPECT_EQ(Selected(IDC_DEVICE_LIST), dialog_->shownIndex());
}

// With an absent stored device, the outcome depends on the host: without a host, entry 0 becomes
// active and kFirst is stored; under a host nothing becomes active and the stored path is left
// unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartUpSelection,
    ::testing::Values(StartCase{"present device stays active", kSecond, false, 1, kSecond},
                      StartCase{"present device under a host", kSecond, true, 1, kSecond},
                      StartCase{"absent device, no host: first entry stored", u"USB\\VID_0000&PID_0000\\9", false, 0,
                                kFirst},
                      StartCase{"absent device under a host: nothing stored", u"USB\\VID_0000&PID_0000\\9", true, -1,
                                u"USB\\VID_0000&PID_0000\\9"}),
    [](const auto& info) { return std::to_string(info.index); });

struct ClickCase {
  const char* name;
  bool host;
  int activeAfter;
  const char16_t* storedAfter;
};
void PrintTo(const ClickCase& c, std::ostream* os) { *os << c.name; }

class DeviceClick : public PanelFixture, public ::testing::WithParamInterface<ClickCase> {};

TEST_P(DeviceClick, ShowsTheDeviceAndMovesTheActiveOneOnlyWithoutAHost) {
  const ClickCase& c = GetParam();
  AddDevice(kFirst).description = u"First Device";
  AddDevice(kSecond).description = u"Second Device";
  StoreSelected(kFirst);
  std::unique_ptr<HostSession> host;
  if (c.host) host = std::make_unique<HostSession>();
  Open();
  // Clicking entry 1 always shows the second device, whether or not a host holds the driver.
  PanelUser::ClickListItem(Item(IDC_DEVICE_LIST), 1);
  Pump();
  EXPECT_EQ(dialog_->shownIndex(), 1);
  EXPECT_EQ(Text(IDC_SETTING_GROUP), u"Second Device");
  EXPECT_EQ(dialog_->activeIndex(), c.activeAfter);
  EXPECT_EQ(StoredSelected(), c.storedAfter);
  // activeAfter is 0 or 1, so 1 - activeAfter is the other entry; only the active one is drawn
  // heavy.
  EXPECT_EQ(dialog_->listBox().drawnWeight(c.activeAfter), FW_HEAVY);
  EXPECT_EQ(dialog_->listBox().drawnWeight(1 - c.activeAfter), FW_NORMAL);
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceClick,
                         ::testing::Values(ClickCase{"no host: both move", false, 1, kSecond},
                                           ClickCase{"host holds the driver: neither moves", true, 0, kFirst}),
                         [](const auto& info) { return std::to_string(info.index); });

TEST_F(PanelFixture, DescriptionWithAmpersandShowsLiterally) {
  AddDevice(kFirst).description = u"Bass & Treble A&B";
  StoreSelected(kFirst);
  Open();
  const std::u16string item = dialog_->listBox().GetText(0);
  // Once prefix processing is undone, the list item and the group caption both read as the raw
  // description, so every & survives.
  EXPECT_EQ(platform::ui::PrefixDisplayText(item), u"Bass & Treble A&B");
  EXPECT_EQ(platform::ui::PrefixDisplayText(Text(IDC_SETTING_GROUP)), u"Bass & Treble A&B");
}

TEST_F(PanelFixture, SettingsChangeReselectsTheStoredDevice) {
  AddDevice(kFirst);
  AddDevice(kSecond);
  StoreSelected(kFirst);
  Open();
  StoreSelected(kSecond);  // another program picked the second device
  // WM_APP stands for the settings-change notice; it is sent synchronously, so the dialog has
  // reread the store before the checks.
  SendMessageW(dialog_->GetSafeHwnd(), WM_APP, 0, 0);
  EXPECT_EQ(dialog_->activeIndex(), 1);
  EXPECT_EQ(dialog_->listBox().drawnWeight(1), FW_HEAVY);
}

TEST_F(PanelFixture, DeviceArrivalRebuildsTheList) {
  AddDevice(kFirst);
  StoreSelected(kFirst);
  Open();
  AddDevice(kSecond);  // the list's fakes are rebuilt from the fixture on each enumeration
  SendMessageW(dialog_->GetSafeHwnd(), WM_DEVICECHANGE, DBT_DEVICEARRIVAL, 0);
  // Pump lets the rebuild that the device change triggers run before the count is read.
  Pump();
  EXPECT_EQ(dialog_->listBox().GetCount(), 2);
  EXPECT_EQ(dialog_->activeIndex(), 0);
}

TEST_F(PanelFixture, MissingSettingsLockClosesTheDialogSilently) {
  // The lock's name is held by an object of another type: the lock can be neither made nor opened.
  HANDLE squatter = CreateEventW(nullptr, TRUE, FALSE, kSettingsLockMutexName);
  TestPanelDialog dialog(&devices_);
  // Create fails without showing anything: the result stays 0 and the session watch never starts.
  EXPECT_FALSE(dialog.Create());
  EXPECT_EQ(dialog.Result(), 0);
  EXPECT_FALSE(dialog.sessionWatchRunning());
  CloseHandle(squatter);
}

}  // namespace
}  // namespace testing_panel
