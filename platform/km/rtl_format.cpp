// The formatting engine behind DbgPrint, the trace messages and the safe-string printf routines. It
// follows the Windows conventions: %ld is 32 bits (LONG), %I64d and %lld 64 bits, %Id pointer-sized, and
// the string conversions flip between 8 and 16 bits according to the width of the format string.
#include <cstdio>
#include <string>

#include "platform/km/rtl_string.h"

namespace platform::km {
namespace {

// Encodes one code point as UTF-8: one byte below 0x80, two below 0x800, three below 0x10000, four
// above. Example: U+00E9 gives 0xC0|0x03 = 0xC3, then 0x80|0x29 = 0xA9. Values in the surrogate
// range are not refused and take the three-byte branch.
void AppendCodePoint(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Parsed length modifier. Long stands for l and I32, LongLong for ll, I64 and j, Size for I, z and
// t, Wide for w.
enum class Length { None, Char, Short, Long, LongLong, Size, Wide, LongDouble };

// One parsed conversion spec. Width and precision stay -1 when absent. The flag characters are
// kept in source order so that Number and the floating conversions can rebuild a printf spec, and
// left mirrors a '-' flag, including one implied by a negative '*' width.
struct Field {
  std::string flags;
  int width = -1;
  int precision = -1;
  Length length = Length::None;
  bool left = false;
};

// The width counts characters of the output: bytes for a narrow format, UTF-16 units for a wide one.
void Pad(std::string& out, const std::string& text, const Field& field, bool wideFormat) {
  std::size_t width = field.width > 0 ? static_cast<std::size_t>(field.width) : 0;
  // The text is UTF-8, so for a wide format it is converted back to UTF-16 only to count units:
  // "é" is two bytes but counts as one. Without a width nothing is measured.
  std::size_t length = width == 0 ? 0 : wideFormat ? ToUtf16(text).size() : text.size();
  // Text at least as wide as the field is never cut. Otherwise width 5 with "ab" puts three spaces
  // before it, or after it when left-justified.
  if (length >= width) {
    out += text;
  } else if (field.left) {
    out += text;
    out.append(width - length, ' ');
  } else {
    out.append(width - length, ' ');
    out += text;
  }
}

// Copies at most precision bytes, where a negative precision means no limit. A null pointer prints
// "(null)" whatever the precision.
std::string Narrow(const char* s, int precision) {
  if (s == nullptr) return "(null)";
  std::string text;
  for (int i = 0; s[i] != 0 && (precision < 0 || i < precision); ++i) text += s[i];
  return text;
}

// Precision here counts UTF-16 units, and only the counted units are converted to UTF-8.
std::string Wide(const char16_t* s, int precision) {
  if (s == nullptr) return "(null)";
  std::size_t n = 0;
  while (s[n] != 0 && (precision < 0 || n < static_cast<std::size_t>(precision))) ++n;
  return ToUtf8(s, n);
}

// Rebuilds a C spec from the parsed field, always with "ll" so that it matches the 64-bit
// argument, and leaves flags, width and precision to snprintf. Example: "%-08.3lx" gives flags
// "-0", width 8 and precision 3, so the rebuilt spec is "%-08.3llx".
std::string Number(const Field& field, char conversion, long long value, bool isUnsigned) {
  std::string format(1, '%');
  format += field.flags;
  if (field.width >= 0) format += std::to_string(field.width);
  if (field.precision >= 0) {
    format += '.';
    format += std::to_string(field.precision);
  }
  format += "ll";
  format += conversion;
  char buffer[128];
  // An unsigned value fetched as 64 bits went through long long, and casting it back recovers
  // every bit, so 0xFFFFFFFFFFFFFFFF prints as such rather than as -1.
  if (isUnsigned) {
    std::snprintf(buffer, sizeof buffer, format.c_str(), static_cast<unsigned long long>(value));
  } else {
    std::snprintf(buffer, sizeof buffer, format.c_str(), value);
  }
  return buffer;
}

// Fetches a signed argument by its length modifier. char and short arrive promoted to int and are
// truncated back, so %hhd of 300 prints 44. Size reads a ptrdiff_t.
long long SignedArg(Length length, va_list& args) {
  switch (length) {
    case Length::Char:
      return static_cast<signed char>(va_arg(args, int));
    case Length::Short:
      return static_cast<short>(va_arg(args, int));
    case Length::LongLong:
      return va_arg(args, long long);
    case Length::Size:
      return static_cast<long long>(va_arg(args, std::ptrdiff_t));
    default:  // LONG is 32 bits
      return va_arg(args, int);
  }
}

// Unsigned counterpart. The narrow widths are zero-extended, so %hhu of 0x1FF prints 255.
long long UnsignedArg(Length length, va_list& args) {
  switch (length) {
    case Length::Char:
      return static_cast<unsigned char>(va_arg(args, unsigned));
    case Length::Short:
      return static_cast<unsigned short>(va_arg(args, unsigned));
    case Length::LongLong:
      return static_cast<long long>(va_arg(args, unsigned long long));
    case Length::Size:
      return static_cast<long long>(va_arg(args, std::size_t));
    default:
      return va_arg(args, unsigned);
  }
}

// Ch is char or char16_t, and wideFormat tells %s and %c which width they mean without a modifier.
// args is taken by reference, so every va_arg here advances the caller's list. The result is UTF-8
// for both widths.
template <typename Ch>
std::string Format(const Ch* format, va_list& args, bool wideFormat) {
  std::string out;
  if (format == nullptr) return out;
  const Ch* p = format;
  // Appends one literal format character. Narrow bytes are copied as they are. A wide unit is
  // joined with the low surrogate that p already points at, then encoded as UTF-8.
  auto literal = [&](Ch c) {
    if constexpr (sizeof(Ch) == 1) {
      out += static_cast<char>(c);
    } else {
      // Surrogate pairs in the format string itself.
      unsigned cp = static_cast<unsigned>(c);
      if (cp >= 0xD800 && cp < 0xDC00 && p[0] >= 0xDC00 && p[0] < 0xE000) {
        // Example: D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Advancing
        // p consumes the low half.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<unsigned>(p[0]) - 0xDC00);
        ++p;
      }
      AppendCodePoint(out, cp);
    }
  };
  while (*p != 0) {
    Ch c = *p++;
    if (c != '%') {
      literal(c);
      continue;
    }
    // "%%" emits a single percent sign.
    if (*p == '%') {
      out += '%';
      ++p;
      continue;
    }
    Field field;
    // Flags may come in any order and may repeat. All of them are handed on to snprintf.
    while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0') {
      if (*p == '-') field.left = true;
      field.flags += static_cast<char>(*p++);
    }
    // A '*' width is taken from the argument list. As in C, a negative value means left-justify
    // with its absolute value.
    if (*p == '*') {
      field.width = va_arg(args, int);
      if (field.width < 0) {
        field.left = true;
        field.flags += '-';
        field.width = -field.width;
      }
      ++p;
    } else {
      while (*p >= '0' && *p <= '9') field.width = (field.width < 0 ? 0 : field.width * 10) + (*p++ - '0');
    }
    // A lone "." means precision 0. A negative '*' precision stays negative, which Narrow, Wide
    // and Number treat as absent.
    if (*p == '.') {
      ++p;
      field.precision = 0;
      if (*p == '*') {
        field.precision = va_arg(args, int);
        ++p;
      } else {
        while (*p >= '0' && *p <= '9') field.precision = field.precision * 10 + (*p++ - '0');
      }
    }
    if (*p == 'h') {
      ++p;
      field.length = Length::Short;
      if (*p == 'h') {
        ++p;
        field.length = Length::Char;
      }
    } else if (*p == 'l') {
      ++p;
      field.length = Length::Long;
      if (*p == 'l') {
        ++p;
        field.length = Length::LongLong;
      }
    } else if (*p == 'w') {
      ++p;
      field.length = Length::Wide;
    } else if (*p == 'I') {
      ++p;
      if (p[0] == '6' && p[1] == '4') {
        p += 2;
        field.length = Length::LongLong;
      } else if (p[0] == '3' && p[1] == '2') {
        p += 2;
        field.length = Length::Long;
      } else {
        field.length = Length::Size;
      }
    } else if (*p == 'z' || *p == 't') {
      ++p;
      field.length = Length::Size;
    } else if (*p == 'j') {
      ++p;
      field.length = Length::LongLong;
    } else if (*p == 'L') {
      ++p;
      field.length = Length::LongDouble;
    }
    // A format that ends right after '%' or its modifiers stops there, and the unfinished spec
    // produces no output.
    Ch conversion = *p;
    if (conversion == 0) break;
    ++p;
    // l and w both select 16-bit text for %c, %s and %S.
    const bool wideLength = field.length == Length::Long || field.length == Length::Wide;
    switch (conversion) {
      case 'd':
      case 'i':
        // %i is rebuilt as %d, and both read a signed argument.
        out += Number(field, 'd', SignedArg(field.length, args), false);
        break;
      case 'u':
      case 'x':
      case 'X':
      case 'o':
        out += Number(field, static_cast<char>(conversion), UnsignedArg(field.length, args), true);
        break;
      case 'c':
      case 'C': {
        // %c is the format's own width, %C the other one; h forces 8 bits, l and w 16 bits.
        bool wideChar = (conversion == 'c') == wideFormat;
        if (field.length == Length::Short) wideChar = false;
        if (wideLength) wideChar = true;
        // A character argument arrives promoted, so it is read as unsigned and masked: 16 bits are
        // UTF-8-encoded, while 8 bits are appended as a raw byte.
        unsigned value = va_arg(args, unsigned);
        std::string text;
        if (wideChar) {
          AppendCodePoint(text, value & 0xFFFF);
        } else {
          text += static_cast<char>(value & 0xFF);
        }
        Pad(out, text, field, wideFormat);
        break;
      }
      case 's':
      case 'S': {
        bool wideString = (conversion == 's') == wideFormat;
        if (field.length == Length::Short) wideString = false;
        if (wideLength) wideString = true;
        // The precision limits how many characters are read from the string, as it does in C.
        std::string text = wideString ? Wide(va_arg(args, const char16_t*), field.precision)
                                      : Narrow(va_arg(args, const char*), field.precision);
        Pad(out, text, field, wideFormat);
        break;
      }
      // %Z takes a counted string, so no terminator is needed. With l or w it is a UNICODE_STRING
      // whose byte Length is halved to units; otherwise it is an ANSI_STRING whose Length is
      // bytes.
      case 'Z': {
        std::string text;
        if (field.length == Length::Wide || field.length == Length::Long) {
          auto* s = va_arg(args, const UNICODE_STRING*);
          text =
              s == nullptr || s->Buffer == nullptr ? "(null)" : ToUtf8(s->Buffer, s->Length / sizeof(WCHAR));
        } else {
          auto* s = va_arg(args, const ANSI_STRING*);
          text = s == nullptr || s->Buffer == nullptr ? "(null)" : std::string(s->Buffer, s->Length);
        }
        Pad(out, text, field, wideFormat);
        break;
      }
      // A pointer prints as 16 zero-padded uppercase hex digits without a prefix. Any width pads
      // with spaces around that.
      case 'p': {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%016llX",
                      static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(va_arg(args, void*))));
        Pad(out, buffer, field, wideFormat);
        break;
      }
      case 'n':
        (void)va_arg(args, void*);  // never written through
        break;
      // Floating conversions read a double, since float arguments are promoted, and they ignore
      // the length modifier. The rebuilt spec already carries width and flags, so Pad is not used.
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
      case 'a':
      case 'A': {
        std::string fmt(1, '%');
        fmt += field.flags;
        if (field.width >= 0) fmt += std::to_string(field.width);
        if (field.precision >= 0) {
          fmt += '.';
          fmt += std::to_string(field.precision);
        }
        fmt += static_cast<char>(conversion);
        char buffer[512];
        std::snprintf(buffer, sizeof buffer, fmt.c_str(), va_arg(args, double));
        out += buffer;
        break;
      }
      // An unknown conversion is echoed with its '%', but any flags, width and modifiers between
      // them are lost: "%5q" prints "%q".
      default:
        out += '%';
        literal(conversion);
        break;
    }
  }
  return out;
}

}  // namespace

// Formats from a va_copy because Format advances the list it receives. The caller's va_list is
// left as it was.
std::string FormatV(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  std::string out = Format(format, copy, false);
  va_end(copy);
  return out;
}

std::u16string FormatWideV(const char16_t* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  // Both widths are formatted to UTF-8 and only then converted to UTF-16.
  std::string out = Format(format, copy, true);
  va_end(copy);
  return ToUtf16(out);
}

// count is in UTF-16 units, so the text needs no terminator. Only a high surrogate followed by a
// low one is joined into a pair.
std::string ToUtf8(const char16_t* text, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    unsigned cp = text[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < count && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<unsigned>(text[i + 1]) - 0xDC00);
      ++i;
    }
    AppendCodePoint(out, cp);  // a lone surrogate keeps its own three-byte form
  }
  return out;
}

std::string ToUtf8(PCUNICODE_STRING text) {
  // A null string or a null buffer yields an empty result.
  if (text == nullptr || text->Buffer == nullptr) return {};
  return ToUtf8(text->Buffer, text->Length / sizeof(WCHAR));
}

// Decodes UTF-8 into UTF-16. The lead byte picks the sequence length only when enough bytes
// remain, and every continuation byte must have the form 10xxxxxx. Overlong forms are not refused.
std::u16string ToUtf16(const std::string& text) {
  std::u16string out;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  for (std::size_t i = 0; i < text.size();) {
    unsigned b = byte(i);
    unsigned cp = b;
    std::size_t n = 1;
    // Example: F0 9F 98 80 gives (0x1F << 12) | (0x18 << 6) | 0 = 0x1F600.
    if (b >= 0xF0 && b < 0xF8 && i + 3 < text.size()) {
      cp = ((b & 0x07) << 18) | ((byte(i + 1) & 0x3F) << 12) | ((byte(i + 2) & 0x3F) << 6) |
           (byte(i + 3) & 0x3F);
      n = 4;
    } else if (b >= 0xE0 && b < 0xF0 && i + 2 < text.size()) {
      cp = ((b & 0x0F) << 12) | ((byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F);
      n = 3;
    } else if (b >= 0xC0 && b < 0xE0 && i + 1 < text.size()) {
      cp = ((b & 0x1F) << 6) | (byte(i + 1) & 0x3F);
      n = 2;
    }
    // Bytes that are no valid sequence stand for themselves (Latin-1).
    for (std::size_t k = 1; k < n; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) {
        cp = b;
        n = 1;
        break;
      }
    }
    // Code points above 0xFFFF become a surrogate pair. For 0x1F600, 0xF600 remains after
    // subtracting 0x10000, giving D800+0x3D = D83D and DC00+0x200 = DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += n;
  }
  return out;
}

}  // namespace platform::km
