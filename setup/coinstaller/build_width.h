// What the build's width picks: the wide or ANSI installation calls and records, the text field of the
// debugger lines, and the strings that recognise the package's own driver node.
#pragma once

#include <string>

#include "platform/setupapi/setupapi.h"
#include "platform/win32/date_format.h"
#include "platform/win32/last_error.h"

#ifdef UNICODE
using TCHAR = WCHAR;
using SP_DRVINFO_DATA_T = SP_DRVINFO_DATA_W;
using SP_DEVINSTALL_PARAMS_T = SP_DEVINSTALL_PARAMS_W;
#define COINST_TEXT(s) u##s
#define COINST_STR "%ws"
#define SetupDiEnumDriverInfoT SetupDiEnumDriverInfoW
#define SetupDiGetDeviceInstallParamsT SetupDiGetDeviceInstallParamsW
#define SetupDiGetDriverInstallParamsT SetupDiGetDriverInstallParamsW
#define SetupDiSetDriverInstallParamsT SetupDiSetDriverInstallParamsW
#define GetDateFormatT GetDateFormatW
#define GetTimeFormatT GetTimeFormatW
#else
using TCHAR = CHAR;
using SP_DRVINFO_DATA_T = SP_DRVINFO_DATA_A;
using SP_DEVINSTALL_PARAMS_T = SP_DEVINSTALL_PARAMS_A;
#define COINST_TEXT(s) s
#define COINST_STR "%s"
#define SetupDiEnumDriverInfoT SetupDiEnumDriverInfoA
#define SetupDiGetDeviceInstallParamsT SetupDiGetDeviceInstallParamsA
#define SetupDiGetDriverInstallParamsT SetupDiGetDriverInstallParamsA
#define SetupDiSetDriverInstallParamsT SetupDiSetDriverInstallParamsA
#define GetDateFormatT GetDateFormatA
#define GetTimeFormatT GetTimeFormatA
#endif

// Each package's setup information file names these. The other transfer scheme's node belongs to the same
// family: it is never demoted, so a device both packages match gets the one Windows ranks better (the
// package that names the device by its hardware id) instead of losing both to a foreign driver.
#define COINST_BULK_MANUFACTURER COINST_TEXT("KESTRELON")
#define COINST_BULK_DESCRIPTION COINST_TEXT("ORVANE Q-77v (Bulk)")
#define COINST_ISO_MANUFACTURER COINST_TEXT("ORVANE")
#define COINST_ISO_DESCRIPTION COINST_TEXT("ORVANE Q-77v (Isoch)")
#ifdef UNICODE
inline constexpr TCHAR kOwnManufacturer[] = COINST_BULK_MANUFACTURER;
inline constexpr const TCHAR* kOwnDescriptions[] = {COINST_BULK_DESCRIPTION, nullptr};
inline constexpr TCHAR kSiblingManufacturer[] = COINST_ISO_MANUFACTURER;
inline constexpr const TCHAR* kSiblingDescriptions[] = {COINST_ISO_DESCRIPTION, nullptr};
#else
inline constexpr TCHAR kOwnManufacturer[] = COINST_ISO_MANUFACTURER;
inline constexpr const TCHAR* kOwnDescriptions[] = {COINST_ISO_DESCRIPTION, nullptr};
inline constexpr TCHAR kSiblingManufacturer[] = COINST_BULK_MANUFACTURER;
inline constexpr const TCHAR* kSiblingDescriptions[] = {COINST_BULK_DESCRIPTION, nullptr};
#endif

// Exact comparison, terminator included: wide characters, or the bytes of a multibyte string.
inline bool SameText(const TCHAR* a, const TCHAR* b) {
  return std::basic_string_view<TCHAR>(a) == std::basic_string_view<TCHAR>(b);
}
