// COM on the simulated machine: per-thread initialisation, and in-process activation that finds a class's
// library under HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32 and loads it into the calling process.
// Each process keeps the libraries COM loaded for it until CoFreeUnusedLibraries finds them unused, the
// thread that loaded them uninitialises COM for the last time, or the process ends.
#pragma once

#include <string>
#include <vector>

#include "platform/com/com_types.h"

HRESULT CoInitialize(LPVOID reserved);
HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
void CoUninitialize();
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, LPVOID serverInfo, REFIID iid, LPVOID* object);
HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID iid, LPVOID* object);
void CoFreeUnusedLibraries();
void CoFreeUnusedLibrariesEx(DWORD delay, DWORD reserved);

using DllGetClassObjectFunction = HRESULT (*)(REFCLSID, REFIID, LPVOID*);
using DllCanUnloadNowFunction = HRESULT (*)();
using DllRegisterServerFunction = HRESULT (*)();

namespace platform::com {

// How many times the calling thread has initialised COM (0 when it has not).
int ThreadInitCount();
// The libraries COM holds for the calling process, as their module file names.
std::vector<std::u16string> LoadedServers();

}  // namespace platform::com
