// Counted-string routines. Lengths are bytes; a terminator is written only where the Windows routine
// writes one (when there is room for it).
#include "platform/km/rtl_string.h"

#include <cstring>

#include "platform/km/pool.h"

namespace {

// Buffers allocated here carry this tag, and RtlFreeUnicodeString and RtlFreeAnsiString free them
// under it.
constexpr ULONG kStringTag = platform::km::pool::MakeTag("Strg");

// Counts units up to the terminator, with no upper bound.
SIZE_T WideLength(PCWSTR s) {
  SIZE_T n = 0;
  while (s[n] != 0) ++n;
  return n;
}

// Length is in bytes; halving it drops an odd trailing byte.
USHORT Chars(PCUNICODE_STRING s) { return static_cast<USHORT>(s->Length / sizeof(WCHAR)); }

// Writes a terminator after Length when the buffer has room for one.
void TerminateIfRoom(PUNICODE_STRING s) {
  // The terminator is never counted in Length. With Length 6 and MaximumLength 8, Buffer[3] gets
  // it; with MaximumLength 6, nothing is written.
  if (s->Buffer != nullptr && s->Length + sizeof(WCHAR) <= s->MaximumLength) s->Buffer[Chars(s)] = 0;
}

// Yields STATUS_BUFFER_OVERFLOW whenever CopyTerminated reports false.
NTSTATUS Finish(PWSTR dest, SIZE_T cch, const std::u16string& text) {
  return platform::km::CopyTerminated(dest, cch, text.data(), text.size()) ? STATUS_SUCCESS
                                                                            : STATUS_BUFFER_OVERFLOW;
}

// A null destination, a size of 0 or a size above NTSTRSAFE_MAX_CCH is refused before anything is
// written.
NTSTATUS CheckCch(PWSTR dest, SIZE_T cch) {
  if (dest == nullptr || cch == 0 || cch > NTSTRSAFE_MAX_CCH) return STATUS_INVALID_PARAMETER;
  return STATUS_SUCCESS;
}

}  // namespace

// Nothing is copied: Buffer points at the source. Length is clamped so that Length plus a
// terminator fits a USHORT, and "abc" gives Length 6 and MaximumLength 8.
void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
  if (SourceString == nullptr) {
    *DestinationString = UNICODE_STRING{0, 0, nullptr};
    return;
  }
  SIZE_T bytes = WideLength(SourceString) * sizeof(WCHAR);
  if (bytes > UNICODE_STRING_MAX_BYTES - sizeof(WCHAR)) bytes = UNICODE_STRING_MAX_BYTES - sizeof(WCHAR);
  DestinationString->Length = static_cast<USHORT>(bytes);
  DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
  DestinationString->Buffer = const_cast<PWSTR>(SourceString);
}

void RtlInitEmptyUnicodeString(PUNICODE_STRING UnicodeString, PWSTR Buffer, USHORT BufferSize) {
  UnicodeString->Length = 0;
  UnicodeString->MaximumLength = BufferSize;
  UnicodeString->Buffer = Buffer;
}

// 0xFFFE keeps MaximumLength, which is one more than the length, within a USHORT.
void RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString) {
  if (SourceString == nullptr) {
    *DestinationString = ANSI_STRING{0, 0, nullptr};
    return;
  }
  SIZE_T bytes = std::strlen(SourceString);
  if (bytes > 0xFFFE) bytes = 0xFFFE;
  DestinationString->Length = static_cast<USHORT>(bytes);
  DestinationString->MaximumLength = static_cast<USHORT>(bytes + 1);
  DestinationString->Buffer = const_cast<PSTR>(SourceString);
}

// Copies as much as MaximumLength allows, rounded down to whole units. A Length of 10 into
// MaximumLength 7 copies 6 bytes. memmove allows overlapping buffers. A null source only sets
// Length to 0.
void RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
  if (SourceString == nullptr || SourceString->Buffer == nullptr) {
    DestinationString->Length = 0;
    return;
  }
  USHORT bytes = SourceString->Length < DestinationString->MaximumLength ? SourceString->Length
                                                                         : DestinationString->MaximumLength;
  bytes &= static_cast<USHORT>(~1u);
  std::memmove(DestinationString->Buffer, SourceString->Buffer, bytes);
  DestinationString->Length = bytes;
  TerminateIfRoom(DestinationString);
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source) {
  if (Source == nullptr) return STATUS_SUCCESS;
  UNICODE_STRING source;
  RtlInitUnicodeString(&source, Source);
  return RtlAppendUnicodeStringToString(Destination, &source);
}

// The sum is taken in ULONG so that it cannot wrap. When it does not fit, nothing is appended at
// all.
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source) {
  if (Source == nullptr || Source->Length == 0) return STATUS_SUCCESS;
  if (static_cast<ULONG>(Destination->Length) + Source->Length > Destination->MaximumLength)
    return STATUS_BUFFER_TOO_SMALL;
  std::memmove(reinterpret_cast<UCHAR*>(Destination->Buffer) + Destination->Length, Source->Buffer,
               Source->Length);
  Destination->Length = static_cast<USHORT>(Destination->Length + Source->Length);
  TerminateIfRoom(Destination);
  return STATUS_SUCCESS;
}

// Upper-cases ASCII and Latin-1 letters by subtracting 0x20, skipping 0xF7; 0xFF maps to 0x178.
// Every other unit is returned unchanged.
WCHAR RtlUpcaseUnicodeChar(WCHAR c) {
  if (c >= u'a' && c <= u'z') return static_cast<WCHAR>(c - 0x20);
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<WCHAR>(c - 0x20);
  if (c == 0xFF) return 0x178;
  return c;
}

// Compares unit by unit, upper-casing both sides when asked. The first difference decides the
// result; on a common prefix the shorter string is less, so "ab" against "abc" gives -1.
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
  USHORT n1 = Chars(String1);
  USHORT n2 = Chars(String2);
  USHORT n = n1 < n2 ? n1 : n2;
  for (USHORT i = 0; i < n; ++i) {
    WCHAR a = String1->Buffer[i];
    WCHAR b = String2->Buffer[i];
    if (CaseInSensitive != 0) {
      a = RtlUpcaseUnicodeChar(a);
      b = RtlUpcaseUnicodeChar(b);
    }
    if (a != b) return static_cast<LONG>(a) - static_cast<LONG>(b);
  }
  return static_cast<LONG>(n1) - static_cast<LONG>(n2);
}

// Strings of different Length are unequal before any unit is read.
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
  if (String1->Length != String2->Length) return FALSE;
  return static_cast<BOOLEAN>(RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0);
}

BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive) {
  if (String1->Length > String2->Length) return FALSE;
  // A view of String2 cut to String1's length, so String1 is the prefix being tested.
  UNICODE_STRING head{String1->Length, String1->Length, String2->Buffer};
  return RtlEqualUnicodeString(String1, &head, CaseInSensitive);
}

NTSTATUS RtlUpcaseUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString,
                                BOOLEAN AllocateDestinationString) {
  // The allocation adds room for one unit beyond the source, but no terminator is written. Without
  // allocation, only MaximumLength is checked against the source length.
  if (AllocateDestinationString != 0) {
    USHORT bytes = SourceString->Length;
    auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), kStringTag));
    if (buffer == nullptr) return STATUS_NO_MEMORY;
    DestinationString->Buffer = buffer;
    DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
  } else if (SourceString->Length > DestinationString->MaximumLength) {
    return STATUS_BUFFER_OVERFLOW;
  }
  for (USHORT i = 0; i < Chars(SourceString); ++i)
    DestinationString->Buffer[i] = RtlUpcaseUnicodeChar(SourceString->Buffer[i]);
  DestinationString->Length = SourceString->Length;
  return STATUS_SUCCESS;
}

NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String) {
  if (Base == 0) Base = 10;
  if (Base != 2 && Base != 8 && Base != 10 && Base != 16) return STATUS_INVALID_PARAMETER;
  WCHAR digits[33];
  int n = 0;
  // Digits come out least significant first and are reversed when stored. 33 slots cover a 32-bit
  // value in base 2. Example: 255 in base 16 gives "FF". Base 0 means 10.
  do {
    ULONG d = Value % Base;
    digits[n++] = static_cast<WCHAR>(d < 10 ? u'0' + d : u'A' + d - 10);
    Value /= Base;
  } while (Value != 0);
  SIZE_T bytes = static_cast<SIZE_T>(n) * sizeof(WCHAR);
  if (bytes > String->MaximumLength) return STATUS_BUFFER_OVERFLOW;
  for (int i = 0; i < n; ++i) String->Buffer[i] = digits[n - 1 - i];
  String->Length = static_cast<USHORT>(bytes);
  TerminateIfRoom(String);
  return STATUS_SUCCESS;
}

// Skips spaces and tabs, then one sign. Base 0 also reads a "0x", "0o" or "0b" prefix; an explicit
// Base skips none, so "0x1F" in base 16 stops at 'x' and yields 0.
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value) {
  USHORT n = Chars(String);
  USHORT i = 0;
  while (i < n && (String->Buffer[i] == u' ' || String->Buffer[i] == u'\t')) ++i;
  bool negative = false;
  if (i < n && (String->Buffer[i] == u'-' || String->Buffer[i] == u'+'))
    negative = String->Buffer[i++] == u'-';
  if (Base == 0) {
    Base = 10;
    if (i + 1 < n && String->Buffer[i] == u'0') {
      WCHAR p = String->Buffer[i + 1];
      if (p == u'x' || p == u'X') Base = 16;
      if (p == u'o' || p == u'O') Base = 8;
      if (p == u'b' || p == u'B') Base = 2;
      if (Base != 10) i = static_cast<USHORT>(i + 2);
    }
  } else if (Base != 2 && Base != 8 && Base != 10 && Base != 16) {
    return STATUS_INVALID_PARAMETER;
  }
  ULONG result = 0;
  for (; i < n; ++i) {
    WCHAR c = String->Buffer[i];
    ULONG d = 0;
    if (c >= u'0' && c <= u'9') {
      d = c - u'0';
    } else if (c >= u'a' && c <= u'f') {
      d = c - u'a' + 10;
    } else if (c >= u'A' && c <= u'F') {
      d = c - u'A' + 10;
    } else {
      // The first character that is no digit of the base ends the number without an error. An
      // empty string yields 0, and the value wraps modulo 2^32.
      break;
    }
    if (d >= Base) break;
    result = result * Base + d;
  }
  *Value = negative ? static_cast<ULONG>(0u - result) : result;
  return STATUS_SUCCESS;
}

NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                      BOOLEAN AllocateDestinationString) {
  // The ANSI bytes are read as UTF-8, and bytes that form no valid sequence become the unit of the
  // same value.
  std::u16string wide = platform::km::ToUtf16(std::string(SourceString->Buffer, SourceString->Length));
  SIZE_T bytes = wide.size() * sizeof(WCHAR);
  if (bytes > UNICODE_STRING_MAX_BYTES - sizeof(WCHAR)) return STATUS_INVALID_PARAMETER;
  if (AllocateDestinationString != 0) {
    auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), kStringTag));
    if (buffer == nullptr) return STATUS_NO_MEMORY;
    DestinationString->Buffer = buffer;
    DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
  } else if (bytes > DestinationString->MaximumLength) {
    return STATUS_BUFFER_OVERFLOW;
  }
  std::memcpy(DestinationString->Buffer, wide.data(), bytes);
  DestinationString->Length = static_cast<USHORT>(bytes);
  TerminateIfRoom(DestinationString);
  return STATUS_SUCCESS;
}

// Produces UTF-8, so each non-ASCII unit takes two or three bytes, and the ANSI Length can exceed
// the unit count.
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString) {
  std::string narrow = platform::km::ToUtf8(SourceString);
  if (narrow.size() > 0xFFFE) return STATUS_INVALID_PARAMETER;
  if (AllocateDestinationString != 0) {
    auto* buffer = static_cast<PSTR>(ExAllocatePoolWithTag(PagedPool, narrow.size() + 1, kStringTag));
    if (buffer == nullptr) return STATUS_NO_MEMORY;
    DestinationString->Buffer = buffer;
    DestinationString->MaximumLength = static_cast<USHORT>(narrow.size() + 1);
  } else if (narrow.size() > DestinationString->MaximumLength) {
    return STATUS_BUFFER_OVERFLOW;
  }
  std::memcpy(DestinationString->Buffer, narrow.data(), narrow.size());
  DestinationString->Length = static_cast<USHORT>(narrow.size());
  if (DestinationString->Length < DestinationString->MaximumLength)
    DestinationString->Buffer[DestinationString->Length] = 0;
  return STATUS_SUCCESS;
}

// Frees with the tag used by the allocating routines here. The string is reset to empty, so a
// second call does nothing.
void RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
  if (UnicodeString->Buffer != nullptr) ExFreePoolWithTag(UnicodeString->Buffer, kStringTag);
  *UnicodeString = UNICODE_STRING{0, 0, nullptr};
}

void RtlFreeAnsiString(PANSI_STRING AnsiString) {
  if (AnsiString->Buffer != nullptr) ExFreePoolWithTag(AnsiString->Buffer, kStringTag);
  *AnsiString = ANSI_STRING{0, 0, nullptr};
}

NTSTATUS RtlStringCbVPrintfW(PWSTR pszDest, SIZE_T cbDest, PCWSTR pszFormat, va_list argList) {
  // An odd trailing byte of cbDest is ignored.
  SIZE_T cch = cbDest / sizeof(WCHAR);
  NTSTATUS status = CheckCch(pszDest, cch);
  if (!NT_SUCCESS(status)) return status;
  return Finish(pszDest, cch, platform::km::FormatWideV(pszFormat, argList));
}

NTSTATUS RtlStringCbPrintfW(PWSTR pszDest, SIZE_T cbDest, PCWSTR pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  NTSTATUS status = RtlStringCbVPrintfW(pszDest, cbDest, pszFormat, args);
  va_end(args);
  return status;
}

NTSTATUS RtlStringCchPrintfW(PWSTR pszDest, SIZE_T cchDest, PCWSTR pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  // cchDest is checked before it is doubled, so the byte count cannot wrap.
  NTSTATUS status = cchDest > NTSTRSAFE_MAX_CCH
                        ? STATUS_INVALID_PARAMETER
                        : RtlStringCbVPrintfW(pszDest, cchDest * sizeof(WCHAR), pszFormat, args);
  va_end(args);
  return status;
}

NTSTATUS RtlStringCbPrintfA(PSTR pszDest, SIZE_T cbDest, PCSTR pszFormat, ...) {
  // For 8-bit text the byte count and the character count are the same.
  if (pszDest == nullptr || cbDest == 0 || cbDest > NTSTRSAFE_MAX_CCH) return STATUS_INVALID_PARAMETER;
  va_list args;
  va_start(args, pszFormat);
  std::string text = platform::km::FormatV(pszFormat, args);
  va_end(args);
  return platform::km::CopyTerminated(pszDest, cbDest, text.data(), text.size()) ? STATUS_SUCCESS
                                                                                  : STATUS_BUFFER_OVERFLOW;
}

NTSTATUS RtlStringCbCopyW(PWSTR pszDest, SIZE_T cbDest, PCWSTR pszSrc) {
  SIZE_T cch = cbDest / sizeof(WCHAR);
  NTSTATUS status = CheckCch(pszDest, cch);
  if (!NT_SUCCESS(status)) return status;
  return Finish(pszDest, cch, std::u16string(pszSrc));
}

NTSTATUS RtlStringCbCatW(PWSTR pszDest, SIZE_T cbDest, PCWSTR pszSrc) {
  SIZE_T cch = cbDest / sizeof(WCHAR);
  NTSTATUS status = CheckCch(pszDest, cch);
  if (!NT_SUCCESS(status)) return status;
  SIZE_T used = 0;
  while (used < cch && pszDest[used] != 0) ++used;
  if (used == cch) return STATUS_INVALID_PARAMETER;  // the destination is not terminated
  return Finish(pszDest + used, cch - used, std::u16string(pszSrc));
}

NTSTATUS RtlStringCchLengthW(PCWSTR psz, SIZE_T cchMax, SIZE_T* pcchLength) {
  if (psz == nullptr || cchMax > NTSTRSAFE_MAX_CCH) {
    if (pcchLength != nullptr) *pcchLength = 0;
    return STATUS_INVALID_PARAMETER;
  }
  SIZE_T n = 0;
  while (n < cchMax && psz[n] != 0) ++n;
  // The terminator must lie within cchMax. On any failure the length is reported as 0.
  if (n == cchMax) {
    if (pcchLength != nullptr) *pcchLength = 0;
    return STATUS_INVALID_PARAMETER;
  }
  if (pcchLength != nullptr) *pcchLength = n;
  return STATUS_SUCCESS;
}

NTSTATUS RtlStringCbLengthW(PCWSTR psz, SIZE_T cbMax, SIZE_T* pcbLength) {
  SIZE_T cch = 0;
  // cbMax is halved to units, and the result is doubled back to bytes.
  NTSTATUS status = RtlStringCchLengthW(psz, cbMax / sizeof(WCHAR), &cch);
  if (pcbLength != nullptr) *pcbLength = cch * sizeof(WCHAR);
  return status;
}

NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING DestinationString, PCWSTR pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  std::u16string text = platform::km::FormatWideV(pszFormat, args);
  va_end(args);
  SIZE_T capacity = DestinationString->MaximumLength / sizeof(WCHAR);
  // Copies as many units as MaximumLength allows and writes no terminator. Length is set even when
  // the text was cut.
  SIZE_T n = text.size() < capacity ? text.size() : capacity;
  std::memcpy(DestinationString->Buffer, text.data(), n * sizeof(WCHAR));
  DestinationString->Length = static_cast<USHORT>(n * sizeof(WCHAR));
  return n < text.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}
