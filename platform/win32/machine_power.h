// The machine's sleep and end of session as applications see them. A suspend tells every top-level window
// (WM_POWERBROADCAST, PBT_APMSUSPEND, sent and answered) before the started devices go to D3; a resume
// brings the devices back to D0 and then tells the windows (PBT_APMRESUMEAUTOMATIC, then
// PBT_APMRESUMESUSPEND). Tests that need a device slower to wake than the broadcast use the steps apart.
// The end of a session asks every window (WM_QUERYENDSESSION) and then tells each the outcome (WM_ENDSESSION).
#pragma once

#include "platform/km/io.h"
#include "platform/win32/window_types.h"

namespace platform::win32::machine {

// Sends WM_POWERBROADCAST with `event` to every top-level window.
void BroadcastPowerEvent(WPARAM event);
// Every started device to `state` (D0 is not queried first; a lower state is, and a veto keeps the device
// where it was). Returns the first failure, or STATUS_SUCCESS.
NTSTATUS SetStartedDevicesPower(DEVICE_POWER_STATE state);

// PBT_APMSUSPEND to the windows, then the devices to D3.
NTSTATUS Suspend();
// The devices to D0, then the resume events to the windows.
NTSTATUS Resume();

// WM_QUERYENDSESSION to every window; then WM_ENDSESSION with wParam TRUE when every window agreed, FALSE
// otherwise. Returns whether the session ends.
bool EndSession(LPARAM reason = ENDSESSION_LOGOFF);

}  // namespace platform::win32::machine
