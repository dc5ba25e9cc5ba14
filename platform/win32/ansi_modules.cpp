/*
 * ANSI wrappers convert their arguments with FromAnsi, call the wide module and file-attribute
 * functions, and convert a returned path back with ToAnsi.
 */
#include "platform/win32/ansi_modules.h"

#include <cstring>
#include <vector>

#include "platform/win32/ansi_strings.h"
#include "platform/win32/last_error.h"

HMODULE GetModuleHandleA(LPCSTR moduleName) {
  if (moduleName == nullptr) return GetModuleHandleW(nullptr);
  return GetModuleHandleW(platform::win32::FromAnsi(moduleName).c_str());
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size) {
  // Key and file paths are bounded well below this; the wide call reports a longer one as cut.
  std::vector<WCHAR> wide(32768);
  DWORD length = GetModuleFileNameW(module, wide.data(), static_cast<DWORD>(wide.size()));
  if (length == 0) return 0;
  // Output size is checked only after the wide lookup succeeds, so an unknown module keeps the
  // wide call's error.
  if (fileName == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::string path = platform::win32::ToAnsi(std::u16string_view(wide.data(), length));
  // Truncation example: size 5 and a 7-byte path copy 4 bytes plus a terminator and return 5,
  // matching the wide call's cut-path result.
  if (path.size() >= size) {
    std::memcpy(fileName, path.data(), size - 1);
    fileName[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(fileName, path.c_str(), path.size() + 1);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(path.size());
}

DWORD GetFileAttributesA(LPCSTR fileName) {
  if (fileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_FILE_ATTRIBUTES;
  }
  return GetFileAttributesW(platform::win32::FromAnsi(fileName).c_str());
}
