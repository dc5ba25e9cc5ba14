/*
 * Builds the control panel's dialog template: window style, caption, font, and each control's
 * class, text, style and position in dialog units.
 */
#include "panel/dialog_template.h"

#include <iterator>

#include "panel/resource_ids.h"

namespace {

using platform::ui::DialogItem;
using platform::ui::kButtonClass;
using platform::ui::kComboBoxClass;
using platform::ui::kListBoxClass;
using platform::ui::kStaticClass;
using platform::ui::kTrackbarClass;

// The modal-frame style bit, defined here with its Win32 value.
constexpr DWORD DS_MODALFRAME = 0x80;
constexpr DWORD kVisible = WS_VISIBLE;

// Items are created in this order, which sets the tab order. Both logo placeholders lack
// WS_VISIBLE: they only supply rectangles for the dialog's own painting. The mode and rate
// controls start disabled.
constexpr DialogItem kItems[] = {
    {IDC_DEVICE_LIST, kListBoxClass, u"",
     kVisible | WS_TABSTOP | WS_BORDER | WS_VSCROLL | LBS_OWNERDRAWFIXED | LBS_HASSTRINGS | LBS_NOTIFY |
         LBS_NOINTEGRALHEIGHT,
     6, 6, 162, 84},
    {IDC_SETTING_GROUP, kButtonClass, u"Setting", kVisible | BS_GROUPBOX, 181, 6, 192, 84},
    {IDC_BUFFER_SLIDER, kTrackbarClass, u"", kVisible | WS_TABSTOP | TBS_BOTH | TBS_NOTICKS, 187, 30, 180, 15},
    {IDC_LATENCY_LABEL, kStaticClass, u"Latency:", kVisible, 211, 18, 38, 8},
    {IDC_LATENCY_TEXT, kStaticClass, u"--.- ms ( ---- samples )", kVisible, 256, 18, 116, 8},
    {IDC_MODE_LABEL, kStaticClass, u"Mode", kVisible | WS_DISABLED, 199, 54, 18, 8},
    {IDC_MODE_COMBO, kComboBoxClass, u"", kVisible | WS_DISABLED | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST, 256,
     52, 66, 84},
    {IDC_RATE_LABEL, kStaticClass, u"Sampling Rate", kVisible | WS_DISABLED, 199, 73, 46, 8},
    {IDC_RATE_COMBO, kComboBoxClass, u"", kVisible | WS_DISABLED | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST, 256,
     71, 66, 66},
    {IDC_ABOUT_TEXT, kStaticClass,
     u"ORVANE Audio Driver for USB audio devices\nCopyright (C) ORVANE. All rights reserved.", kVisible | SS_SUNKEN,
     181, 96, 192, 42},
    {IDC_FIRST_LOGO, kStaticClass, u"", SS_BLACKFRAME | SS_REALSIZEIMAGE, 6, 90, 75, 53},
    {IDC_SECOND_LOGO, kStaticClass, u"", SS_BLACKFRAME, 95, 96, 62, 38},
    {IDC_CREDIT_LINE, kStaticClass, u"Powered by KESTRELON", kVisible | SS_CENTER, 83, 130, 88, 8},
};

}  // namespace

// A 381x143 dialog-unit window in 8-point MS Shell Dlg. The item count is taken from the table, so
// adding an item needs no separate count.
const platform::ui::DialogTemplate kControlPanelTemplate = {
    IDD_CONTROL_PANEL,
    WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | DS_MODALFRAME,
    WS_EX_APPWINDOW,
    381,
    143,
    u"ZOL-ASIO Control Panel",
    u"MS Shell Dlg",
    8,
    kItems,
    std::size(kItems),
};
