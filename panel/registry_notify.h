// The dialog's settings watcher: each change of the watched key becomes a WM_APP (wParam 0) posted to the
// owner's window.
#pragma once

#include <atomic>

#include "panel/registry_watcher.h"

class CAsioControlPanelDlg;

class CRegistryNotify : public CRegKeyWatcher {
 public:
  using CRegKeyWatcher::CRegKeyWatcher;
  ~CRegistryNotify() override;
  // Null detaches the dialog: a callback already past this point still posts to the window, which the
  // dialog keeps alive until the threads are stopped.
  void setOwner(CAsioControlPanelDlg* owner) { owner_.store(owner); }
  void onChange() override;

 private:
  std::atomic<CAsioControlPanelDlg*> owner_{nullptr};
};
