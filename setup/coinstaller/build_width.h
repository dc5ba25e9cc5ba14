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

#ifdef UNICODE
// The bulk-transfer package's setup information file names these.
inline constexpr TCHAR kOwnManufacturer[] = COINST_TEXT("KESTRELON");
inline constexpr const TCHAR* kOwnDescriptions[] = {COINST_TEXT("ORVANE Q-77v (Bulk)"), nullptr};
#else
// The isochronous package's setup information file names these.
inline constexpr TCHAR kOwnManufacturer[] = COINST_TEXT("ORVANE");
inline constexpr const TCHAR* kOwnDescriptions[] = {COINST_TEXT("ORVANE Q-77v (Isoch)"), nullptr};
#endif

// Exact comparison, terminator included: wide characters, or the bytes of a multibyte string.
inline bool SameText(const TCHAR* a, const TCHAR* b) {
  return std::basic_string_view<TCHAR>(a) == std::basic_string_view<TCHAR>(b);
}
