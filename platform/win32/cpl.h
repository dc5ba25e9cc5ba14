// The Control Panel applet interface: the messages Control Panel sends an applet's CPlApplet and the
// record an applet fills for each entry.
#pragma once

#include "platform/win32/window_types.h"

inline constexpr UINT CPL_INIT = 1;
inline constexpr UINT CPL_GETCOUNT = 2;
inline constexpr UINT CPL_INQUIRE = 3;
inline constexpr UINT CPL_SELECT = 4;
inline constexpr UINT CPL_DBLCLK = 5;
inline constexpr UINT CPL_STOP = 6;
inline constexpr UINT CPL_EXIT = 7;
inline constexpr UINT CPL_NEWINQUIRE = 8;

struct CPLINFO {
  int idIcon;
  int idName;
  int idInfo;
  LONG_PTR lData;
};
using LPCPLINFO = CPLINFO*;

using APPLET_PROC = LONG (*)(HWND controlPanel, UINT message, LPARAM lParam1, LPARAM lParam2);
