// The sample-rate combo: what it offers, what is stored and what is sent, refusals and slow changes.
#include <ostream>

#include "sim/hosts/panel_user.h"
#include "tests/panel/panel_fixture.h"

namespace testing_panel {
namespace {

using sim::hosts::PanelUser;

// Device identifier used by every test in this file; StoreSelected makes it the stored selection,
// so the panel opens on it.
constexpr char16_t kFirst[] = u"USB\\VID_2E8A&PID_0101&MI_00\\1";

// One row of the fill table: the device's lowest and highest rate and dsd value, whether a host
// session exists while the panel opens, and the combo texts and enabled state the panel must show.
struct FillCase {
  const char* name;
  std::uint32_t lowest, highest, dsd;
  bool hostHoldsDsd;
  std::vector<std::u16string> items;
  bool enabled;
};
// gtest prints the case name in failure messages; the test names themselves are just the row
// index.
void PrintTo(const FillCase& c, std::ostream* os) { *os << c.name; }

class RateComboFill : public PanelFixture, public ::testing::WithParamInterface<FillCase> {};

// The device range is set before Open because the combo is filled while the dialog opens, not
// afterwards.
TEST_P(RateComboFill, OffersTheDeviceRange) {
  const FillCase& c = GetParam();
  FakeDeviceState& d = AddDevice(kFirst, 44100);
  d.lowest = c.lowest;
  d.highest = c.highest;
  d.dsd = c.dsd;
  StoreSelected(kFirst);
  std::unique_ptr<HostSession> host;
  // A DSD rate is stored and a HostSession is kept alive in the unique_ptr until the test ends, so
  // the host is present for the whole of Open.
  if (c.hostHoldsDsd) {
    Store(kSettingSamplingRate, 2822400);
    host = std::make_unique<HostSession>();
  }
  Open();
  EXPECT_EQ(ComboTexts(IDC_RATE_COMBO), c.items);
  EXPECT_EQ(Enabled(IDC_RATE_COMBO), c.enabled);
  EXPECT_EQ(Enabled(IDC_RATE_LABEL), c.enabled);
}

// Rows: 44100 to 192000 gives six PCM entries and an enabled combo; a lowest rate missing from the
// table gives an empty, disabled combo; a single rate is listed but disabled; dsd with a host adds
// four DSD entries and locks; dsd without a host lists only PCM.
INSTANTIATE_TEST_SUITE_P(
    Ranges, RateComboFill,
    ::testing::Values(
        FillCase{"44100 to 192000", 44100, 192000, 0, false,
                 {u"44100 Hz", u"48000 Hz", u"88200 Hz", u"96000 Hz", u"176400 Hz", u"192000 Hz"}, true},
        FillCase{"lowest rate not in the table", 44000, 192000, 0, false, {}, false},
        FillCase{"one rate only", 44100, 44100, 0, false, {u"44100 Hz"}, false},
        FillCase{"DSD stored under a host, locked", 44100, 48000, 1, true,
                 {u"44100 Hz", u"48000 Hz", u"2.8224MHz", u"5.6448MHz", u"11.2896MHz", u"22.5792MHz"}, false},
        FillCase{"native DSD without a host stays PCM", 44100, 48000, 1, false, {u"44100 Hz", u"48000 Hz"}, true}),
    [](const auto& info) { return std::to_string(info.index); });

// The stored DSD rate divided by 32 is 2822400 / 32 = 88200, which is the device's current rate,
// so opening must not send anything while the locked combo still shows the stored DSD entry.
TEST_F(PanelFixture, LockedDsdComboShowsTheStoredRate) {
  FakeDeviceState& d = AddDevice(kFirst, 88200);
  d.dsd = 1;
  StoreSelected(kFirst);
  Store(kSettingSamplingRate, 2822400);
  HostSession host;
  Open();
  // at() throws if the selection is out of range, for example -1 cast to size_t, instead of
  // reading past the vector.
  EXPECT_EQ(ComboTexts(IDC_RATE_COMBO).at(static_cast<size_t>(Selected(IDC_RATE_COMBO))), u"2.8224MHz");
  EXPECT_FALSE(Enabled(IDC_RATE_COMBO));
  EXPECT_TRUE(d.ratesSent.empty());
}

// storedRateWhenSent records what the store held at the moment of each send, so 96000 there proves
// the store was written before the device call.
TEST_F(PanelFixture, ChosenRateIsStoredBeforeItIsSent) {
  FakeDeviceState& d = AddDevice(kFirst, 44100);
  StoreSelected(kFirst);
  Open();
  // Index 3 is the fourth entry of the fixture device's default list.
  PanelUser::PickComboItem(Item(IDC_RATE_COMBO), 3);  // 96000 Hz
  // Pumping delivers the queued selection-change notification to the dialog, which is where the
  // store write and send happen.
  Pump();
  ASSERT_EQ(d.ratesSent, std::vector<std::uint32_t>{96000});
  EXPECT_EQ(d.storedRateWhenSent, std::vector<DWORD>{96000});
  EXPECT_EQ(StoredRate(), 96000u);
  EXPECT_EQ(dialog_->shownRate(), 96000u);
}

// The pick is still sent once, but the panel then reads the device back: store and selection end
// at 48000, and the combo stays enabled for another try.
TEST_F(PanelFixture, RefusedRateEndsAtTheRateTheDeviceReports) {
  FakeDeviceState& d = AddDevice(kFirst, 44100);
  d.refuseRate = true;
  d.rateAfterRefusal = 48000;
  StoreSelected(kFirst);
  Open();
  PanelUser::PickComboItem(Item(IDC_RATE_COMBO), 3);  // 96000 Hz
  Pump();
  EXPECT_EQ(d.ratesSent, std::vector<std::uint32_t>{96000});
  EXPECT_EQ(StoredRate(), 48000u);
  EXPECT_EQ(ComboTexts(IDC_RATE_COMBO).at(static_cast<size_t>(Selected(IDC_RATE_COMBO))), u"48000 Hz");
  EXPECT_TRUE(Enabled(IDC_RATE_COMBO));
}

TEST_F(PanelFixture, InputDuringASlowRateChangeIsDropped) {
  FakeDeviceState& d = AddDevice(kFirst, 44100);
  StoreSelected(kFirst);
  Open();
  // While the device takes its time, the user presses keys on the combo and clicks another item.
  d.duringRateChange = [this] {
    // These run inside the device's rate change, so they reach the combo while the first change is
    // still in progress.
    PanelUser::PressKey(Item(IDC_RATE_COMBO), VK_DOWN);
    PanelUser::PickComboItem(Item(IDC_RATE_COMBO), 5);
  };
  PanelUser::PickComboItem(Item(IDC_RATE_COMBO), 1);  // 48000 Hz
  // Cleared before pumping so that any later change would not replay the input; only the single
  // 48000 send may appear.
  d.duringRateChange = nullptr;
  Pump();
  EXPECT_EQ(d.ratesSent, std::vector<std::uint32_t>{48000});
  EXPECT_EQ(StoredRate(), 48000u);
  EXPECT_TRUE(Enabled(IDC_RATE_COMBO));
  // Focus must come back to the combo after the slow change.
  EXPECT_EQ(platform::ui::GetFocus(), Item(IDC_RATE_COMBO));
}

// Unlike the next test, a stored rate that differs from the device is not sent when the device
// cannot be read; the stored 96000 is still shown, in a disabled combo.
TEST_F(PanelFixture, UnreadableDeviceIsSentNothing) {
  FakeDeviceState& d = AddDevice(kFirst, 44100);
  d.readable = false;
  StoreSelected(kFirst);
  Store(kSettingSamplingRate, 96000);
  Open();
  EXPECT_TRUE(d.ratesSent.empty());
  EXPECT_FALSE(Enabled(IDC_RATE_COMBO));
  EXPECT_EQ(ComboTexts(IDC_RATE_COMBO).at(static_cast<size_t>(Selected(IDC_RATE_COMBO))), u"96000 Hz");
}

// Open pushes the stored 192000 to a device at 44100 exactly once and leaves the store as it was.
TEST_F(PanelFixture, StoredRateDifferentFromTheDeviceIsSent) {
  FakeDeviceState& d = AddDevice(kFirst, 44100);
  StoreSelected(kFirst);
  Store(kSettingSamplingRate, 192000);
  Open();
  EXPECT_EQ(d.ratesSent, std::vector<std::uint32_t>{192000});
  EXPECT_EQ(StoredRate(), 192000u);
}

// Worked case: 5644800 / 32 = 176400 reaches the device, while the store keeps 5644800 and the
// combo shows its MHz text.
TEST_F(PanelFixture, DsdRateGoesOutDividedBy32) {
  FakeDeviceState& d = AddDevice(kFirst, 88200);
  d.dsd = 1;
  StoreSelected(kFirst);
  Store(kSettingSamplingRate, 2822400);
  HostSession host;
  Open();
  // Opening sends nothing here (2822400 / 32 = 88200, the device's rate), so the check below sees
  // only the ApplySampleRate send.
  ASSERT_TRUE(d.ratesSent.empty());
  dialog_->ApplySampleRate(5644800, FALSE);
  EXPECT_EQ(d.ratesSent, std::vector<std::uint32_t>{176400});
  EXPECT_EQ(StoredRate(), 5644800u);
  EXPECT_EQ(ComboTexts(IDC_RATE_COMBO).at(static_cast<size_t>(Selected(IDC_RATE_COMBO))), u"5.6448MHz");
}

// When the host leaves, the stored 5644800 is replaced by 176400, the device's current rate
// (5644800 / 32), without any send.
TEST_F(PanelFixture, StoredDsdRateBecomesPcmOnceTheHostLetsGo) {
  FakeDeviceState& d = AddDevice(kFirst, 176400);
  d.dsd = 1;
  StoreSelected(kFirst);
  Store(kSettingSamplingRate, 5644800);
  auto host = std::make_unique<HostSession>();
  Open();
  EXPECT_EQ(StoredRate(), 5644800u);
  // Wait for the store's change rather than for time.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kUserSettingsKey, 0, KEY_NOTIFY, &key), ERROR_SUCCESS);
  HANDLE changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // Armed before Leave so the write that Leave triggers cannot happen before the watch exists; the
  // auto-reset event is signalled on the value write.
  ASSERT_EQ(RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, changed, TRUE), ERROR_SUCCESS);
  host->Leave();
  // No timeout: if the store never changes, the test hangs instead of failing.
  WaitForSingleObject(changed, INFINITE);
  EXPECT_EQ(StoredRate(), 176400u);
  CloseHandle(changed);
  RegCloseKey(key);
  // Closing first lets the final check cover the whole session, closing included.
  Close();
  EXPECT_TRUE(d.ratesSent.empty());
}

TEST_F(PanelFixture, FirstEntryFallbackRunsOncePerCall) {
  AddDevice(kFirst, 44100);
  StoreSelected(kFirst);
  Open();
  // A rate the combo does not hold, with the device gone: the first entry cannot be shown either (the rate
  // stays the shown one), and the fallback is not tried again.
  dialog_->devices().devices.clear();
  // The 44100 to 48000 range yields the two entries counted below; 50000 is not one of them.
  dialog_->FillRateCombo(50000, 44100, 48000, 0, TRUE);
  EXPECT_EQ(dialog_->shownRate(), 50000u);
  EXPECT_EQ(dialog_->selectedRateEntry(), 2);
  EXPECT_EQ(dialog_->rateEntryCount(), 2u);
}

}  // namespace
}  // namespace testing_panel
