// The transfer-mode combo.
#include <ostream>

#include "panel/hardware_modes.h"
#include "sim/hosts/panel_user.h"
#include "tests/panel/panel_fixture.h"

namespace testing_panel {
namespace {

using sim::hosts::PanelUser;

// Entries of the hardware mode table by what they offer.
constexpr char16_t kModeOneOnly[] = u"USB\\VID_1A2B&PID_0101&MI_00\\1";
// An entry whose only mode is the one the combo shows as "Isochronous".
constexpr char16_t kIsochronousOnly[] = u"USB\\VID_1A2B&PID_0102&MI_00\\1";
constexpr char16_t kMakerModel[] = u"USB\\VID_2E8A&PID_1003&MI_00\\1";
constexpr char16_t kUnknownModel[] = u"USB\\VID_9999&PID_0001&MI_00\\1";

// supported feeds the fake's isTransferModeSupported and stored is written to "xfermode" before
// Open. items and selected are what the combo should then show, storedAfter is "xfermode" after
// Open, and enabled is the expected state of both the combo and its label.
struct ModeCase {
  const char* name;
  const char16_t* id;
  bool supported;
  DWORD stored;
  std::vector<std::u16string> items;
  int selected;
  DWORD storedAfter;
  bool enabled;
};
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class ModeComboFill : public PanelFixture, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModeComboFill, OffersTheEntryModes) {
  const ModeCase& c = GetParam();
  // The reference into devices_ is used at once, since a later AddDevice could reallocate the
  // vector.
  AddDevice(c.id).modeSupported = c.supported;
  StoreSelected(c.id);
  writeTransferMode(c.stored);
  Open();
  EXPECT_EQ(ComboTexts(IDC_MODE_COMBO), c.items);
  EXPECT_EQ(Selected(IDC_MODE_COMBO), c.selected);
  EXPECT_EQ(readTransferMode(), c.storedAfter);
  EXPECT_EQ(Enabled(IDC_MODE_COMBO), c.enabled);
  EXPECT_EQ(Enabled(IDC_MODE_LABEL), c.enabled);
  // The second logo stays enabled in every row, whether or not the mode controls are locked.
  EXPECT_TRUE(Enabled(IDC_SECOND_LOGO));
}

// A stored mode maps to the item offering it, as 3 does to "mode3" at item 2. A mode the entry
// does not offer falls back to item 0's mode and is stored. An entry with a single item locks the
// combo. A device that refuses modes shows its entry's list locked on item 0 and leaves the key as
// it was.
INSTANTIATE_TEST_SUITE_P(
    Table, ModeComboFill,
    ::testing::Values(
        ModeCase{"maker model keeps an offered mode", kMakerModel, true, 3,
                 {u"Isochronous", u"Vandrel mode1", u"Vandrel mode3"}, 2, 3, true},
        ModeCase{"unoffered stored mode becomes item 0's", kMakerModel, true, 2,
                 {u"Isochronous", u"Vandrel mode1", u"Vandrel mode3"}, 0, 0, true},
        ModeCase{"entry without mode 0 stores the mode it shows", kModeOneOnly, true, 3, {u"Vandrel mode1"}, 0, 1,
                 false},
        ModeCase{"single mode entry is locked", kIsochronousOnly, true, 0, {u"Isochronous"}, 0, 0, false},
        ModeCase{"refusing device shows its modes locked on Isochronous, key untouched", kUnknownModel, false, 4,
                 {u"Isochronous", u"Vandrel mode1", u"Vandrel mode2", u"Vandrel mode3", u"Vandrel mode4"}, 0, 4,
                 false},
        ModeCase{"unknown model offers every mode", kUnknownModel, true, 4,
                 {u"Isochronous", u"Vandrel mode1", u"Vandrel mode2", u"Vandrel mode3", u"Vandrel mode4"}, 4, 4,
                 true}),
    [](const auto& info) { return std::to_string(info.index); });

TEST_F(PanelFixture, ModeReachesTheDeviceBeforeItIsStored) {
  FakeDeviceState& d = AddDevice(kMakerModel);
  StoreSelected(kMakerModel);
  Open();
  const auto before = SettingsWrites();
  PanelUser::PickComboItem(Item(IDC_MODE_COMBO), 2);
  Pump();
  EXPECT_EQ(d.modesSent, std::vector<std::uint32_t>{3});
  // The fake records "xfermode" as each mode goes out. A 0 here shows the device received mode 3
  // before the key changed.
  EXPECT_EQ(d.storedModeWhenSent, std::vector<DWORD>{0});
  EXPECT_EQ(readTransferMode(), 3u);
  EXPECT_EQ(dialog_->selectedModeEntry(), 2);
  EXPECT_EQ(SettingsWrites(), before);  // machine-wide, nothing per user
}

// The stored mode 1 puts the combo on item 1. The device refuses mode 3, so both the key and the
// selection return to 1.
TEST_F(PanelFixture, RefusedModeRevertsComboAndKey) {
  FakeDeviceState& d = AddDevice(kMakerModel);
  d.refuseMode = true;
  StoreSelected(kMakerModel);
  writeTransferMode(1);
  Open();
  PanelUser::PickComboItem(Item(IDC_MODE_COMBO), 2);
  Pump();
  EXPECT_EQ(d.modesSent, std::vector<std::uint32_t>{3});
  EXPECT_EQ(readTransferMode(), 1u);
  EXPECT_EQ(Selected(IDC_MODE_COMBO), 1);
}

TEST(HardwareModeTable, FirstMatchWinsAndTheLastMatchesAll) {
  EXPECT_EQ(findHardwareModes(u"USB\\VID_1A2B&PID_0101&MI_00\\X").modeCount, 1u);
  // The match is case-sensitive, so the lowercased id misses its own entry and falls through to
  // the last entry. That entry matches everything, including the empty id, and offers five modes.
  EXPECT_EQ(findHardwareModes(u"usb\\vid_1a2b&pid_0101&mi_00\\X").modeCount, 5u);  // case-sensitive
  EXPECT_EQ(findHardwareModes(u"").modeCount, 5u);
}

}  // namespace
}  // namespace testing_panel
