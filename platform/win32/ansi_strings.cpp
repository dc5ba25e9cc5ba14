/*
 * Converts code page 1252 byte by byte through two per-character maps: AnsiToWide and WideToAnsi
 * feed both the Win32-style entry points, which validate, convert and hand the result to Deliver,
 * and the ToAnsi/FromAnsi string helpers, while CP_UTF8 goes through Widen and Narrow instead.
 */
#include "platform/win32/ansi_strings.h"

#include "platform/win32/last_error.h"
#include "platform/win32/strings.h"

namespace {

// Code page 1252's characters for the bytes 0x80-0x9F; 0 where the code page has none.
constexpr char16_t kHigh1252[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

char16_t AnsiToWide(unsigned char c) {
  // Bytes 0x80-0x9F take the table's character; the five with a zero entry keep their own value,
  // so 0x81 becomes U+0081.
  if (c >= 0x80 && c < 0xA0) return kHigh1252[c - 0x80] ? kHigh1252[c - 0x80] : c;
  return c;
}

// The code page's byte for a character, or -1.
int WideToAnsi(char16_t c) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return c;
  // A linear search of the 32 entries maps a typographic character back to its byte, e.g. U+20AC
  // to 0x80.
  for (int i = 0; i < 32; ++i)
    if (kHigh1252[i] == c) return 0x80 + i;
  // A C1 code point maps through only when its byte is undefined in 1252; U+0080 gives -1 because
  // 0x80 already holds U+20AC.
  if (c >= 0x80 && c < 0xA0 && kHigh1252[c - 0x80] == 0) return c;  // the five undefined bytes map through
  return -1;
}

bool IsAnsi(UINT codePage) {
  // CP_ACP, CP_OEMCP and CP_THREAD_ACP all resolve to 1252 here.
  return codePage == CP_ACP || codePage == CP_THREAD_ACP || codePage == CP_OEMCP || codePage == kAnsiCodePage;
}

// Copies the converted text to the caller's buffer, or reports the size needed.
template <typename Char, typename Text>
int Deliver(const Text& text, Char* out, int size) {
  const int needed = static_cast<int>(text.size());
  // Nothing is appended: the result counts a terminator only when the converted input contained
  // one.
  if (size == 0) return needed;
  if (needed > size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  for (int i = 0; i < needed; ++i) out[i] = static_cast<Char>(text[static_cast<size_t>(i)]);
  return needed;
}

}  // namespace

UINT GetACP() { return kAnsiCodePage; }

int WideCharToMultiByte(UINT codePage, DWORD, LPCWSTR wide, int wideChars, LPSTR out, int bytes,
                        LPCSTR defaultChar, BOOL* usedDefault) {
  if (wide == nullptr || wideChars == 0 || wideChars < -1 || bytes < 0 || (bytes > 0 && out == nullptr) ||
      (!IsAnsi(codePage) && codePage != CP_UTF8)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // With -1 the terminator is included in the count, so L"hi" converts to 3 bytes.
  const size_t length = wideChars == -1 ? static_cast<size_t>(lstrlenW(wide)) + 1 : static_cast<size_t>(wideChars);
  std::u16string_view source(wide, length);
  std::string text;
  // *usedDefault is cleared before converting and stays FALSE for UTF-8.
  if (usedDefault) *usedDefault = FALSE;
  if (codePage == CP_UTF8) {
    text = platform::win32::Narrow(source);
  } else {
    for (char16_t c : source) {
      int b = WideToAnsi(c);
      if (b < 0) {
        if (usedDefault) *usedDefault = TRUE;
        // Only the first byte of defaultChar is used.
        b = static_cast<unsigned char>(defaultChar ? *defaultChar : '?');
      }
      text.push_back(static_cast<char>(b));
    }
  }
  return Deliver(text, out, bytes);
}

int MultiByteToWideChar(UINT codePage, DWORD, LPCSTR source, int bytes, LPWSTR out, int wideChars) {
  if (source == nullptr || bytes == 0 || bytes < -1 || wideChars < 0 || (wideChars > 0 && out == nullptr) ||
      (!IsAnsi(codePage) && codePage != CP_UTF8)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const size_t length = bytes == -1 ? std::char_traits<char>::length(source) + 1 : static_cast<size_t>(bytes);
  std::string_view text(source, length);
  std::u16string wide;
  if (codePage == CP_UTF8) {
    wide = platform::win32::Widen(text);
  } else {
    for (char c : text) wide.push_back(AnsiToWide(static_cast<unsigned char>(c)));
  }
  return Deliver(wide, out, wideChars);
}

namespace platform::win32 {

std::string ToAnsi(std::u16string_view wide) {
  std::string text;
  for (char16_t c : wide) {
    int b = WideToAnsi(c);
    // Unmappable characters become '?' without any report.
    text.push_back(static_cast<char>(b < 0 ? '?' : b));
  }
  return text;
}

std::u16string FromAnsi(std::string_view ansi) {
  std::u16string wide;
  for (char c : ansi) wide.push_back(AnsiToWide(static_cast<unsigned char>(c)));
  return wide;
}

}  // namespace platform::win32
