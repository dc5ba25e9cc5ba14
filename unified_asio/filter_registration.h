// Registration of the unified driver as a COM in-process server (HKCR CLSID\{clsid}) and as an ASIO driver
// under HKLM "SOFTWARE\ASIO\ORVANE ASIO Device", where hosts look for drivers. ANSI calls throughout.
#pragma once

#include "platform/win32/windows.h"

inline constexpr int kFilterRegOk = 0;
inline constexpr int kFilterRegModuleNotLoaded = -101;  // no module of the library's file name
inline constexpr int kFilterRegNoModulePath = -102;
inline constexpr int kFilterRegBadClsid = -103;
inline constexpr int kFilterRegClsidNotAnsi = -104;
// A key or value could not be written; what the registration wrote is removed again.
inline constexpr int kFilterRegWriteFailed = -105;

int registerFilterDriver(REFCLSID clsid);
int unregisterFilterDriver(REFCLSID clsid);
// Deletes root\parentPath\name and all its subkeys, children first; 0 when something was deleted, else -1.
int removeRegKeyTree(HKEY root, const char* parentPath, const char* name);
