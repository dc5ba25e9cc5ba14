/*
 * Case folding, comparison, UTF-8/UTF-16 conversion and the strsafe copy, concatenate and print
 * helpers, all built on three internal pieces: FoldUpper/FoldLower for case, BoundedLength for
 * scans that must not pass a caller's bound, and Store for every terminated, truncating write. The
 * C-library compares treat case only through these folds, so every function here agrees on which
 * characters have a case. The strsafe functions share one rule: the result is always terminated,
 * and cutting it short is reported as STRSAFE_E_INSUFFICIENT_BUFFER rather than as a failure to
 * write.
 */
#include "platform/win32/strings.h"

#include <cstring>
#include <string>

#include "platform/km/reg_file.h"
#include "platform/km/rtl_string.h"

namespace platform::win32 {

WCHAR FoldUpper(WCHAR c) {
  // Only ASCII letters and the Latin-1 range 0xE0–0xFE fold, each moving down by 32; 0xF7 and 0xFF
  // are left unchanged. Every other code unit is returned as is.
  if (c >= u'a' && c <= u'z') return static_cast<WCHAR>(c - 32);
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<WCHAR>(c - 32);
  return c;
}

// Mirror of FoldUpper: 0xC0–0xDE move up by 32 except 0xD7, so the two functions undo each other
// on every folded character.
WCHAR FoldLower(WCHAR c) {
  if (c >= u'A' && c <= u'Z') return static_cast<WCHAR>(c + 32);
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<WCHAR>(c + 32);
  return c;
}

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
  // Lengths are compared first because folding never changes a string's length, so unequal lengths
  // can never match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldUpper(a[i]) != FoldUpper(b[i])) return false;
  return true;
}

std::u16string ToLower(std::u16string_view s) {
  std::u16string out(s);
  for (auto& c : out) c = FoldLower(c);
  return out;
}

size_t BoundedLength(const WCHAR* s, size_t maxChars) {
  // Returns maxChars itself when no terminator lies within the bound; callers use n == maxChars to
  // mean "unterminated".
  size_t n = 0;
  while (n < maxChars && s[n] != 0) ++n;
  return n;
}

std::u16string Widen(std::string_view utf8) {
  std::u16string out;
  // If the input is not valid UTF-8, each byte becomes one UTF-16 unit instead of the call
  // failing.
  if (!platform::registry::Utf8ToUtf16(utf8, &out)) out.assign(utf8.begin(), utf8.end());
  return out;
}

std::string Narrow(std::u16string_view utf16) {
  std::string out;
  // If the conversion fails, the partial output is dropped and ASCII is kept unit for unit, with
  // every other unit written as '?'.
  if (!platform::registry::Utf16ToUtf8(utf16, &out)) {
    out.clear();
    for (auto c : utf16) out += c < 0x80 ? static_cast<char>(c) : '?';
  }
  return out;
}

namespace {

// Copies as much of `text` as fits with a terminator; STRSAFE_E_INSUFFICIENT_BUFFER when it was cut.
template <typename C>
HRESULT Store(C* dest, size_t destChars, const C* text, size_t n) {
  // The parameters are checked before anything is written, so an invalid call leaves dest
  // untouched.
  if (dest == nullptr || destChars == 0 || destChars > STRSAFE_MAX_CCH) return STRSAFE_E_INVALID_PARAMETER;
  return platform::km::CopyTerminated(dest, destChars, text, n) ? 0 : STRSAFE_E_INSUFFICIENT_BUFFER;
}

}  // namespace

}  // namespace platform::win32

using platform::win32::BoundedLength;
using platform::win32::FoldLower;
using platform::win32::FoldUpper;

int lstrlenW(LPCWSTR s) { return s == nullptr ? 0 : static_cast<int>(std::char_traits<char16_t>::length(s)); }

int lstrcmpW(LPCWSTR a, LPCWSTR b) {
  // A null string compares as empty, and the ordinal result is cut to -1, 0 or 1.
  std::u16string_view x(a ? a : u""), y(b ? b : u"");
  int c = x.compare(y);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int _wcsnicmp(const WCHAR* a, const WCHAR* b, size_t n) {
  // Stops at the first folded difference or at a terminator both strings share. For example, "ABC"
  // against "abd" gives 0 with n = 2 and -1 with n = 3.
  for (size_t i = 0; i < n; ++i) {
    WCHAR x = FoldLower(a[i]), y = FoldLower(b[i]);
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
  return 0;
}

// With the largest size_t as the count, only a terminator or a difference ends the loop.
int _wcsicmp(const WCHAR* a, const WCHAR* b) { return _wcsnicmp(a, b, static_cast<size_t>(-1)); }
int lstrcmpiW(LPCWSTR a, LPCWSTR b) { return _wcsicmp(a ? a : u"", b ? b : u""); }

int _stricmp(const char* a, const char* b) {
  for (;; ++a, ++b) {
    // Only ASCII A–Z are lowered; all other bytes compare as unsigned, so bytes of 0x80 and above
    // sort after ASCII.
    int x = (*a >= 'A' && *a <= 'Z') ? *a + 32 : static_cast<unsigned char>(*a);
    int y = (*b >= 'A' && *b <= 'Z') ? *b + 32 : static_cast<unsigned char>(*b);
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
}

LPWSTR CharLowerW(LPWSTR s) {
  for (WCHAR* p = s; p && *p; ++p) *p = FoldLower(*p);
  return s;
}

DWORD CharLowerBuffW(LPWSTR s, DWORD length) {
  // Converts exactly `length` units, including any terminators among them, and reports 0 for a
  // null buffer.
  for (DWORD i = 0; s && i < length; ++i) s[i] = FoldLower(s[i]);
  return s ? length : 0;
}

LPWSTR CharUpperW(LPWSTR s) {
  for (WCHAR* p = s; p && *p; ++p) *p = FoldUpper(*p);
  return s;
}

WCHAR* _wcslwr(WCHAR* s) { return CharLowerW(s); }

int _wcslwr_s(WCHAR* s, size_t chars) {
  if (s == nullptr || chars == 0) return 22;  // EINVAL
  size_t n = BoundedLength(s, chars);
  // No terminator within `chars`: the buffer is emptied and EINVAL is returned, so the caller
  // never gets an unterminated string.
  if (n == chars) {
    s[0] = 0;
    return 22;
  }
  CharLowerBuffW(s, static_cast<DWORD>(n));
  return 0;
}

HRESULT StringCchLengthW(LPCWSTR s, size_t maxChars, size_t* length) {
  if (s == nullptr || maxChars > STRSAFE_MAX_CCH) {
    if (length) *length = 0;
    return STRSAFE_E_INVALID_PARAMETER;
  }
  size_t n = BoundedLength(s, maxChars);
  // On failure the length is reported as 0. For "abc", a maxChars of 3 fails because there is no
  // room to find the terminator, while 4 gives 3.
  if (length) *length = n < maxChars ? n : 0;
  return n < maxChars ? 0 : STRSAFE_E_INVALID_PARAMETER;
}

HRESULT StringCchCopyW(LPWSTR dest, size_t destChars, LPCWSTR src) {
  // A null source copies as the empty string, so dest ends up holding just a terminator.
  if (src == nullptr) src = u"";
  return platform::win32::Store(dest, destChars, src, std::char_traits<char16_t>::length(src));
}

HRESULT StringCchCopyNW(LPWSTR dest, size_t destChars, LPCWSTR src, size_t srcChars) {
  if (src == nullptr) src = u"";
  return platform::win32::Store(dest, destChars, src, BoundedLength(src, srcChars));
}

HRESULT StringCchCatW(LPWSTR dest, size_t destChars, LPCWSTR src) {
  if (dest == nullptr || destChars == 0) return STRSAFE_E_INVALID_PARAMETER;
  // The end of the existing text is searched for only within destChars; a full buffer with no
  // terminator is rejected instead of being appended past its end.
  size_t used = BoundedLength(dest, destChars);
  if (used == destChars) return STRSAFE_E_INVALID_PARAMETER;
  // Appends into the space left after the existing text. With destChars 8 holding "abcde",
  // appending "xyz" stores "abcdexy" and reports the truncation.
  return StringCchCopyW(dest + used, destChars - used, src);
}

HRESULT StringCbCopyW(LPWSTR dest, size_t destBytes, LPCWSTR src) {
  // The byte size becomes whole characters and an odd byte is dropped, so 7 bytes give 3
  // characters.
  return StringCchCopyW(dest, destBytes / sizeof(WCHAR), src);
}

HRESULT StringCchVPrintfW(LPWSTR dest, size_t destChars, LPCWSTR format, va_list args) {
  // The whole text is formatted first and then truncated by Store, so the result does not depend
  // on the buffer size.
  std::u16string text = platform::km::FormatWideV(format, args);
  return platform::win32::Store(dest, destChars, text.c_str(), text.size());
}

HRESULT StringCchPrintfW(LPWSTR dest, size_t destChars, LPCWSTR format, ...) {
  va_list args;
  va_start(args, format);
  HRESULT hr = StringCchVPrintfW(dest, destChars, format, args);
  va_end(args);
  return hr;
}

HRESULT StringCbPrintfW(LPWSTR dest, size_t destBytes, LPCWSTR format, ...) {
  va_list args;
  va_start(args, format);
  HRESULT hr = StringCchVPrintfW(dest, destBytes / sizeof(WCHAR), format, args);
  va_end(args);
  return hr;
}

HRESULT StringCchLengthA(LPCSTR s, size_t maxChars, size_t* length) {
  if (s == nullptr || maxChars > STRSAFE_MAX_CCH) return STRSAFE_E_INVALID_PARAMETER;
  size_t n = 0;
  while (n < maxChars && s[n]) ++n;
  if (length) *length = n < maxChars ? n : 0;
  return n < maxChars ? 0 : STRSAFE_E_INVALID_PARAMETER;
}

HRESULT StringCchCopyA(LPSTR dest, size_t destChars, LPCSTR src) {
  if (src == nullptr) src = "";
  return platform::win32::Store(dest, destChars, src, std::strlen(src));
}

HRESULT StringCbCopyA(LPSTR dest, size_t destBytes, LPCSTR src) {
  // For narrow text a byte count is already a character count.
  return StringCchCopyA(dest, destBytes, src);
}

HRESULT StringCchPrintfA(LPSTR dest, size_t destChars, LPCSTR format, ...) {
  va_list args;
  va_start(args, format);
  const HRESULT result = StringCchVPrintfA(dest, destChars, format, args);
  va_end(args);
  return result;
}

HRESULT StringCchVPrintfA(LPSTR dest, size_t destChars, LPCSTR format, va_list args) {
  // Uses the narrow formatting engine; the result is truncated the same way as in the wide
  // version.
  std::string text = platform::km::FormatV(format, args);
  return platform::win32::Store(dest, destChars, text.c_str(), text.size());
}
