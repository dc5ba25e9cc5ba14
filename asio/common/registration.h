// Registration of an ASIO driver's COM class and of its entry under the maker's software key, which the
// unified ASIO driver reads to find the per-device drivers; and the registry helpers it rests on.
#pragma once

#include "platform/win32/windows.h"

// registerDriver / unregisterDriver results.
inline constexpr int kRegOk = 0;
inline constexpr int kRegModuleNotLoaded = -101;
inline constexpr int kRegNoModulePath = -102;
inline constexpr int kRegBadClsid = -103;
inline constexpr int kRegClsidTooLong = -104;
// A registry write failed; what this call wrote was removed again, so nothing is half registered.
inline constexpr int kRegWriteFailed = -105;

inline constexpr DWORD kRegPathChars = 360;
inline constexpr DWORD kRegClsidChars = 100;

int registerDriver(REFCLSID clsid, const WCHAR* moduleName, const WCHAR* keyName, const WCHAR* description,
                   const WCHAR* threadingModel);
int unregisterDriver(REFCLSID clsid, const WCHAR* moduleName, const WCHAR* keyName);

// 0 when parentPath\name exists or was created; -1 when parentPath is missing or the creation failed.
int createRegPath(HKEY root, const WCHAR* parentPath, const WCHAR* name);
// Deletes parentPath\name with all its subkeys, children first. 0 when at least one key went, else -1.
int deleteRegKeyTree(HKEY root, const WCHAR* parentPath, const WCHAR* name);
// 1 when the key opens, 0 when not, -1 without a path.
int keyExists(HKEY root, const WCHAR* path);
// Reads a string value that fits `bufferBytes` together with its terminator; the text is always
// terminated. 0 or -1.
int readRegString(HKEY root, const WCHAR* path, const WCHAR* valueName, WCHAR* buffer, DWORD bufferBytes);
// Writes REG_SZ with its terminator into an existing key. 0 or -1.
int writeRegString(HKEY root, const WCHAR* path, const WCHAR* valueName, const WCHAR* text);
