// Where the Win32 root keys live in the one registry tree. The only place that knows the mapping: the
// kernel's "\Registry\Machine" is HKEY_LOCAL_MACHINE, "\Registry\User" is HKEY_USERS, the current user is
// "\Registry\User\<sid>", and HKEY_CLASSES_ROOT is the machine's "Software\Classes".
#pragma once

#include <string>
#include <string_view>

namespace platform::registry {

inline constexpr std::u16string_view kMachineRoot = u"\\Registry\\Machine";
inline constexpr std::u16string_view kUsersRoot = u"\\Registry\\User";
inline constexpr std::u16string_view kClassesRoot = u"\\Registry\\Machine\\Software\\Classes";
// The account the simulated machine is logged on with unless a caller names another.
inline constexpr std::u16string_view kDefaultUserSid = u"S-1-5-21-1004336348-1177238915-682003330-1001";

// Win32 root name (long and short forms) -> kernel path. Current user rows resolve through the SID.
struct RootMapping {
  std::u16string_view win32Name;
  std::u16string_view shortName;
  std::u16string_view kernelPath;  // empty: the current user's key
};

inline constexpr RootMapping kRootMappings[] = {
    {u"HKEY_LOCAL_MACHINE", u"HKLM", kMachineRoot},
    {u"HKEY_USERS", u"HKU", kUsersRoot},
    {u"HKEY_CLASSES_ROOT", u"HKCR", kClassesRoot},
    {u"HKEY_CURRENT_USER", u"HKCU", u""},
};

// "\Registry\User\<sid>".
std::u16string UserKeyPath(std::u16string_view sid = kDefaultUserSid);

// Translates "HKEY_LOCAL_MACHINE\Software\X" (or "HKLM\...") into "\Registry\Machine\Software\X".
// Returns false for an unknown root name.
bool KernelPathFromWin32(std::u16string_view win32Path, std::u16string* kernelPath,
                         std::u16string_view sid = kDefaultUserSid);

// The reverse for export: "\Registry\Machine\..." -> "HKEY_LOCAL_MACHINE\...", "\Registry\User\..." ->
// "HKEY_USERS\...". Returns false for a path outside both roots.
bool Win32PathFromKernel(std::u16string_view kernelPath, std::u16string* win32Path);

}  // namespace platform::registry
