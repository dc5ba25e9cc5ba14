// Makes "orvane_asio_cpl.exe" a program CreateProcessW can start: each start is a simulated process that
// maps its own copy of the program image and runs its entry.
#pragma once

#include <string>

// `imageHostPath` is the built program image.
void registerControlPanelProgram(const std::string& imageHostPath);
void unregisterControlPanelProgram();
