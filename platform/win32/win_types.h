// Win32 base types, error codes, wait results and access rights with their Windows widths and values.
// Our own declarations of what the package's user-mode code expects; not taken from any SDK.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/km/nt_types.h"
#include "platform/km/object_manager.h"  // standard and generic access rights
#include "platform/km/registry.h"        // registry access rights
#include "platform/km/registry_tree.h"

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using DWORD64 = std::uint64_t;
using DWORD_PTR = std::uintptr_t;
using UINT = std::uint32_t;
using INT = std::int32_t;
using BOOL = std::int32_t;
using UINT_PTR = std::uintptr_t;
using INT_PTR = std::intptr_t;
using LPVOID = void*;
using LPCVOID = const void*;
using LPBYTE = BYTE*;
using LPDWORD = DWORD*;
using PDWORD = DWORD*;
using LPBOOL = BOOL*;
using LPSTR = char*;
using LPCSTR = const char*;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using PHANDLE = HANDLE*;
using LPHANDLE = HANDLE*;
using HRESULT = LONG;
using REGSAM = ACCESS_MASK;
using LSTATUS = LONG;

// Declared and never defined, so each handle is a distinct pointer type and passing an HWND where
// an HKEY is expected does not compile.
struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;
struct HWND__;
using HWND = HWND__*;
// Untyped so that casting it to the procedure's own type draws no warning.
using FARPROC = void (*)();

// Path limit in characters, counting the terminating null.
inline constexpr DWORD MAX_PATH = 260;
// The wait functions treat this value as no timeout, so 0xFFFFFFFF ms is never a finite wait.
inline constexpr DWORD INFINITE = 0xFFFFFFFF;
// A macro because reinterpret_cast cannot appear in a constant expression; -1 widened to pointer
// size gives all bits set, a value distinct from a null handle.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)))

// Predefined registry roots: sign-extended 32-bit values, as on 64-bit Windows.
#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000000))))
// Example: 0x80000001 as LONG is negative, so widening through ULONG_PTR on a 64-bit build yields
// 0xFFFFFFFF80000001.
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000001))))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000002))))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000003))))

// Field order follows the Windows layout; on 64-bit builds padding follows nLength so the pointer
// is 8-byte aligned.
struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using PSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// A 64-bit count kept as two 32-bit halves, low first, so the structure needs only 4-byte
// alignment; GetSystemTimeAsFileTime splits the value this way.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
using PFILETIME = FILETIME*;
using LPFILETIME = FILETIME*;

// Error codes (GetLastError and the registry functions' results).
inline constexpr LONG ERROR_SUCCESS = 0;
// Same value as ERROR_SUCCESS; either name tests for success.
inline constexpr LONG NO_ERROR = 0;
inline constexpr LONG ERROR_INVALID_FUNCTION = 1;
inline constexpr LONG ERROR_FILE_NOT_FOUND = 2;
inline constexpr LONG ERROR_PATH_NOT_FOUND = 3;
inline constexpr LONG ERROR_ACCESS_DENIED = 5;
inline constexpr LONG ERROR_INVALID_HANDLE = 6;
inline constexpr LONG ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr LONG ERROR_BAD_FORMAT = 11;
inline constexpr LONG ERROR_OUTOFMEMORY = 14;
inline constexpr LONG ERROR_NOT_SUPPORTED = 50;
inline constexpr LONG ERROR_INVALID_PARAMETER = 87;
inline constexpr LONG ERROR_CALL_NOT_IMPLEMENTED = 120;
inline constexpr LONG ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr LONG ERROR_INVALID_NAME = 123;
inline constexpr LONG ERROR_MOD_NOT_FOUND = 126;
inline constexpr LONG ERROR_PROC_NOT_FOUND = 127;
inline constexpr LONG ERROR_BAD_PATHNAME = 161;
inline constexpr LONG ERROR_FILENAME_EXCED_RANGE = 206;
// The list is not in numeric order (170 follows 206, 13 comes last), so search by value before
// adding a code to avoid a clash.
inline constexpr LONG ERROR_BUSY = 170;
inline constexpr LONG ERROR_ALREADY_EXISTS = 183;
inline constexpr LONG ERROR_BAD_EXE_FORMAT = 193;
inline constexpr LONG ERROR_MORE_DATA = 234;
inline constexpr LONG ERROR_WAIT_NO_CHILDREN = 128;
inline constexpr LONG ERROR_NO_MORE_ITEMS = 259;
inline constexpr LONG ERROR_NOT_OWNER = 288;
inline constexpr LONG ERROR_TOO_MANY_POSTS = 298;
inline constexpr LONG ERROR_OPERATION_ABORTED = 995;
inline constexpr LONG ERROR_IO_INCOMPLETE = 996;
inline constexpr LONG ERROR_IO_PENDING = 997;
inline constexpr LONG ERROR_NOACCESS = 998;
inline constexpr LONG ERROR_CANTOPEN = 1011;
inline constexpr LONG ERROR_CANTREAD = 1012;
inline constexpr LONG ERROR_CANTWRITE = 1013;
inline constexpr LONG ERROR_KEY_DELETED = 1018;
inline constexpr LONG ERROR_KEY_HAS_CHILDREN = 1020;
inline constexpr LONG ERROR_UNSUPPORTED_TYPE = 1630;
inline constexpr LONG ERROR_DLL_INIT_FAILED = 1114;
inline constexpr LONG ERROR_INVALID_SID = 1337;
inline constexpr LONG ERROR_INVALID_ACL = 1336;
inline constexpr LONG ERROR_INVALID_SECURITY_DESCR = 1338;
inline constexpr LONG ERROR_ALLOTTED_SPACE_EXCEEDED = 1344;
inline constexpr LONG ERROR_TIMEOUT = 1460;
inline constexpr LONG ERROR_INVALID_DATA = 13;

// Wait results.
inline constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
// A wait returns WAIT_ABANDONED_0 + index for an abandoned mutex, so index 3 gives 0x83.
inline constexpr DWORD WAIT_ABANDONED_0 = 0x00000080;
inline constexpr DWORD WAIT_ABANDONED = WAIT_ABANDONED_0;
// Returned when an alertable wait ended with STATUS_USER_APC.
inline constexpr DWORD WAIT_IO_COMPLETION = 0x000000C0;
inline constexpr DWORD WAIT_TIMEOUT = 0x00000102;
// Same bit pattern as INFINITE; on this result the reason is in the last error.
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
inline constexpr DWORD STILL_ACTIVE = 259;

// Access rights: standard, generic, and those of each object type.
inline constexpr ACCESS_MASK WRITE_DAC = 0x00040000;
inline constexpr ACCESS_MASK WRITE_OWNER = 0x00080000;
inline constexpr ACCESS_MASK STANDARD_RIGHTS_EXECUTE = READ_CONTROL;

inline constexpr ACCESS_MASK MUTEX_MODIFY_STATE = 0x0001;
// MUTANT_QUERY_STATE and MUTEX_MODIFY_STATE share bit 0x0001, so granting one grants the other.
inline constexpr ACCESS_MASK MUTANT_QUERY_STATE = 0x0001;
inline constexpr ACCESS_MASK MUTEX_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | MUTANT_QUERY_STATE;
inline constexpr ACCESS_MASK EVENT_QUERY_STATE = 0x0001;
inline constexpr ACCESS_MASK EVENT_MODIFY_STATE = 0x0002;
// The low 0x3 is EVENT_QUERY_STATE | EVENT_MODIFY_STATE.
inline constexpr ACCESS_MASK EVENT_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3;
inline constexpr ACCESS_MASK SEMAPHORE_MODIFY_STATE = 0x0002;
inline constexpr ACCESS_MASK SEMAPHORE_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3;
inline constexpr ACCESS_MASK PROCESS_TERMINATE = 0x0001;
inline constexpr ACCESS_MASK PROCESS_QUERY_INFORMATION = 0x0400;
inline constexpr ACCESS_MASK PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
// The low 0xFFFF covers every PROCESS_ right listed here, including
// PROCESS_QUERY_LIMITED_INFORMATION at 0x1000.
inline constexpr ACCESS_MASK PROCESS_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF;
inline constexpr ACCESS_MASK THREAD_TERMINATE = 0x0001;
inline constexpr ACCESS_MASK THREAD_SUSPEND_RESUME = 0x0002;
inline constexpr ACCESS_MASK THREAD_SET_INFORMATION = 0x0020;
inline constexpr ACCESS_MASK THREAD_QUERY_INFORMATION = 0x0040;

// Covers the two bits 0x0100 and 0x0200 of a registry access mask.
inline constexpr ACCESS_MASK KEY_WOW64_RES = 0x0300;

// Handle duplication options.
inline constexpr DWORD DUPLICATE_CLOSE_SOURCE = 0x1;
// Separate bits, so the two options can be combined with |.
inline constexpr DWORD DUPLICATE_SAME_ACCESS = 0x2;

// Converts a Win32 error into an HRESULT of the Win32 facility.
constexpr HRESULT HRESULT_FROM_WIN32(LONG e) {
  // Zero and negative values pass through unchanged, so ERROR_SUCCESS stays 0 and an existing
  // HRESULT is kept; a positive code keeps its low 16 bits under 0x8007, so ERROR_ACCESS_DENIED
  // (5) becomes 0x80070005.
  return e <= 0 ? e : static_cast<HRESULT>((static_cast<std::uint32_t>(e) & 0xFFFF) | 0x80070000u);
}
