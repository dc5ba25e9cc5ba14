// Debugger lines of the panel, formatted into a buffer of 1024 wide characters.
#pragma once

void debugOutput(const char* format, ...) __attribute__((format(printf, 1, 2)));
