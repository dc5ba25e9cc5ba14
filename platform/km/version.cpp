/*
 * Keeps one process-wide simulated OS version behind a mutex and answers RtlGetVersion and
 * RtlIsNtDdiVersionAvailable from it. Tests change it through SetOsVersion and
 * SetOsVersionFailure. GetOsVersion takes a locked snapshot, which RtlIsNtDdiVersionAvailable
 * turns into an NTDDI value using the Windows 10 release table. It starts as 10.0.19045 with no
 * injected failure.
 */
#include "platform/km/version.h"

#include <mutex>

namespace {

struct Version {
  std::mutex lock;
  ULONG major = 10;
  ULONG minor = 0;
  ULONG build = 19045;
  NTSTATUS failure = STATUS_SUCCESS;
};

// Allocated once and never deleted, so calls made while statics are being destroyed still find a
// live object.
Version& V() {
  static auto* version = new Version;
  return *version;
}

// Release builds of the versions a test names without a build.
struct DefaultBuild {
  ULONG major, minor, build;
};
constexpr DefaultBuild kDefaultBuilds[] = {{6, 1, 7601}, {6, 2, 9200}, {6, 3, 9600}, {10, 0, 19045}};

// Windows 10 and later releases: the NTDDI sub-version of each build.
struct Win10Release {
  ULONG build;
  ULONG subversion;
};
// Must stay in ascending build order: the lookup keeps the last entry whose build is not above the
// current one.
constexpr Win10Release kWin10Releases[] = {{10240, 0}, {10586, 1},   {14393, 2},   {15063, 3},
                                           {16299, 4}, {17134, 5},   {17763, 6},   {18362, 7},
                                           {19041, 8}, {20348, 0xA}, {22000, 0xB}, {22621, 0xC}};

}  // namespace

NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW VersionInformation) {
  Version& v = V();
  std::lock_guard<std::mutex> guard(v.lock);
  // An injected failure returns before the caller's buffer is touched.
  if (v.failure != STATUS_SUCCESS) return v.failure;
  ULONG size = VersionInformation->dwOSVersionInfoSize;
  if (size != sizeof(OSVERSIONINFOW) && size != sizeof(OSVERSIONINFOEXW)) return STATUS_INVALID_PARAMETER;
  VersionInformation->dwMajorVersion = v.major;
  VersionInformation->dwMinorVersion = v.minor;
  VersionInformation->dwBuildNumber = v.build;
  VersionInformation->dwPlatformId = VER_PLATFORM_WIN32_NT;
  VersionInformation->szCSDVersion[0] = 0;
  if (size == sizeof(OSVERSIONINFOEXW)) {
    auto* ex = reinterpret_cast<PRTL_OSVERSIONINFOEXW>(VersionInformation);
    // Only 6.1 at build 7601 or later reports service pack 1.
    ex->wServicePackMajor = (v.major == 6 && v.minor == 1 && v.build >= 7601) ? 1 : 0;
    ex->wServicePackMinor = 0;
    ex->wSuiteMask = 0x100;  // single user
    ex->wProductType = VER_NT_WORKSTATION;
    ex->wReserved = 0;
  }
  return STATUS_SUCCESS;
}

BOOLEAN RtlIsNtDdiVersionAvailable(ULONG Version) {
  platform::km::OsVersion v = platform::km::GetOsVersion();
  ULONG subversion = 0;
  if (v.major >= 10) {
    // 10.0.19045 passes 19041 last, giving subversion 8. Below major 10 the subversion stays 0, so
    // 6.1 gives 0x06010000.
    for (const auto& release : kWin10Releases)
      if (v.build >= release.build) subversion = release.subversion;
  }
  // 10.0.19045 gives 0x0A000008, so NTDDI_WIN10_RS1 (0x0A000002) is available and 0x0A00000A is
  // not.
  ULONG current = (v.major << 24) | ((v.minor & 0xFF) << 16) | subversion;
  return static_cast<BOOLEAN>(Version <= current);
}

namespace platform::km {

void SetOsVersion(ULONG major, ULONG minor, ULONG build) {
  // A major and minor pair that is not in the table keeps build 0.
  if (build == 0) {
    for (const auto& d : kDefaultBuilds)
      if (d.major == major && d.minor == minor) build = d.build;
  }
  Version& v = V();
  std::lock_guard<std::mutex> guard(v.lock);
  v.major = major;
  v.minor = minor;
  v.build = build;
}

void SetOsVersionFailure(NTSTATUS status) {
  Version& v = V();
  std::lock_guard<std::mutex> guard(v.lock);
  v.failure = status;
}

OsVersion GetOsVersion() {
  Version& v = V();
  std::lock_guard<std::mutex> guard(v.lock);
  return OsVersion{v.major, v.minor, v.build};
}

}  // namespace platform::km
