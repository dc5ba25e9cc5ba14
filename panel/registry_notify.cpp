/*
 * Turns watcher change callbacks into WM_APP posts; destruction stops the watch threads.
 */
#include "panel/registry_notify.h"

#include "panel/control_panel_dialog.h"

CRegistryNotify::~CRegistryNotify() { Stop(); }

void CRegistryNotify::onChange() {
  if (CAsioControlPanelDlg* owner = owner_.load()) PostMessageW(owner->GetSafeHwnd(), WM_APP, 0, 0);
}
