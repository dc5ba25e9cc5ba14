/*
 * Creates and closes the three settings events a driver waits on, and lets the panel signal a
 * change only while a driver listens. createEvents builds them in order, each only when the one
 * before succeeded, so a single null check on the last covers all three.
 */
#include "asio/common/settings_events.h"

#include "asio/common/scoped_mutex.h"
#include "include/named_objects.h"
#include "include/settings_keys.h"

int SYNCOBJ_ASIO::createEvents() {
  // Closing first lets a repeated call replace earlier handles rather than leave them open.
  closeHandles();
  listenerEvent = CreateEventW(nullptr, TRUE, FALSE, kSettingsListenerEventName);
  if (listenerEvent != nullptr) changedEvent = CreateEventW(nullptr, FALSE, FALSE, kSettingsChangedEventName);
  if (changedEvent != nullptr) quitEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (quitEvent == nullptr) {
    closeHandles();
    return 0;
  }
  return 1;
}

int SYNCOBJ_ASIO::copyHandles(SYNCOBJ_ASIO& target) const {
  if (listenerEvent == nullptr || changedEvent == nullptr || quitEvent == nullptr) return 0;
  target.listenerEvent = listenerEvent;
  target.changedEvent = changedEvent;
  target.quitEvent = quitEvent;
  return 1;
}

void SYNCOBJ_ASIO::closeHandles() {
  closeAndClearHandle(changedEvent);
  closeAndClearHandle(quitEvent);
  closeAndClearHandle(listenerEvent);
}

CRegUtil2::~CRegUtil2() { closeHandles(); }

void signalSettingsChanged() {
  // The listener handle is opened only to learn whether a driver created the event, and is closed
  // at once.
  HANDLE listener = OpenEventW(SYNCHRONIZE, FALSE, kSettingsListenerEventName);
  if (listener == nullptr) return;
  CloseHandle(listener);
  HANDLE changed = OpenEventW(EVENT_MODIFY_STATE, FALSE, kSettingsChangedEventName);
  if (changed == nullptr) return;
  SetEvent(changed);
  CloseHandle(changed);
}

UINT registerPanelMessage() { return RegisterWindowMessageW(kControlPanelTitle); }
