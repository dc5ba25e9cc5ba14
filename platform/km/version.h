// RtlGetVersion with an operating-system version a test or the command line chooses (10.0 by default).
#pragma once

#include "platform/km/nt_types.h"

struct OSVERSIONINFOW {
  ULONG dwOSVersionInfoSize;
  ULONG dwMajorVersion;
  ULONG dwMinorVersion;
  ULONG dwBuildNumber;
  ULONG dwPlatformId;
  WCHAR szCSDVersion[128];
};
using RTL_OSVERSIONINFOW = OSVERSIONINFOW;
using PRTL_OSVERSIONINFOW = OSVERSIONINFOW*;
static_assert(sizeof(OSVERSIONINFOW) == 276);

struct OSVERSIONINFOEXW {
  ULONG dwOSVersionInfoSize;
  ULONG dwMajorVersion;
  ULONG dwMinorVersion;
  ULONG dwBuildNumber;
  ULONG dwPlatformId;
  WCHAR szCSDVersion[128];
  USHORT wServicePackMajor;
  USHORT wServicePackMinor;
  USHORT wSuiteMask;
  UCHAR wProductType;
  UCHAR wReserved;
};
using RTL_OSVERSIONINFOEXW = OSVERSIONINFOEXW;
using PRTL_OSVERSIONINFOEXW = OSVERSIONINFOEXW*;
static_assert(sizeof(OSVERSIONINFOEXW) == 284);

inline constexpr ULONG VER_PLATFORM_WIN32_NT = 2;
inline constexpr UCHAR VER_NT_WORKSTATION = 1;

inline constexpr ULONG NTDDI_WIN7 = 0x06010000;
inline constexpr ULONG NTDDI_WIN8 = 0x06020000;
inline constexpr ULONG NTDDI_WINBLUE = 0x06030000;
inline constexpr ULONG NTDDI_WIN10 = 0x0A000000;
inline constexpr ULONG NTDDI_WIN10_RS1 = 0x0A000002;
inline constexpr ULONG NTDDI_WIN10_VB = 0x0A000008;

// Size field 276 or 284 (the EX form also gets service pack and product type). STATUS_INVALID_PARAMETER
// for any other size.
NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW VersionInformation);
BOOLEAN RtlIsNtDdiVersionAvailable(ULONG Version);

namespace platform::km {
// Build 0 picks the release build of that version (7601 for 6.1, 9200 for 6.2, 9600 for 6.3, 19045 for 10.0).
void SetOsVersion(ULONG major, ULONG minor, ULONG build = 0);
// Makes RtlGetVersion fail with `status` (STATUS_SUCCESS restores it).
void SetOsVersionFailure(NTSTATUS status);

struct OsVersion {
  ULONG major;
  ULONG minor;
  ULONG build;
};
OsVersion GetOsVersion();

class ScopedOsVersion {
 public:
  ScopedOsVersion(ULONG major, ULONG minor, ULONG build = 0) : saved_(GetOsVersion()) {
    SetOsVersion(major, minor, build);
  }
  ~ScopedOsVersion() {
    SetOsVersion(saved_.major, saved_.minor, saved_.build);
    SetOsVersionFailure(STATUS_SUCCESS);
  }
  ScopedOsVersion(const ScopedOsVersion&) = delete;
  ScopedOsVersion& operator=(const ScopedOsVersion&) = delete;

 private:
  OsVersion saved_;
};
}  // namespace platform::km
