// The Win32 registry API over the machine's one registry tree (the kernel's Zw* routines see the same
// keys). HKEY_LOCAL_MACHINE and HKEY_USERS are the tree's roots, HKEY_CURRENT_USER is the calling process's
// account under HKEY_USERS, and HKEY_CLASSES_ROOT is one view merging the user's and the machine's
// "Software\Classes": a key the user has wins, new keys go to the machine. KEY_WOW64_32KEY on a root
// handle redirects "Software" to its "WOW6432Node" as 64-bit Windows does; the 64-bit view is the
// native one. Key handles live in the process's handle table with the rights asked for. Keys carry no
// security descriptor of their own: every account may open every key.
#pragma once

#include "platform/km/registry.h"  // shared registry constants

#include <functional>
#include <string>

#include "platform/win32/win_types.h"

inline constexpr DWORD REG_NOTIFY_THREAD_AGNOSTIC = 0x10000000;

inline constexpr DWORD RRF_RT_REG_NONE = 0x1;
inline constexpr DWORD RRF_RT_REG_SZ = 0x2;
inline constexpr DWORD RRF_RT_REG_EXPAND_SZ = 0x4;
inline constexpr DWORD RRF_RT_REG_BINARY = 0x8;
inline constexpr DWORD RRF_RT_REG_DWORD = 0x10;
inline constexpr DWORD RRF_RT_REG_MULTI_SZ = 0x20;
inline constexpr DWORD RRF_RT_REG_QWORD = 0x40;
inline constexpr DWORD RRF_RT_ANY = 0xFFFF;
inline constexpr DWORD RRF_NOEXPAND = 0x10000000;
inline constexpr DWORD RRF_ZEROONFAILURE = 0x20000000;

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM desired, PHKEY result);
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options,
                        REGSAM desired, const SECURITY_ATTRIBUTES* sa, PHKEY result, LPDWORD disposition);
LSTATUS RegCloseKey(HKEY key);
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD bytes);
LSTATUS RegGetValueW(HKEY key, LPCWSTR subKey, LPCWSTR valueName, DWORD flags, LPDWORD type, PVOID data,
                     LPDWORD bytes);
LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                       DWORD bytes);
LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName);
LSTATUS RegEnumKeyW(HKEY key, DWORD index, LPWSTR name, DWORD nameChars);
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameChars, LPDWORD reserved,
                      LPWSTR keyClass, LPDWORD classChars, PFILETIME lastWriteTime);
LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameChars, LPDWORD reserved, LPDWORD type,
                      LPBYTE data, LPDWORD bytes);
LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, LPDWORD classChars, LPDWORD reserved, LPDWORD subKeys,
                         LPDWORD maxSubKeyChars, LPDWORD maxClassChars, LPDWORD values,
                         LPDWORD maxValueNameChars, LPDWORD maxValueBytes, LPDWORD securityDescriptorBytes,
                         PFILETIME lastWriteTime);
// Refuses a key that still has subkeys (ERROR_ACCESS_DENIED, as Windows does).
LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey);
LSTATUS RegDeleteKeyExW(HKEY key, LPCWSTR subKey, REGSAM desired, DWORD reserved);
LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey);
// One-shot: the event is set on the first matching change, when the key is deleted, or when the handle
// the watch was made on is closed. Works across threads: any thread's change sets it.
LSTATUS RegNotifyChangeKeyValue(HKEY key, BOOL watchSubtree, DWORD filter, HANDLE event, BOOL asynchronous);

namespace platform::win32 {

// Fault injection for tests: every key creation and value write asks `fault` first (with the kernel path
// of the key and, for a value, its name); a non-zero result fails the call with that error. An empty
// function removes the fault.
struct RegistryWrite {
  bool createKey;
  std::u16string keyPath;
  std::u16string valueName;
};
void SetRegistryWriteFault(std::function<LONG(const RegistryWrite&)> fault);

// The keys every Windows installation has (HKEY_CLASSES_ROOT\CLSID, HKEY_LOCAL_MACHINE\SOFTWARE and
// SYSTEM, the current user's Software), for a machine or test that starts from an empty tree.
void CreateBaseKeys();

}  // namespace platform::win32
