// Wide and narrow string helpers of the Windows C library and strsafe that the package's user-mode code
// calls. The printf family formats with the kernel stand-in's engine (platform::km::FormatV and
// FormatWideV): %s/%ls wide text in wide formats and narrow in narrow ones, %S the other width, flags, width,
// precision and the l/ll/h/I64 size prefixes.
#pragma once

#include <cstdarg>
#include <string>

#include "platform/win32/win_types.h"

inline constexpr HRESULT STRSAFE_E_INSUFFICIENT_BUFFER = static_cast<HRESULT>(0x8007007Au);
inline constexpr HRESULT STRSAFE_E_INVALID_PARAMETER = static_cast<HRESULT>(0x80070057u);
inline constexpr size_t STRSAFE_MAX_CCH = 2147483647;

int lstrlenW(LPCWSTR s);
int lstrcmpiW(LPCWSTR a, LPCWSTR b);
int lstrcmpW(LPCWSTR a, LPCWSTR b);
int _wcsicmp(const WCHAR* a, const WCHAR* b);
int _wcsnicmp(const WCHAR* a, const WCHAR* b, size_t n);
int _stricmp(const char* a, const char* b);
LPWSTR CharLowerW(LPWSTR s);
DWORD CharLowerBuffW(LPWSTR s, DWORD length);
LPWSTR CharUpperW(LPWSTR s);
WCHAR* _wcslwr(WCHAR* s);
int _wcslwr_s(WCHAR* s, size_t chars);

HRESULT StringCchLengthW(LPCWSTR s, size_t maxChars, size_t* length);
HRESULT StringCchCopyW(LPWSTR dest, size_t destChars, LPCWSTR src);
HRESULT StringCchCopyNW(LPWSTR dest, size_t destChars, LPCWSTR src, size_t srcChars);
HRESULT StringCchCatW(LPWSTR dest, size_t destChars, LPCWSTR src);
HRESULT StringCbCopyW(LPWSTR dest, size_t destBytes, LPCWSTR src);
HRESULT StringCchPrintfW(LPWSTR dest, size_t destChars, LPCWSTR format, ...);
HRESULT StringCbPrintfW(LPWSTR dest, size_t destBytes, LPCWSTR format, ...);
HRESULT StringCchVPrintfW(LPWSTR dest, size_t destChars, LPCWSTR format, va_list args);
HRESULT StringCchLengthA(LPCSTR s, size_t maxChars, size_t* length);
HRESULT StringCchCopyA(LPSTR dest, size_t destChars, LPCSTR src);
HRESULT StringCbCopyA(LPSTR dest, size_t destBytes, LPCSTR src);
HRESULT StringCchPrintfA(LPSTR dest, size_t destChars, LPCSTR format, ...);
HRESULT StringCchVPrintfA(LPSTR dest, size_t destChars, LPCSTR format, va_list args);

namespace platform::win32 {

std::u16string Widen(std::string_view utf8);
std::string Narrow(std::u16string_view utf16);
WCHAR FoldUpper(WCHAR c);
WCHAR FoldLower(WCHAR c);
bool EqualNoCase(std::u16string_view a, std::u16string_view b);
std::u16string ToLower(std::u16string_view s);
// Length of a possibly unterminated string within `maxChars`.
size_t BoundedLength(const WCHAR* s, size_t maxChars);

}  // namespace platform::win32
