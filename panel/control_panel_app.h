// The control-panel program's application object: one panel per machine; a second start brings the
// running one to the front and ends.
#pragma once

#include "platform/ui/app.h"

class CAsioControlPanelApp : public platform::ui::CWinApp {
 public:
  ~CAsioControlPanelApp() override;
  BOOL InitInstance() override;
};

// Window-enumeration callback: activates the running panel (same title, same program file name) and
// stops the enumeration; TRUE to go on.
BOOL ActivateRunningPanel(HWND window, LPARAM);
