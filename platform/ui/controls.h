// The dialog controls as state models: each is a child window whose procedure keeps its items, selection,
// range and position, answers the control messages and turns a user's clicks and keys into the parent's
// notifications. Setting a selection by message never notifies; only the user's input does.
#pragma once

#include <string>
#include <vector>

#include "platform/ui/control_messages.h"
#include "platform/win32/windows.h"

BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* controls);

namespace platform::ui {

// Class names, as Windows knows them. The trackbar class exists in a process once it asked for the bar
// classes through InitCommonControlsEx.
inline constexpr char16_t kListBoxClass[] = u"ListBox";
inline constexpr char16_t kComboBoxClass[] = u"ComboBox";
inline constexpr char16_t kStaticClass[] = u"Static";
inline constexpr char16_t kButtonClass[] = u"Button";
inline constexpr char16_t kTrackbarClass[] = u"msctls_trackbar32";

// Geometry the user's clicks are measured in (client pixels of the control).
inline constexpr int kListItemHeight = 16;
inline constexpr int kComboEditHeight = 20;
inline constexpr int kComboItemHeight = 16;

// Registers the classes every process has (list box, combo box, static, button) once per process.
void EnsureStandardControlClasses();

// Read-only views of a control's state, for the drawing code and for tests.
struct ListItem {
  std::u16string text;
  LPARAM data = 0;
};
std::vector<ListItem> ControlItems(HWND control);  // list box or combo box items
int ControlFontWeight(HWND control);               // weight of the font set by WM_SETFONT, 0 for none
bool ComboDropped(HWND combo);
// The pixel width of a trackbar's channel, for converting a thumb position to a click point.
int TrackbarPixelFor(HWND trackbar, int position);

}  // namespace platform::ui
