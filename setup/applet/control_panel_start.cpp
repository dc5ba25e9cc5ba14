// CPL_DBLCLK: the control-panel program named under the setup key is started and let go.
#include "include/settings_keys.h"
#include "setup/applet/applet.h"

namespace {

// Named by the installer of a package that serves devices of the foreign service.
constexpr WCHAR kAsioDeviceSetupKey[] = u"SOFTWARE\\ORVANE\\ORVANE ASIO Device Setup";
constexpr DWORD kCreationFlags = CREATE_NEW_CONSOLE | NORMAL_PRIORITY_CLASS;

}  // namespace

BOOL readAppletControlPanelPath(WCHAR (&path)[128]) {
  const WCHAR* keyPath = isDeviceServicePresent() ? kAsioDeviceSetupKey : kControlPanelLocationKey;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
    return FALSE;
  for (WCHAR& c : path) c = 0;
  DWORD bytes = sizeof path;
  // The value's type is not looked at: the installer writes a string there.
  const LONG result =
      RegQueryValueExW(key, kControlPanelValue, nullptr, nullptr, reinterpret_cast<BYTE*>(path), &bytes);
  RegCloseKey(key);
  if (result != ERROR_SUCCESS) return FALSE;
  path[127] = 0;  // a value that fills the buffer without a terminator is cut to 127 characters
  return TRUE;
}

void startControlPanelProgram() {
  WCHAR path[128];
  if (!readAppletControlPanelPath(path)) return;
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started = {};
  if (!CreateProcessW(path, nullptr, nullptr, nullptr, FALSE, kCreationFlags, nullptr, nullptr, &startup,
                      &started))
    return;
  // The program runs on its own; the applet keeps no handle of it.
  CloseHandle(started.hProcess);
  CloseHandle(started.hThread);
}
