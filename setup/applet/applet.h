// The Control Panel applet's pieces: its resources, its trace provider, the start of the control-panel
// program, and the look for a device of the foreign service that picks the key naming the program.
#pragma once

#include "platform/win32/cpl.h"
#include "platform/win32/windows.h"

inline constexpr int kAppletIcon = 101;
inline constexpr int kAppletName = 102;
inline constexpr int kAppletInfo = 103;

void RegisterAppletTrace();
void UnregisterAppletTrace();
void TraceApplet(const char* text);

// Reads "ControlPanel" under the key that applies into `path` (128 characters); FALSE when there is none
// that fits.
BOOL readAppletControlPanelPath(WCHAR (&path)[128]);
// Starts the program named there and lets it go; nothing happens when it cannot be read or started.
void startControlPanelProgram();

// TRUE when a present audio interface belongs to a device of the service "orvane_audio_svc".
BOOL isDeviceServicePresent();
