// A person at the control panel. Every action is input posted to a control's window, as the mouse and
// keyboard deliver it: it takes effect when the panel's thread next reads its queue, and a disabled
// control ignores it.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "platform/win32/windows.h"

namespace sim::hosts {

class PanelUser {
 public:
  // Clicks the list item at `index` (items are kListItemHeight pixels tall, from the top).
  static void ClickListItem(HWND list, int index);
  // Opens the drop-down list and clicks the item at `index`.
  static void PickComboItem(HWND combo, int index);
  // Presses on the thumb at the first position, moves through the others (the thumb tracks), releases.
  static void DragSlider(HWND slider, std::initializer_list<int> positions);
  static void PressKey(HWND window, WPARAM virtualKey);
  // The close box of the caption.
  static void CloseDialog(HWND dialog);
  // What the user reads in a list (LB_GETCOUNT, LB_GETTEXT) or a combo's drop-down list (CB_GETCOUNT,
  // CB_GETLBTEXT); the control's own thread answers, so a refill under way is never seen halfway.
  static std::vector<std::u16string> ItemTexts(HWND control, UINT count, UINT getText);
};

}  // namespace sim::hosts
