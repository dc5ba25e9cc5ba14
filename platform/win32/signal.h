// A kernel event the layer signals for its own objects (a thread or process ended, a thread must stop),
// so that Win32 waits treat them like every other dispatcher object.
#pragma once

#include "platform/km/dispatcher.h"

namespace platform::win32 {

struct WaitableSignal {
  explicit WaitableSignal(bool manualReset = true, bool initial = false) {
    KeInitializeEvent(&event, manualReset ? NotificationEvent : SynchronizationEvent, initial ? TRUE : FALSE);
  }
  void Set() { KeSetEvent(&event, 0, FALSE); }
  bool IsSet() { return KeReadStateEvent(&event) != 0; }
  KEVENT event;
};

}  // namespace platform::win32
