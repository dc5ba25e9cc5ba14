#include "platform/win32/strings.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/km/reg_file.h"

namespace platform::win32 {

WCHAR FoldUpper(WCHAR c) {
  if (c >= u'a' && c <= u'z') return static_cast<WCHAR>(c - 32);
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<WCHAR>(c - 32);
  return c;
}

WCHAR FoldLower(WCHAR c) {
  if (c >= u'A' && c <= u'Z') return static_cast<WCHAR>(c + 32);
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<WCHAR>(c + 32);
  return c;
}

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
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
  size_t n = 0;
  while (n < maxChars && s[n] != 0) ++n;
  return n;
}

std::u16string Widen(std::string_view utf8) {
  std::u16string out;
  if (!platform::registry::Utf8ToUtf16(utf8, &out)) out.assign(utf8.begin(), utf8.end());
  return out;
}

std::string Narrow(std::u16string_view utf16) {
  std::string out;
  if (!platform::registry::Utf16ToUtf8(utf16, &out)) {
    out.clear();
    for (auto c : utf16) out += c < 0x80 ? static_cast<char>(c) : '?';
  }
  return out;
}

namespace {

template <typename C>
size_t Len(const C* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

template <typename C>
void AppendNumber(std::basic_string<C>* out, std::uint64_t magnitude, bool negative, int base, bool upper,
                  bool leftAlign, bool zeroPad, bool plus, bool space, bool alternate, int width,
                  int precision) {
  char digits[32];
  int n = 0;
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  do {
    digits[n++] = set[magnitude % base];
    magnitude /= base;
  } while (magnitude != 0);
  if (precision == 0 && n == 1 && digits[0] == '0') n = 0;
  std::string body;
  for (int i = n; i < precision; ++i) body += '0';
  for (int i = n - 1; i >= 0; --i) body += digits[i];
  std::string prefix;
  if (negative)
    prefix = "-";
  else if (plus)
    prefix = "+";
  else if (space)
    prefix = " ";
  if (alternate && base == 16 && !body.empty()) prefix += upper ? "0X" : "0x";
  int pad = width - static_cast<int>(prefix.size() + body.size());
  std::string text;
  if (pad > 0 && !leftAlign && zeroPad && precision < 0)
    text = prefix + std::string(pad, '0') + body;
  else if (pad > 0 && !leftAlign)
    text = std::string(pad, ' ') + prefix + body;
  else
    text = prefix + body + (pad > 0 ? std::string(pad, ' ') : std::string());
  out->append(text.begin(), text.end());
}

template <typename C>
std::basic_string<C> Format(const C* f, va_list args) {
  std::basic_string<C> out;
  constexpr bool wide = sizeof(C) == 2;
  for (; *f; ++f) {
    if (*f != '%') {
      out += *f;
      continue;
    }
    ++f;
    if (*f == '%') {
      out += C('%');
      continue;
    }
    bool leftAlign = false, zeroPad = false, plus = false, space = false, alternate = false;
    for (;; ++f) {
      if (*f == '-')
        leftAlign = true;
      else if (*f == '0')
        zeroPad = true;
      else if (*f == '+')
        plus = true;
      else if (*f == ' ')
        space = true;
      else if (*f == '#')
        alternate = true;
      else
        break;
    }
    int width = 0;
    if (*f == '*') {
      width = va_arg(args, int);
      if (width < 0) {
        leftAlign = true;
        width = -width;
      }
      ++f;
    } else {
      while (*f >= '0' && *f <= '9') width = width * 10 + (*f++ - '0');
    }
    int precision = -1;
    if (*f == '.') {
      ++f;
      precision = 0;
      if (*f == '*') {
        precision = va_arg(args, int);
        ++f;
      } else {
        while (*f >= '0' && *f <= '9') precision = precision * 10 + (*f++ - '0');
      }
    }
    int size = 0;  // 0 int, 1 long (32-bit on Windows), 2 64-bit, -1 short
    bool forceWide = false, forceNarrow = false;
    for (;; ++f) {
      if (*f == 'l') {
        if (f[1] == 'l') {
          size = 2;
          ++f;
        } else {
          size = size == 0 ? 1 : size;
          forceWide = true;
        }
      } else if (*f == 'h') {
        size = -1;
        forceNarrow = true;
      } else if (*f == 'I' && f[1] == '6' && f[2] == '4') {
        size = 2;
        f += 2;
      } else if (*f == 'z' || *f == 'I') {
        size = 3;  // pointer-sized
      } else if (*f == 'w') {
        forceWide = true;
      } else {
        break;
      }
    }
    C conv = *f;
    if (conv == 0) break;
    switch (conv) {
      case 'd':
      case 'i': {
        std::int64_t v = size == 2   ? va_arg(args, long long)
                         : size == 3 ? va_arg(args, std::intptr_t)
                                     : va_arg(args, int);
        if (size == -1) v = static_cast<short>(v);
        std::uint64_t mag = v < 0 ? (0 - static_cast<std::uint64_t>(v)) : static_cast<std::uint64_t>(v);
        AppendNumber(&out, mag, v < 0, 10, false, leftAlign, zeroPad, plus, space, false, width, precision);
        break;
      }
      case 'u':
      case 'x':
      case 'X':
      case 'o': {
        std::uint64_t v = size == 2   ? va_arg(args, unsigned long long)
                          : size == 3 ? va_arg(args, std::uintptr_t)
                                      : va_arg(args, unsigned int);
        if (size == -1) v = static_cast<unsigned short>(v);
        int base = conv == 'u' ? 10 : conv == 'o' ? 8 : 16;
        AppendNumber(&out, v, false, base, conv == 'X', leftAlign, zeroPad, false, false, alternate, width,
                     precision);
        break;
      }
      case 'p': {
        auto v = reinterpret_cast<std::uintptr_t>(va_arg(args, void*));
        AppendNumber(&out, v, false, 16, true, leftAlign, true, false, false, false, width > 0 ? width : 16,
                     -1);
        break;
      }
      case 'c':
      case 'C': {
        int v = va_arg(args, int);
        if (width > 1 && !leftAlign) out.append(width - 1, C(' '));
        out += static_cast<C>(v);
        if (width > 1 && leftAlign) out.append(width - 1, C(' '));
        break;
      }
      case 's':
      case 'S': {
        // %s takes the format's own width; %S, %hs and %ls say which width explicitly.
        bool argWide = conv == 's' ? wide : !wide;
        if (forceWide) argWide = true;
        if (forceNarrow) argWide = false;
        std::basic_string<C> text;
        if (argWide) {
          const WCHAR* s = va_arg(args, const WCHAR*);
          if (s == nullptr) s = u"(null)";
          size_t n = precision >= 0 ? BoundedLength(s, static_cast<size_t>(precision)) : Len(s);
          if constexpr (wide)
            text.assign(s, s + n);
          else {
            std::string narrow = Narrow(std::u16string_view(s, n));
            text.assign(narrow.begin(), narrow.end());
          }
        } else {
          const char* s = va_arg(args, const char*);
          if (s == nullptr) s = "(null)";
          size_t n = Len(s);
          if (precision >= 0 && static_cast<size_t>(precision) < n) n = static_cast<size_t>(precision);
          if constexpr (wide) {
            std::u16string w = Widen(std::string_view(s, n));
            text.assign(w.begin(), w.end());
          } else {
            text.assign(s, s + n);
          }
        }
        int pad = width - static_cast<int>(text.size());
        if (pad > 0 && !leftAlign) out.append(pad, C(' '));
        out += text;
        if (pad > 0 && leftAlign) out.append(pad, C(' '));
        break;
      }
      default:
        out += C('%');
        out += conv;
        break;
    }
  }
  return out;
}

// Copies as much of `text` as fits with a terminator; STRSAFE_E_INSUFFICIENT_BUFFER when it was cut.
template <typename C>
HRESULT Store(C* dest, size_t destChars, const C* text, size_t n) {
  if (dest == nullptr || destChars == 0 || destChars > STRSAFE_MAX_CCH) return STRSAFE_E_INVALID_PARAMETER;
  bool fits = n < destChars;
  size_t copy = fits ? n : destChars - 1;
  std::memmove(dest, text, copy * sizeof(C));
  dest[copy] = 0;
  return fits ? 0 : STRSAFE_E_INSUFFICIENT_BUFFER;
}

}  // namespace

std::u16string FormatW(const WCHAR* format, va_list args) { return Format<WCHAR>(format, args); }
std::string FormatA(const char* format, va_list args) { return Format<char>(format, args); }

}  // namespace platform::win32

using platform::win32::BoundedLength;
using platform::win32::FoldLower;
using platform::win32::FoldUpper;

int lstrlenW(LPCWSTR s) { return s == nullptr ? 0 : static_cast<int>(std::char_traits<char16_t>::length(s)); }

int lstrcmpW(LPCWSTR a, LPCWSTR b) {
  std::u16string_view x(a ? a : u""), y(b ? b : u"");
  int c = x.compare(y);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int _wcsnicmp(const WCHAR* a, const WCHAR* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    WCHAR x = FoldLower(a[i]), y = FoldLower(b[i]);
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
  return 0;
}

int _wcsicmp(const WCHAR* a, const WCHAR* b) { return _wcsnicmp(a, b, static_cast<size_t>(-1)); }
int lstrcmpiW(LPCWSTR a, LPCWSTR b) { return _wcsicmp(a ? a : u"", b ? b : u""); }

int _stricmp(const char* a, const char* b) {
  for (;; ++a, ++b) {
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
  if (length) *length = n < maxChars ? n : 0;
  return n < maxChars ? 0 : STRSAFE_E_INVALID_PARAMETER;
}

HRESULT StringCchCopyW(LPWSTR dest, size_t destChars, LPCWSTR src) {
  if (src == nullptr) src = u"";
  return platform::win32::Store(dest, destChars, src, std::char_traits<char16_t>::length(src));
}

HRESULT StringCchCopyNW(LPWSTR dest, size_t destChars, LPCWSTR src, size_t srcChars) {
  if (src == nullptr) src = u"";
  return platform::win32::Store(dest, destChars, src, BoundedLength(src, srcChars));
}

HRESULT StringCchCatW(LPWSTR dest, size_t destChars, LPCWSTR src) {
  if (dest == nullptr || destChars == 0) return STRSAFE_E_INVALID_PARAMETER;
  size_t used = BoundedLength(dest, destChars);
  if (used == destChars) return STRSAFE_E_INVALID_PARAMETER;
  return StringCchCopyW(dest + used, destChars - used, src);
}

HRESULT StringCbCopyW(LPWSTR dest, size_t destBytes, LPCWSTR src) {
  return StringCchCopyW(dest, destBytes / sizeof(WCHAR), src);
}

HRESULT StringCchVPrintfW(LPWSTR dest, size_t destChars, LPCWSTR format, va_list args) {
  std::u16string text = platform::win32::FormatW(format, args);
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
  return StringCchCopyA(dest, destBytes, src);
}

HRESULT StringCchPrintfA(LPSTR dest, size_t destChars, LPCSTR format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = platform::win32::FormatA(format, args);
  va_end(args);
  return platform::win32::Store(dest, destChars, text.c_str(), text.size());
}
