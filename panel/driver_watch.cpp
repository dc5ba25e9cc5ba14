// The ASIO session watch: while no host holds the driver, a DSD rate an ASIO host stored is turned back
// into the PCM rate the device actually runs (rate / 32).
#include "asio/common/scoped_mutex.h"
#include "asio/common/settings_lock.h"
#include "include/named_objects.h"
#include "include/sample_rates.h"
#include "panel/control_panel_dialog.h"
#include "panel/debug_output.h"

// The thread is signalled and joined before the handles it waits on are closed. The thread handle
// is cleared, so a second Stop only closes the remaining handles.
void DriverWatch::Stop() {
  if (thread != nullptr) {
    SetEvent(stopEvent);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    thread = nullptr;
  }
  closeAndClearHandle(stopEvent);
  closeAndClearHandle(sessionMutex);
  closeAndClearHandle(sessionEvent);
}

// Creates the manual-reset session event, the shared session mutex and an unnamed stop event. On
// any failure it returns false, leaving the handles already made for Stop to close.
bool CAsioControlPanelDlg::startDriverWatch() {
  DriverWatch& w = m_driverWatch;
  w.owner = this;
  w.sessionEvent = CreateEventW(nullptr, TRUE, FALSE, kAsioSessionEventName);
  if (w.sessionEvent == nullptr) return false;
  w.sessionMutex = createSharedMutex(kAsioSessionMutexName, false);
  if (w.sessionMutex == nullptr) return false;
  w.stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (w.stopEvent == nullptr) return false;
  // The thread receives the watch record, reaching the dialog only through its owner field.
  w.thread = CreateThread(nullptr, 0, &CAsioControlPanelDlg::DriverWatchThread, &w, 0, nullptr);
  return w.thread != nullptr;
}

DWORD CAsioControlPanelDlg::DriverWatchThread(LPVOID parameter) {
  auto& w = *static_cast<DriverWatch*>(parameter);
  CAsioControlPanelDlg& dialog = *w.owner;
  for (;;) {
    const HANDLE sessionOrStop[2] = {w.sessionMutex, w.stopEvent};
    // Taking the session mutex means no host currently holds it; the stop event ends the thread
    // instead.
    const DWORD taken = WaitForMultipleObjects(2, sessionOrStop, FALSE, INFINITE);
    if (taken == WAIT_OBJECT_0 + 1) return 0;
    // An abandoned mutex is still owned by this thread, so it is handled like a normal
    // acquisition.
    if (taken == WAIT_OBJECT_0 || taken == WAIT_ABANDONED_0) {
      {
        ScopedMutex lock(&dialog.m_settingsLock);
        const DWORD rate = dialog.m_settings.getSamplingRate();
        // Under the settings lock, a stored DSD rate becomes its PCM rate, for example 2822400
        // becomes 88200.
        if (isDsdRate(rate)) dialog.m_settings.setSamplingRate(rate >> kDsdRateShift);
      }
      // The event is reset before the mutex is released, so the following wait returns only after
      // the event is set again.
      ResetEvent(w.sessionEvent);
      ReleaseMutex(w.sessionMutex);
    } else {
      // After a failed wait the thread still falls through to waiting on the event, rather than
      // spinning.
      debugOutput("session wait failed (%lu)\n", static_cast<unsigned long>(GetLastError()));
    }
    const HANDLE eventOrStop[2] = {w.sessionEvent, w.stopEvent};
    if (WaitForMultipleObjects(2, eventOrStop, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) return 0;
  }
}
