// The dialog framework's controls and template geometry, on a bare dialog.
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "platform/ui/dialog.h"
#include "platform/ui/prefix_text.h"

namespace {

using namespace platform::ui;

// Control ids 10, 11 and 12 are the ones the message map and the fixture look up.
constexpr DialogItem kItems[] = {
    {10, kComboBoxClass, u"", WS_VISIBLE | CBS_DROPDOWNLIST, 10, 10, 60, 80},
    {11, kListBoxClass, u"", WS_VISIBLE | LBS_NOTIFY, 10, 30, 60, 40},
    {12, kTrackbarClass, u"", WS_VISIBLE, 80, 10, 100, 15},
};
constexpr DialogTemplate kTemplate = {1, WS_POPUP | WS_CAPTION, 0, 381, 143, u"Test", u"MS Shell Dlg", 8, kItems, 3};

// Records the notifications the controls send.
class RecordingDialog : public CDialog {
 public:
  RecordingDialog() : CDialog(kTemplate) {}
  const MessageMap* GetMessageMap() const override {
    // Notifications are matched by message, notification code and control id; the trackbar has no
    // code or id here, so its entry is keyed only by WM_HSCROLL.
    static constexpr MessageMapEntry entries[] = {
        {WM_COMMAND, CBN_SELCHANGE, 10,
         [](CWnd& w, WPARAM, LPARAM) -> LRESULT {
           static_cast<RecordingDialog&>(w).events.push_back("combo");
           return 0;
         }},
        {WM_COMMAND, LBN_SELCHANGE, 11,
         [](CWnd& w, WPARAM, LPARAM) -> LRESULT {
           static_cast<RecordingDialog&>(w).events.push_back("list");
           return 0;
         }},
        {WM_HSCROLL, 0, 0,
         [](CWnd& w, WPARAM wParam, LPARAM) -> LRESULT {
           // For a trackbar, LOWORD of wParam is the scroll code and HIWORD the thumb position, so
           // "scroll 5 3" is TB_THUMBTRACK at position 3.
           static_cast<RecordingDialog&>(w).events.push_back("scroll " + std::to_string(LOWORD(wParam)) + " " +
                                                            std::to_string(HIWORD(wParam)));
           return 0;
         }},
    };
    static constexpr MessageMap map = {entries, 3};
    return &map;
  }
  std::vector<std::string> events;
};

class DialogControls : public ::testing::Test {
 protected:
  void SetUp() override {
    // ICC_BAR_CLASSES registers the trackbar class, which the template needs before the dialog can
    // be created.
    INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_BAR_CLASSES};
    ASSERT_TRUE(InitCommonControlsEx(&controls));
    ASSERT_TRUE(dialog.Create());
    combo = dialog.GetDlgItem(10);
    list = dialog.GetDlgItem(11);
    slider = dialog.GetDlgItem(12);
    // Each list ends up holding "a", "b", "c" at indexes 0, 1 and 2, which the selection tests
    // rely on.
    for (const char16_t* text : {u"a", u"b", u"c"}) {
      SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
      SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
    }
    // The range is set to 0..31 with a redraw, so positions past 31 are clamped to 31.
    SendMessageW(slider, TBM_SETRANGE, TRUE, MAKELPARAM(0, 31));
  }
  void TearDown() override { dialog.Destroy(); }
  void Post(HWND w, UINT message, int x, int y) {
    // Coordinates are packed into lParam as 16-bit words, the way mouse messages carry them;
    // messages are posted, not sent, so nothing happens until the queue is pumped.
    PostMessageW(w, message, 0, MAKELPARAM(static_cast<WORD>(x), static_cast<WORD>(y)));
  }

  RecordingDialog dialog;
  HWND combo = nullptr, list = nullptr, slider = nullptr;
};

TEST_F(DialogControls, TemplateUnitsBecomePixels) {
  EXPECT_EQ(DialogUnitsToPixelsX(381), 572);
  EXPECT_EQ(DialogUnitsToPixelsY(143), 232);
}

TEST_F(DialogControls, SelectionByMessageNeverNotifies) {
  // Selections set by message change state but send no notification to the parent, which the empty
  // event list checks.
  SendMessageW(combo, CB_SETCURSEL, 2, 0);
  SendMessageW(list, LB_SETCURSEL, 1, 0);
  SendMessageW(slider, TBM_SETPOS, TRUE, 9);
  PumpWaitingMessages();
  EXPECT_TRUE(dialog.events.empty());
  EXPECT_EQ(SendMessageW(combo, CB_GETCURSEL, 0, 0), 2);
  // Index 7 is past the three items, so CB_SETCURSEL fails with CB_ERR and also clears the
  // selection, leaving -1.
  EXPECT_EQ(SendMessageW(combo, CB_SETCURSEL, 7, 0), CB_ERR);
  EXPECT_EQ(SendMessageW(combo, CB_GETCURSEL, 0, 0), -1);
}

TEST_F(DialogControls, UserChoicesNotifyAndDisabledControlsIgnoreThem) {
  Post(combo, WM_LBUTTONDOWN, 4, 5);                                              // opens
  // The list opens under the edit part, so one edit height plus one item height plus 3 pixels
  // lands inside the second item.
  Post(combo, WM_LBUTTONDOWN, 4, kComboEditHeight + kComboItemHeight + 3);        // picks "b"
  // Two item heights plus 3 pixels lands inside the third item, index 2.
  Post(list, WM_LBUTTONDOWN, 4, 2 * kListItemHeight + 3);                         // clicks "c"
  PumpWaitingMessages();
  // The combo is disabled only after the first clicks are pumped; the clicks that follow must
  // change neither the selection nor the events.
  EnableWindow(combo, FALSE);
  Post(combo, WM_LBUTTONDOWN, 4, 5);
  Post(combo, WM_LBUTTONDOWN, 4, kComboEditHeight + 3);
  PumpWaitingMessages();
  EXPECT_EQ(dialog.events, (std::vector<std::string>{"combo", "list"}));
  EXPECT_EQ(SendMessageW(combo, CB_GETCURSEL, 0, 0), 1);
  EXPECT_EQ(SendMessageW(list, LB_GETCURSEL, 0, 0), 2);
}

TEST_F(DialogControls, ThumbTracksThenReportsItsFinalPosition) {
  Post(slider, WM_LBUTTONDOWN, TrackbarPixelFor(slider, 3), 5);
  Post(slider, WM_MOUSEMOVE, TrackbarPixelFor(slider, 3), 5);  // no move, no message
  Post(slider, WM_MOUSEMOVE, TrackbarPixelFor(slider, 40), 5);  // past the end: clamped
  Post(slider, WM_LBUTTONUP, TrackbarPixelFor(slider, 40), 5);
  PumpWaitingMessages();
  // Codes are TB_THUMBTRACK (5) on the press and on the move to 40, clamped to 31, then
  // TB_THUMBPOSITION (4) and TB_ENDTRACK (8) on release; the move that stays at 3 adds nothing.
  EXPECT_EQ(dialog.events, (std::vector<std::string>{"scroll 5 3", "scroll 5 31", "scroll 4 31", "scroll 8 0"}));
}

TEST_F(DialogControls, PeekFilterOnTheDialogCoversItsControls) {
  PostMessageW(combo, WM_KEYDOWN, VK_DOWN, 0);
  PostMessageW(list, WM_LBUTTONDOWN, 0, 0);
  MSG msg;
  // Filtering on the dialog's handle also returns messages queued for its child controls, so the
  // keyboard range finds the combo's key press.
  EXPECT_TRUE(PeekMessageW(&msg, dialog.GetSafeHwnd(), WM_KEYFIRST, WM_KEYLAST, PM_REMOVE));
  EXPECT_EQ(msg.hwnd, combo);
  EXPECT_TRUE(PeekMessageW(&msg, dialog.GetSafeHwnd(), WM_MOUSEFIRST, WM_MOUSEHWHEEL, PM_REMOVE));
  // Both posted messages have been removed, so even an unfiltered peek finds the queue empty.
  EXPECT_FALSE(PeekMessageW(&msg, dialog.GetSafeHwnd(), 0, 0, PM_REMOVE));
}

struct PrefixCase {
  const char16_t* text;
  const char16_t* shown;
};
// Lets gtest name a case by its source text; each UTF-16 unit becomes one char, enough for these
// ASCII texts.
void PrintTo(const PrefixCase& c, std::ostream* os) { *os << std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)); }

class PrefixRule : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(PrefixRule, ShowsWhatTheTextMeans) {
  EXPECT_EQ(PrefixDisplayText(GetParam().text), GetParam().shown);
  // Escaping the shown text and applying the rule again must give it back unchanged, for example
  // "A & B" to "A && B" and back.
  EXPECT_EQ(PrefixDisplayText(EscapePrefixes(GetParam().shown)), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Texts, PrefixRule,
                         ::testing::Values(PrefixCase{u"&File", u"File"}, PrefixCase{u"A && B", u"A & B"},
                                           PrefixCase{u"end&", u"end"}, PrefixCase{u"&&&x", u"&x"},
                                           PrefixCase{u"plain", u"plain"}));

}  // namespace
