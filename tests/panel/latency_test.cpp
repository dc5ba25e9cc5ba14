// The buffer-size slider and latency text.
#include <ostream>

#include "sim/hosts/panel_user.h"
#include "tests/panel/panel_fixture.h"

namespace testing_panel {
namespace {

using sim::hosts::PanelUser;

struct LatencyCase {
  const char* name;
  std::uint32_t rate;
  std::uint32_t lowest, highest, dsd;
  std::uint32_t index;
  const char16_t* text;
};
void PrintTo(const LatencyCase& c, std::ostream* os) { *os << c.name; }

class LatencyText : public PanelFixture, public ::testing::WithParamInterface<LatencyCase> {};

TEST_P(LatencyText, ShowsMillisecondsAndSamples) {
  const LatencyCase& c = GetParam();
  Open();
  // FillRateCombo gets the shown rate, the device's lowest and highest rate and its DSD flag.
  // UpdateLatencyText then formats the index against that rate as samples divided by rate in
  // milliseconds, to one decimal: 512 / 44100 is 11.6 ms, 1024 / 96000 is 10.7 ms and 32768 /
  // 2822400 is 11.6 ms.
  dialog_->FillRateCombo(c.rate, c.lowest, c.highest, c.dsd, FALSE);
  dialog_->UpdateLatencyText(TRUE, c.index);
  EXPECT_EQ(Text(IDC_LATENCY_TEXT), c.text);
}

// The rows cover both rate families, DSD, the ends of the index range (0 gives 64 samples, 31
// gives 8192) and three fallbacks. A rate in neither family and an index of 32 both show "0.0 ms (
// 0 samples )". A shown rate of zero and a combo left empty by a zero range both show "----".
INSTANTIATE_TEST_SUITE_P(
    Rates, LatencyText,
    ::testing::Values(LatencyCase{"index 7 at 44100", 44100, 44100, 192000, 0, 7, u"11.6 ms ( 512 samples )"},
                      LatencyCase{"index 7 at 96000", 96000, 44100, 192000, 0, 7, u"10.7 ms ( 1024 samples )"},
                      LatencyCase{"index 7 at DSD 2822400", 2822400, 44100, 192000, 1, 7,
                                  u"11.6 ms ( 32768 samples )"},
                      LatencyCase{"index 0 at 32000", 32000, 32000, 48000, 0, 0, u"2.0 ms ( 64 samples )"},
                      LatencyCase{"index 31 at 192000", 192000, 44100, 192000, 0, 31, u"42.7 ms ( 8192 samples )"},
                      LatencyCase{"a rate of neither family", 50000, 32000, 768000, 0, 7, u"0.0 ms ( 0 samples )"},
                      LatencyCase{"index above the range", 48000, 44100, 192000, 0, 32, u"0.0 ms ( 0 samples )"},
                      LatencyCase{"shown rate zero", 0, 44100, 48000, 0, 7, u"----"},
                      LatencyCase{"empty rate combo", 44100, 0, 0, 0, 7, u"----"}),
    [](const auto& info) {
      // gtest takes only letters, digits and underscores in a parameter name, so each other
      // character of the readable row name becomes '_'.
      std::string name = info.param.name;
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

// A stored index of 40 is past the top index 31, so opening the page clamps it and writes 31 back.
// The check covers three places: the stored key, the slider and the dialog's own copy.
TEST_F(PanelFixture, StoredIndexAboveTheRangeIsRewrittenAs31) {
  AddDevice(u"USB\\VID_2E8A&PID_0101&MI_00\\1");
  Store(kSettingBufferSizeIndex, 40);
  Open();
  EXPECT_EQ(StoredIndex(), 31u);
  EXPECT_EQ(SliderPos(), 31);
  EXPECT_EQ(dialog_->bufferSizeIndex(), 31u);
}

struct ScrollCase {
  const char* name;
  UINT code;
  UINT position;
  DWORD stored;
};
void PrintTo(const ScrollCase& c, std::ostream* os) { *os << c.name; }

class SliderScroll : public PanelFixture, public ::testing::WithParamInterface<ScrollCase> {};

TEST_P(SliderScroll, StoresTheIndexItMeans) {
  const ScrollCase& c = GetParam();
  AddDevice(u"USB\\VID_2E8A&PID_0101&MI_00\\1");
  // The stored index 3 and the slider position 12 differ on purpose, so each row shows which of
  // the two a scroll code reads.
  Store(kSettingBufferSizeIndex, 3);
  Open();
  // Codes that carry no position read the slider, so line down and page up store 12 whatever
  // position they are given. TB_ENDTRACK leaves the stored 3 in place, and position 32 is taken as
  // the default index 7.
  SendMessageW(Item(IDC_BUFFER_SLIDER), TBM_SETPOS, TRUE, 12);
  dialog_->OnHScroll(c.code, c.position);
  EXPECT_EQ(StoredIndex(), c.stored);
  EXPECT_EQ(dialog_->bufferSizeIndex(), c.stored);
}

INSTANTIATE_TEST_SUITE_P(Codes, SliderScroll,
                         ::testing::Values(ScrollCase{"thumb track", TB_THUMBTRACK, 9, 9},
                                           ScrollCase{"thumb position", TB_THUMBPOSITION, 20, 20},
                                           ScrollCase{"position 32 means the default", TB_THUMBPOSITION, 32, 7},
                                           ScrollCase{"line down takes the slider's position", TB_LINEDOWN, 0, 12},
                                           ScrollCase{"page up takes the slider's position", TB_PAGEUP, 0, 12},
                                           ScrollCase{"end of track stores nothing", TB_ENDTRACK, 25, 3}));

// The drag starts at the stored index 3, so its first position writes nothing.
TEST_F(PanelFixture, EachDragPositionIsWrittenOnce) {
  AddDevice(u"USB\\VID_2E8A&PID_0101&MI_00\\1");
  Store(kSettingBufferSizeIndex, 3);
  Open();
  const auto before = SettingsWrites();
  PanelUser::DragSlider(Item(IDC_BUFFER_SLIDER), {3, 4, 4, 5, 9, 9});
  Pump();
  // 4, 5 and 9 are new positions; the release at 9 and the repeats write nothing.
  EXPECT_EQ(SettingsWrites() - before, 3u);
  EXPECT_EQ(StoredIndex(), 9u);
  EXPECT_EQ(SliderPos(), 9);
  // 640 samples at 44100 Hz, the rate AddDevice gives a fake by default, is 14.5 ms.
  EXPECT_EQ(Text(IDC_LATENCY_TEXT), u"14.5 ms ( 640 samples )");
}

// The host holds the session for the selected first device, so picking the second device shows a
// device that is not active. Its page shows "----" and a disabled slider at 0, and a drag there
// leaves the stored default index 7.
TEST_F(PanelFixture, DeviceNotActiveShowsNoLatencyAndDisablesTheSlider) {
  AddDevice(u"USB\\VID_2E8A&PID_0101&MI_00\\1");
  AddDevice(u"USB\\VID_2E8A&PID_0202&MI_00\\2");
  StoreSelected(u"USB\\VID_2E8A&PID_0101&MI_00\\1");
  // The session must exist before Open, so the page sees the mutex owned and the event set from
  // its first look.
  HostSession host;
  Open();
  PanelUser::ClickListItem(Item(IDC_DEVICE_LIST), 1);
  Pump();
  EXPECT_EQ(dialog_->shownIndex(), 1);
  EXPECT_EQ(Text(IDC_LATENCY_TEXT), u"----");
  EXPECT_FALSE(Enabled(IDC_BUFFER_SLIDER));
  EXPECT_EQ(SliderPos(), 0);
  PanelUser::DragSlider(Item(IDC_BUFFER_SLIDER), {0, 20});
  Pump();
  EXPECT_EQ(StoredIndex(), 7u);
}

}  // namespace
}  // namespace testing_panel
