// The program image's one export and its static application object.
#include "panel/control_panel_app.h"

namespace {
CAsioControlPanelApp theApp;
}

extern "C" __attribute__((visibility("default"))) int wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
  return platform::ui::AfxWinMain();
}
