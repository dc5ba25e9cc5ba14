/*
 * Turns panel actions into posted mouse and key messages, with client coordinates computed from
 * the control metrics in platform::ui, and reads list or combo items back through sent messages.
 */
#include "sim/hosts/panel_user.h"

#include "platform/ui/controls.h"

namespace sim::hosts {
namespace {

void Click(HWND window, int x, int y) {
  // Each coordinate is truncated to 16 bits, and both messages carry the same point, so the press
  // and the release land together.
  const LPARAM point = MAKELPARAM(static_cast<WORD>(x), static_cast<WORD>(y));
  PostMessageW(window, WM_LBUTTONDOWN, 0, point);
  PostMessageW(window, WM_LBUTTONUP, 0, point);
}

}  // namespace

void PanelUser::ClickListItem(HWND list, int index) {
  // An x of 4 stays inside the left edge, and y is the middle of the row; for example, with
  // 16-pixel rows, index 2 gives 40.
  Click(list, 4, index * platform::ui::kListItemHeight + platform::ui::kListItemHeight / 2);
}

void PanelUser::PickComboItem(HWND combo, int index) {
  // The first click on the edit area opens the drop-down, and the second lands in the item's row
  // below that area.
  Click(combo, 4, platform::ui::kComboEditHeight / 2);
  Click(combo, 4,
        platform::ui::kComboEditHeight + index * platform::ui::kComboItemHeight + platform::ui::kComboItemHeight / 2);
}

void PanelUser::DragSlider(HWND slider, std::initializer_list<int> positions) {
  int x = 0;
  bool first = true;
  for (int position : positions) {
    x = platform::ui::TrackbarPixelFor(slider, position);
    // Every message uses y 8 and the pixel for each trackbar position; with no positions, only a
    // button-up at x 0 is posted.
    PostMessageW(slider, first ? WM_LBUTTONDOWN : WM_MOUSEMOVE, 0, MAKELPARAM(static_cast<WORD>(x), 8));
    first = false;
  }
  PostMessageW(slider, WM_LBUTTONUP, 0, MAKELPARAM(static_cast<WORD>(x), 8));
}

void PanelUser::PressKey(HWND window, WPARAM virtualKey) {
  PostMessageW(window, WM_KEYDOWN, virtualKey, 0);
  PostMessageW(window, WM_KEYUP, virtualKey, 0);
}

void PanelUser::CloseDialog(HWND dialog) { PostMessageW(dialog, WM_SYSCOMMAND, SC_CLOSE, 0); }

std::vector<std::u16string> PanelUser::ItemTexts(HWND control, UINT count, UINT getText) {
  std::vector<std::u16string> texts;
  // A negative count, such as an error return, makes the loop run zero times.
  const LRESULT n = SendMessageW(control, count, 0, 0);
  for (LRESULT i = 0; i < n; ++i) {
    WCHAR text[256] = {};
    SendMessageW(control, getText, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text));
    texts.emplace_back(text);
  }
  return texts;
}

}  // namespace sim::hosts
