// Registered window messages: one number per name, machine-wide, in 0xC000..0xFFFF.
#pragma once

#include "platform/win32/win_types.h"

UINT RegisterWindowMessageW(LPCWSTR name);
