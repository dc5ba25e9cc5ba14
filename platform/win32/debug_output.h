// The debugger output call of user mode: the text goes to the debugger lines of the trace sink.
#pragma once

#include "platform/win32/win_types.h"

void OutputDebugStringA(LPCSTR text);
void OutputDebugStringW(LPCWSTR text);
