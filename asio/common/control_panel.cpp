/*
 * Reads the control-panel program's path from a machine-wide registry value in the 64-bit view and
 * starts it in a new console. readControlPanelPath checks the value's type and termination, so
 * launchControlPanel can pass the buffer straight to CreateProcessW. It can poll until the process
 * ends, and it closes both handles.
 */
#include "asio/common/control_panel.h"

#include "include/settings_keys.h"

namespace {
constexpr DWORD kPathBytes = 256;  // 127 characters and the terminator
constexpr DWORD kPollMs = 50;
constexpr DWORD kCreationFlags = CREATE_NEW_CONSOLE | NORMAL_PRIORITY_CLASS;
}  // namespace

int readControlPanelPath(WCHAR* buffer, DWORD* bytesInOut) {
  if (buffer == nullptr || bytesInOut == nullptr || *bytesInOut < sizeof(WCHAR)) return 0;
  DWORD capacity = *bytesInOut;
  // The buffer stays empty until a valid path is read, so every failing return leaves an empty
  // string.
  buffer[0] = 0;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kControlPanelLocationKey, 0, KEY_READ | KEY_WOW64_64KEY, &key) !=
      ERROR_SUCCESS)
    return 0;
  DWORD type = 0;
  DWORD bytes = capacity;
  LONG e = RegQueryValueExW(key, kControlPanelValue, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes);
  RegCloseKey(key);
  if (e != ERROR_SUCCESS || type != REG_SZ) {
    buffer[0] = 0;
    return 0;
  }
  DWORD chars = bytes / sizeof(WCHAR);
  // The chars == 0 case covers an empty value.
  if (chars == 0 || buffer[chars - 1] != 0) {
    // Stored without a terminator: it needs room for one.
    if ((chars + 1) * sizeof(WCHAR) > capacity) {
      buffer[0] = 0;
      return 0;
    }
    buffer[chars] = 0;
  }
  *bytesInOut = bytes;
  // An empty path counts as failure.
  return buffer[0] != 0 ? 1 : 0;
}

int launchControlPanel(int wait) {
  WCHAR path[kPathBytes / sizeof(WCHAR)] = {};
  DWORD bytes = sizeof path;
  if (!readControlPanelPath(path, &bytes)) return 0;
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info = {};
  if (!CreateProcessW(path, nullptr, nullptr, nullptr, FALSE, kCreationFlags, nullptr, nullptr, &startup,
                      &info))
    return 0;
  if (wait) {
    // Checks every 50 ms; any result other than a timeout, a failed wait included, ends the loop.
    while (WaitForSingleObject(info.hProcess, kPollMs) == WAIT_TIMEOUT) {
    }
  }
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);
  return 1;
}
