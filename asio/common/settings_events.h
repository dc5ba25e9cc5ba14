// The settings events through which the panel tells a running isochronous ASIO driver that a per-user
// setting changed, and the store that carries them (CRegUtil2).
#pragma once

#include "asio/common/settings_store.h"

class SYNCOBJ {};

class SYNCOBJ_ASIO : public SYNCOBJ {
 public:
  // Creates the listener event (manual reset), the changed event (auto reset) and the unnamed quit event
  // (auto reset), none signalled. 1 on success; 0 with no handle left open.
  int createEvents();
  // Copies the three handles into `target` only when all three are set (1), else nothing (0). The copy
  // shares the handles; only the holder they came from closes them.
  int copyHandles(SYNCOBJ_ASIO& target) const;
  void closeHandles();

  HANDLE listenerEvent = nullptr;
  HANDLE changedEvent = nullptr;
  HANDLE quitEvent = nullptr;
};

class CRegUtil2 : public CmnRegUtil, public SYNCOBJ_ASIO {
 public:
  ~CRegUtil2() override;
};

// Sets the changed event when a driver listens (its listener event exists); otherwise does nothing.
void signalSettingsChanged();
// The panel's registered window message.
UINT registerPanelMessage();
