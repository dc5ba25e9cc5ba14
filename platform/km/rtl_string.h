// Counted strings (UNICODE_STRING, ANSI_STRING) and the bounded string routines of the safe-string library.
// Lengths are in bytes; strings need not be terminated.
#pragma once

#include <cstdarg>
#include <cstring>
#include <string>

#include "platform/km/nt_types.h"

using PCSTR = const CHAR*;
using PSTR = CHAR*;
using PCUNICODE_STRING = const UNICODE_STRING*;

struct ANSI_STRING {
  USHORT Length;
  USHORT MaximumLength;
  PSTR Buffer;
};
using PANSI_STRING = ANSI_STRING*;
using PCANSI_STRING = const ANSI_STRING*;

// A UNICODE_STRING over a literal: RTL_CONSTANT_STRING(u"Parameters").
#define RTL_CONSTANT_STRING(s)                                                                            \
  UNICODE_STRING {                                                                                        \
    static_cast<USHORT>(sizeof(s) - sizeof((s)[0])), static_cast<USHORT>(sizeof(s)), const_cast<PWSTR>(s) \
  }

inline constexpr USHORT UNICODE_STRING_MAX_BYTES = 0xFFFE;
inline constexpr SIZE_T NTSTRSAFE_MAX_CCH = 2147483647;

void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
void RtlInitEmptyUnicodeString(PUNICODE_STRING UnicodeString, PWSTR Buffer, USHORT BufferSize);
void RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString);
// Copies what fits and terminates when there is room for it.
void RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);  // STATUS_BUFFER_TOO_SMALL
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source);
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter);  // ASCII and Latin-1
NTSTATUS RtlUpcaseUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString,
                                BOOLEAN AllocateDestinationString);
NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String);
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value);
// Allocating conversions (paged pool, freed by the matching Free routine).
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                      BOOLEAN AllocateDestinationString);
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString);
void RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
void RtlFreeAnsiString(PANSI_STRING AnsiString);

// Safe-string routines: always terminate; STATUS_BUFFER_OVERFLOW when the result was truncated,
// STATUS_INVALID_PARAMETER for a zero-size or oversized destination. Wide formats follow the Windows wide
// conventions: %s and %ws are 16-bit strings, %S and %hs 8-bit ones, %wZ a PUNICODE_STRING.
NTSTATUS RtlStringCbPrintfW(PWSTR pszDest, SIZE_T cbDest, PCWSTR pszFormat, ...);
NTSTATUS RtlStringCchPrintfW(PWSTR pszDest, SIZE_T cchDest, PCWSTR pszFormat, ...);
NTSTATUS RtlStringCbVPrintfW(PWSTR pszDest, SIZE_T cbDest, PCWSTR pszFormat, va_list argList);
NTSTATUS RtlStringCbPrintfA(PSTR pszDest, SIZE_T cbDest, PCSTR pszFormat, ...);
NTSTATUS RtlStringCbCopyW(PWSTR pszDest, SIZE_T cbDest, PCWSTR pszSrc);
NTSTATUS RtlStringCbCatW(PWSTR pszDest, SIZE_T cbDest, PCWSTR pszSrc);
NTSTATUS RtlStringCbLengthW(PCWSTR psz, SIZE_T cbMax, SIZE_T* pcbLength);
NTSTATUS RtlStringCchLengthW(PCWSTR psz, SIZE_T cchMax, SIZE_T* pcchLength);
NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING DestinationString, PCWSTR pszFormat, ...);

namespace platform::km {
// Formatting engines shared by the string routines and the debugger output. Narrow conventions: %s is an
// 8-bit string, %S, %ls and %ws 16-bit ones, %wZ a PUNICODE_STRING, %Z a PANSI_STRING; %I64d, %I64x,
// %Id and the usual length modifiers. Wide conventions as above.
std::string FormatV(const char* format, va_list args);
std::u16string FormatWideV(const char16_t* format, va_list args);
std::string ToUtf8(const char16_t* text, std::size_t count);
std::string ToUtf8(PCUNICODE_STRING text);
std::u16string ToUtf16(const std::string& text);

// The safe-string copy: as much of text[0, n) as fits in `cch` characters with a terminator (cch > 0);
// false when the text was cut.
template <typename C>
bool CopyTerminated(C* dest, std::size_t cch, const C* text, std::size_t n) {
  const bool fits = n < cch;
  const std::size_t copy = fits ? n : cch - 1;
  std::memmove(dest, text, copy * sizeof(C));
  dest[copy] = 0;
  return fits;
}
}  // namespace platform::km
