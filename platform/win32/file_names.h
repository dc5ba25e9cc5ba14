// Windows file names on the host's file system: separators of either kind, "X:\" drives mapped onto host
// folders, components matched without regard to case, and a library built here as "name.so" answering to
// "name.dll", the name Windows code uses for it.
#pragma once

#include <string>

#include "platform/win32/win_types.h"

namespace platform::win32 {

// The host file behind a Windows path; empty when there is none.
std::string HostPath(std::u16string_view windowsPath);
// How a host file shows to Windows code: its path with "name.so" shown as "name.dll".
std::u16string WindowsPath(const std::string& hostPath);
// Maps a drive letter onto a host folder ("C" -> "/tmp/machine/c"); an empty folder removes the mapping.
void MapDrive(WCHAR letter, const std::string& hostFolder);

}  // namespace platform::win32

inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
DWORD GetFileAttributesW(LPCWSTR fileName);
