// CPlApplet: one entry, "ORVANE Audio Driver Control Panel", that starts the control-panel program.
#include "setup/applet/applet.h"

extern "C" LONG CPlApplet(HWND controlPanel, UINT message, LPARAM lParam1, LPARAM lParam2) {
  (void)controlPanel;
  (void)lParam1;
  switch (message) {
    case CPL_INIT:
      RegisterAppletTrace();
      return 1;
    case CPL_GETCOUNT:
      return 1;
    case CPL_INQUIRE: {
      auto* info = reinterpret_cast<LPCPLINFO>(lParam2);
      if (info != nullptr) *info = {kAppletIcon, kAppletName, kAppletInfo, 0};
      return 0;
    }
    case CPL_DBLCLK:
      startControlPanelProgram();
      return 0;
    case CPL_STOP:
      TraceApplet("CPL_STOP");
      return 0;
    case CPL_EXIT:
      UnregisterAppletTrace();
      return 0;
    default:  // CPL_SELECT and CPL_NEWINQUIRE among them
      return 0;
  }
}
