// Messages, notifications and styles of the dialog controls (list box, combo box, trackbar, static), with
// their Windows values. Our own declarations.
#pragma once

#include "platform/win32/window_types.h"

inline constexpr UINT WM_SETTEXT = 0x000C;
inline constexpr UINT WM_PAINT = 0x000F;
inline constexpr UINT WM_SETFONT = 0x0030;
inline constexpr UINT WM_GETFONT = 0x0031;
inline constexpr UINT WM_DRAWITEM = 0x002B;
inline constexpr UINT WM_QUERYDRAGICON = 0x0037;
inline constexpr UINT WM_SETICON = 0x0080;
// WM_KEYFIRST through WM_KEYLAST bound the keyboard messages.
inline constexpr UINT WM_KEYFIRST = 0x0100;
inline constexpr UINT WM_KEYDOWN = 0x0100;
inline constexpr UINT WM_KEYUP = 0x0101;
inline constexpr UINT WM_CHAR = 0x0102;
inline constexpr UINT WM_KEYLAST = 0x0109;
inline constexpr UINT WM_INITDIALOG = 0x0110;
inline constexpr UINT WM_COMMAND = 0x0111;
inline constexpr UINT WM_SYSCOMMAND = 0x0112;
inline constexpr UINT WM_HSCROLL = 0x0114;
inline constexpr UINT WM_MOUSEFIRST = 0x0200;
inline constexpr UINT WM_MOUSEMOVE = 0x0200;
inline constexpr UINT WM_LBUTTONDOWN = 0x0201;
inline constexpr UINT WM_LBUTTONUP = 0x0202;
inline constexpr UINT WM_MOUSEHWHEEL = 0x020E;

// A WM_SYSCOMMAND wParam is compared after masking off its low four bits, so 0xF061 also counts as
// SC_CLOSE.
inline constexpr WPARAM SC_CLOSE = 0xF060;
inline constexpr WPARAM VK_RETURN = 0x0D;
inline constexpr WPARAM VK_ESCAPE = 0x1B;
inline constexpr WPARAM VK_LEFT = 0x25;
inline constexpr WPARAM VK_UP = 0x26;
inline constexpr WPARAM VK_RIGHT = 0x27;
inline constexpr WPARAM VK_DOWN = 0x28;

// A WM_COMMAND with one of these ids and notification code 0 ends a dialog with that id as its
// result. Enter and Escape produce them.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
// These index the dialog's two-entry icon array, and WM_SETICON and WM_GETICON ignore any larger
// wParam.
inline constexpr WPARAM ICON_SMALL = 0;
inline constexpr WPARAM ICON_BIG = 1;

// List box.
inline constexpr UINT LB_ADDSTRING = 0x0180;
inline constexpr UINT LB_RESETCONTENT = 0x0184;
inline constexpr UINT LB_SETCURSEL = 0x0186;
inline constexpr UINT LB_GETCURSEL = 0x0188;
inline constexpr UINT LB_GETTEXT = 0x0189;
inline constexpr UINT LB_GETTEXTLEN = 0x018A;
inline constexpr UINT LB_GETCOUNT = 0x018B;
// Travels in the high word of WM_COMMAND's wParam, and only after a user's click on a list box
// that has LBS_NOTIFY.
inline constexpr UINT LBN_SELCHANGE = 1;
// The answer for an index outside the items, and the selection reported when none is set.
inline constexpr LRESULT LB_ERR = -1;
inline constexpr DWORD LBS_NOTIFY = 0x0001;
inline constexpr DWORD LBS_OWNERDRAWFIXED = 0x0010;
inline constexpr DWORD LBS_HASSTRINGS = 0x0040;
inline constexpr DWORD LBS_NOINTEGRALHEIGHT = 0x0100;

// Combo box.
inline constexpr UINT CB_ADDSTRING = 0x0143;
inline constexpr UINT CB_GETCOUNT = 0x0146;
inline constexpr UINT CB_GETCURSEL = 0x0147;
inline constexpr UINT CB_GETLBTEXT = 0x0148;
inline constexpr UINT CB_RESETCONTENT = 0x014B;
inline constexpr UINT CB_SETCURSEL = 0x014E;
inline constexpr UINT CB_SHOWDROPDOWN = 0x014F;
inline constexpr UINT CB_GETITEMDATA = 0x0150;
inline constexpr UINT CB_SETITEMDATA = 0x0151;
inline constexpr UINT CB_GETDROPPEDSTATE = 0x0157;
// Same value as LBN_SELCHANGE; message maps tell the two apart by the control id in the low word.
inline constexpr UINT CBN_SELCHANGE = 1;
inline constexpr LRESULT CB_ERR = -1;
inline constexpr DWORD CBS_DROPDOWNLIST = 0x0003;

// Trackbar.
inline constexpr UINT TBM_GETPOS = WM_USER;
inline constexpr UINT TBM_GETRANGEMIN = WM_USER + 1;
inline constexpr UINT TBM_GETRANGEMAX = WM_USER + 2;
// The position goes in lParam and is clamped to the range; no notification follows.
inline constexpr UINT TBM_SETPOS = WM_USER + 5;
// lParam carries the minimum in its low word and the maximum in its high word, each read back as a
// signed 16-bit value, so MAKELPARAM(-10, 10) sets -10..10.
inline constexpr UINT TBM_SETRANGE = WM_USER + 6;
// Codes in the low word of WM_HSCROLL's wParam, with the position in the high word. Keys send
// LINEUP or LINEDOWN, a drag sends THUMBTRACK, and a release sends THUMBPOSITION then ENDTRACK.
inline constexpr UINT TB_LINEUP = 0;
inline constexpr UINT TB_LINEDOWN = 1;
inline constexpr UINT TB_PAGEUP = 2;
inline constexpr UINT TB_PAGEDOWN = 3;
inline constexpr UINT TB_THUMBPOSITION = 4;
inline constexpr UINT TB_THUMBTRACK = 5;
inline constexpr UINT TB_TOP = 6;
inline constexpr UINT TB_BOTTOM = 7;
inline constexpr UINT TB_ENDTRACK = 8;
inline constexpr DWORD TBS_BOTH = 0x0008;
inline constexpr DWORD TBS_NOTICKS = 0x0010;

// Static and group box.
inline constexpr DWORD SS_CENTER = 0x0001;
inline constexpr DWORD SS_BLACKFRAME = 0x0007;
inline constexpr DWORD SS_REALSIZEIMAGE = 0x0800;
inline constexpr DWORD SS_SUNKEN = 0x1000;
inline constexpr DWORD BS_GROUPBOX = 0x0007;

// Common controls.
struct INITCOMMONCONTROLSEX {
  // Must equal sizeof(INITCOMMONCONTROLSEX), or InitCommonControlsEx fails with
  // ERROR_INVALID_PARAMETER.
  DWORD dwSize;
  DWORD dwICC;
};
// Asks InitCommonControlsEx for the trackbar class on top of the standard ones.
inline constexpr DWORD ICC_BAR_CLASSES = 0x00000004;

// Both read only the low 32 bits: 0x00280010 gives LOWORD 0x0010 and HIWORD 0x0028. The results
// are unsigned, so a click at y = -1 reads as 65535.
inline constexpr WORD LOWORD(ULONG_PTR v) { return static_cast<WORD>(v & 0xFFFF); }
inline constexpr WORD HIWORD(ULONG_PTR v) { return static_cast<WORD>((v >> 16) & 0xFFFF); }
inline constexpr WPARAM MAKEWPARAM(WORD low, WORD high) { return static_cast<WPARAM>(low) | (static_cast<WPARAM>(high) << 16); }
// Goes through DWORD so the packed value stays non-negative: MAKELPARAM(0xFFFF, 0x0064) is
// 0x0064FFFF.
inline constexpr LPARAM MAKELPARAM(WORD low, WORD high) { return static_cast<LPARAM>(static_cast<DWORD>(low) | (static_cast<DWORD>(high) << 16)); }
