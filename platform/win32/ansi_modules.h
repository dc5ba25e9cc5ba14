// The ANSI forms of the module-table queries and of the file-attribute test; names and paths go through
// the ANSI code page.
#pragma once

#include "platform/win32/file_names.h"
#include "platform/win32/modules.h"

HMODULE GetModuleHandleA(LPCSTR moduleName);
// As the wide call: a path that does not fit is cut, terminated, and `size` is returned with
// ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size);
DWORD GetFileAttributesA(LPCSTR fileName);
