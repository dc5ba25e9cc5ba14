// The ANSI registry calls, over the same tree as the wide ones. Names and string data go through the ANSI
// code page; string values are stored wide, as Windows stores them, so either side reads what the other
// wrote. Like Windows, a string read back carries exactly the characters stored: a value stored without its
// terminator comes back without one.
#pragma once

#include "platform/win32/registry.h"

// Opens with full access (every account may open every key here).
LSTATUS RegOpenKeyA(HKEY key, LPCSTR subKey, PHKEY result);
LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM desired, PHKEY result);
// Opens the key, creating it (and any missing parents) when needed.
LSTATUS RegCreateKeyA(HKEY key, LPCSTR subKey, PHKEY result);
LSTATUS RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD bytes);
// For string types *bytes counts ANSI bytes.
LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD bytes);
// ERROR_MORE_DATA when the name and its terminator do not fit `nameChars`.
LSTATUS RegEnumKeyA(HKEY key, DWORD index, LPSTR name, DWORD nameChars);
// Refuses a key that still has subkeys, as the wide call does.
LSTATUS RegDeleteKeyA(HKEY key, LPCSTR subKey);
