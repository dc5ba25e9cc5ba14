// Starting the control-panel program named by the installer.
#pragma once

#include "platform/win32/windows.h"

// Reads "ControlPanel" (REG_SZ only) into `buffer`; *bytesInOut gives the buffer's size and receives the
// bytes read. The text is always terminated inside the buffer. 1 on success, 0 otherwise.
int readControlPanelPath(WCHAR* buffer, DWORD* bytesInOut);
// Starts the program (with `wait` set, until it has ended). 1 when it was started, 0 when the path
// cannot be read or the program cannot be started.
int launchControlPanel(int wait);
