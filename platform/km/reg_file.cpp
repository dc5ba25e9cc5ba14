/*
 * Converts a RegistryTree to and from .reg text. Export walks the tree depth-first from its root.
 * It turns kernel paths into Win32 headers and each value into the narrowest form that
 * round-trips, and lists in `skipped` anything it cannot express. Import decodes the bytes to
 * UTF-16, splits them into lines, and has Parser turn the whole text into a list of Op records
 * before Apply touches the tree, so a parse error leaves the tree as it was. The file forms wrap
 * these: export writes a temporary file and renames it, and import reads the whole file.
 */
#include "platform/km/reg_file.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <utility>

namespace platform::registry {

// Joins a high surrogate with the low one after it into one code point. For example, D83D DE00
// gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. It then writes one to four bytes by range. A
// lone or reversed surrogate fails, and out is cleared first, so after a failure it holds only the
// bytes written so far.
bool Utf16ToUtf8(std::u16string_view in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char32_t c = in[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) return false;
      c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
    if (c < 0x80) {
      out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (c >> 6)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (c >> 12)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (c >> 18)));
      out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return true;
}

// Reads the lead byte to learn how many continuation bytes follow and adds six bits from each. It
// then rejects overlong forms, values past U+10FFFF and encoded surrogates before writing either
// one unit or a surrogate pair.
bool Utf8ToUtf16(std::string_view in, std::u16string* out) {
  out->clear();
  for (size_t i = 0; i < in.size();) {
    auto b = static_cast<unsigned char>(in[i]);
    char32_t c;
    size_t extra;
    if (b < 0x80) {
      c = b, extra = 0;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F, extra = 1;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F, extra = 2;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07, extra = 3;
    } else {
      return false;
    }
    // The last continuation byte must lie inside the input; a sequence cut off at the end fails.
    if (i + extra >= in.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      auto cb = static_cast<unsigned char>(in[i + k]);
      if ((cb & 0xC0) != 0x80) return false;
      c = (c << 6) | (cb & 0x3F);
    }
    // These are the smallest code points each length may carry. For example, C0 80 decodes to 0
    // with extra 1, which is below 0x80, so it is rejected as overlong.
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (c < kMin[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;  // overlong, surrogate
    // Code points above the BMP become a pair: 0x1F600 - 0x10000 = 0xF600 gives D800 + 0x3D = D83D
    // and DC00 + 0x200 = DE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out->push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(c));
    }
    i += extra + 1;
  }
  return true;
}

namespace {

// A CR or LF would break the line-based format, so export skips names and key paths that hold one.
bool HasLineBreak(std::u16string_view s) {
  return s.find(u'\r') != std::u16string_view::npos || s.find(u'\n') != std::u16string_view::npos;
}

// Escapes only backslash and double quote, the two characters Parser::ParseQuoted unescapes; every
// other character is written as it is.
std::string Quote(const std::string& s) {
  std::string q = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') q.push_back('\\');
    q.push_back(c);
  }
  q.push_back('"');
  return q;
}

// A REG_SZ that a quoted string reproduces byte for byte: even length, one terminator at the end, no other
// NUL and no control character.
bool AsPlainString(const Value& v, std::string* utf8) {
  if (v.type != REG_SZ || v.data.size() < 2 || v.data.size() % 2 != 0) return false;
  // The data is UTF-16 little-endian, so each unit is built from a byte pair with the low byte
  // first.
  std::u16string s(v.data.size() / 2, u'\0');
  for (size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<char16_t>(v.data[2 * i] | (v.data[2 * i + 1] << 8));
  if (s.back() != u'\0') return false;
  s.pop_back();
  for (char16_t c : s)
    if (c < 0x20 || c == 0x7F) return false;
  return Utf16ToUtf8(s, utf8);
}

void AppendHex(std::string* line, const std::vector<UCHAR>& data) {
  // regedit's wrapping: lines stay within 80 columns, continued with a trailing backslash.
  static const char kDigits[] = "0123456789abcdef";
  // column starts at the length of the name=hex: prefix already in line. Each byte adds 3 with its
  // comma. Example: with a 10-character prefix, the 23rd comma brings column to 10 + 69 = 79 > 76,
  // so the line breaks there, and the continuation restarts at column 2 for its two-space indent.
  // The last byte gets no comma, so it never causes a break.
  size_t column = line->size();
  for (size_t i = 0; i < data.size(); ++i) {
    line->push_back(kDigits[data[i] >> 4]);
    line->push_back(kDigits[data[i] & 15]);
    column += 2;
    if (i + 1 < data.size()) {
      line->push_back(',');
      ++column;
      if (column > 76) {
        *line += "\\\n  ";
        column = 2;
      }
    }
  }
}

// Picks the first form that fits. The default value (empty name) is written as @. A plain REG_SZ
// becomes a quoted string, and a four-byte REG_DWORD becomes dword: with eight hex digits.
// Everything else becomes hex bytes, with its type written as hex(<type>) unless it is REG_BINARY.
std::string FormatValue(const Value& v) {
  std::string name;
  if (v.name.empty()) {
    name = "@";
  } else {
    std::string utf8;
    // The result is ignored because ExportKey has already left out names that do not convert.
    Utf16ToUtf8(v.name, &utf8);
    name = Quote(utf8);
  }
  std::string line = name + "=";
  std::string text;
  if (AsPlainString(v, &text)) return line + Quote(text);
  if (v.type == REG_DWORD && v.data.size() == 4) {
    char buf[16];
    // The bytes are little-endian: 78 56 34 12 prints as dword:12345678. The top byte is cast to
    // unsigned before the shift so it never shifts into the sign bit of an int.
    unsigned value =
        v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (static_cast<unsigned>(v.data[3]) << 24);
    std::snprintf(buf, sizeof buf, "dword:%08x", value);
    return line + buf;
  }
  if (v.type == REG_BINARY) {
    line += "hex:";
  } else {
    char buf[24];
    std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
    line += buf;
  }
  AppendHex(&line, v.data);
  return line;
}

// Writes one key, then recurses into each subkey in enumeration order, building the kernel path as
// it goes. A key with no Win32 form, with a line break, or with a path that does not convert to
// UTF-8 gets no header. Its subkeys are still visited, because exportable keys sit below such
// ancestors. A bare hive root is written only when it holds values, while any other key is written
// even when it is empty.
void ExportKey(const RegistryTree& tree, const Key& key, const std::u16string& kernelPath, std::string* out,
               std::vector<std::u16string>* skipped) {
  std::u16string win32;
  bool exportable = Win32PathFromKernel(kernelPath, &win32);
  std::string header;
  if (exportable && HasLineBreak(kernelPath)) exportable = false;
  if (exportable && !Utf16ToUtf8(win32, &header)) exportable = false;
  bool isRoot = win32.find(u'\\') == std::u16string::npos;  // HKEY_LOCAL_MACHINE itself
  KeyInfo info;
  // A key that cannot be queried is dropped together with its whole subtree, and it is not
  // reported in skipped.
  if (!NT_SUCCESS(tree.QueryKey(key, &info))) return;
  if (exportable && (!isRoot || info.values > 0)) {
    *out += "[" + header + "]\n";
    Value v;
    for (ULONG i = 0; NT_SUCCESS(tree.EnumerateValue(key, i, &v)); ++i) {
      std::string ignored;
      // Such a value is reported as the key's kernel path plus its name and left out; the rest of
      // the key is still written.
      if (HasLineBreak(v.name) || !Utf16ToUtf8(v.name, &ignored)) {
        if (skipped) skipped->push_back(kernelPath + u"\\" + v.name);
        continue;
      }
      *out += FormatValue(v) + "\n";
    }
    *out += "\n";
  } else if (!exportable && !kernelPath.empty() && skipped) {
    // Only report what falls outside the exported roots; their ancestors ("\Registry") carry nothing.
    if (info.values > 0 || info.subkeys == 0) skipped->push_back(kernelPath);
  }
  std::u16string child;
  // A subkey that enumerates but fails to open is passed over without being reported.
  for (ULONG i = 0; NT_SUCCESS(tree.EnumerateKey(key, i, &child)); ++i) {
    Key sub;
    if (NT_SUCCESS(tree.OpenKey(key, child, &sub)))
      ExportKey(tree, sub, kernelPath + u"\\" + child, out, skipped);
  }
}

// ---- import ----

struct Op {
  // One step of an import, kept in text order. path is an absolute kernel path; name, type and
  // data are used only by the two value kinds.
  enum Kind { kCreateKey, kDeleteKey, kSetValue, kDeleteValue } kind;
  std::u16string path;
  std::u16string name;
  ULONG type = REG_NONE;
  std::vector<UCHAR> data;
};

// Checked while parsing so that applying the text cannot fail half-way.
bool ValidPath(std::u16string_view path) {
  // Requires a leading backslash and splits the rest at backslashes. Every component must be
  // non-empty and no longer than kMaxKeyNameChars, so a doubled or trailing backslash fails.
  if (path.empty() || path.front() != u'\\') return false;
  path.remove_prefix(1);
  while (true) {
    size_t sep = path.find(u'\\');
    std::u16string_view part = path.substr(0, sep);
    if (part.empty() || part.size() > kMaxKeyNameChars) return false;
    if (sep == std::u16string_view::npos) return true;
    path.remove_prefix(sep + 1);
  }
}

// Holds the split lines and a cursor. Parse reads lines from index onward, and TakeContinued moves
// the same cursor forward when a hex value spans lines. sid is passed to KernelPathFromWin32 for
// each key line, and error holds the first failure.
struct Parser {
  std::vector<std::u16string> lines;
  size_t index = 0;  // next line to read
  std::u16string_view sid;
  std::string error;

  bool Fail(size_t line, const std::string& what) {
    // Line numbers are kept zero-based and reported one-based. The function always returns false,
    // so callers can return its result directly.
    error = "line " + std::to_string(line + 1) + ": " + what;
    return false;
  }

  // Only a backslash before another backslash or before a quote is an escape; any other backslash
  // is kept, so a\b reads back as a\b. If there is no closing quote, the function fails and leaves
  // *pos unchanged.
  static bool ParseQuoted(std::u16string_view s, size_t* pos, std::u16string* out) {
    // *pos is at the opening quote.
    out->clear();
    for (size_t i = *pos + 1; i < s.size(); ++i) {
      if (s[i] == u'\\' && i + 1 < s.size() && (s[i + 1] == u'\\' || s[i + 1] == u'"')) {
        out->push_back(s[++i]);
      } else if (s[i] == u'"') {
        *pos = i + 1;
        return true;
      } else {
        out->push_back(s[i]);
      }
    }
    return false;
  }

  static int HexDigit(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
  }

  // Accepts comma-separated two-digit bytes with spaces or tabs around them. An empty or all-blank
  // string gives zero bytes. A trailing comma, a single digit or a three-digit group fails.
  static bool ParseHexBytes(std::u16string_view s, std::vector<UCHAR>* out) {
    out->clear();
    size_t i = 0;
    auto skipSpace = [&] {
      while (i < s.size() && (s[i] == u' ' || s[i] == u'\t')) ++i;
    };
    skipSpace();
    if (i == s.size()) return true;
    while (true) {
      skipSpace();
      if (i >= s.size()) return false;  // a trailing comma
      int hi = HexDigit(s[i]);
      int lo = i + 1 < s.size() ? HexDigit(s[i + 1]) : -1;
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<UCHAR>(hi * 16 + lo));
      i += 2;
      skipSpace();
      if (i == s.size()) return true;
      if (s[i] != u',') return false;
      ++i;
    }
  }

  // Joins a hex value's continuation lines (each ends in a backslash).
  std::u16string TakeContinued(std::u16string_view first) {
    std::u16string data(first);
    auto trimRight = [](std::u16string& s) {
      while (!s.empty() && (s.back() == u' ' || s.back() == u'\t')) s.pop_back();
    };
    trimRight(data);
    while (!data.empty() && data.back() == u'\\' && index < lines.size()) {
      data.pop_back();
      std::u16string_view next = lines[index++];
      while (!next.empty() && (next.front() == u' ' || next.front() == u'\t')) next.remove_prefix(1);
      data += next;
      trimRight(data);
    }
    return data;
  }

  // Reads @ or a quoted name, then = with optional spaces around it, then one of four right-hand
  // forms. A bare - deletes the value, a quoted string becomes REG_SZ, dword: becomes REG_DWORD,
  // and hex: or hex(t): becomes raw bytes of type REG_BINARY or t. line is non-empty and starts
  // with a quote or @, which Parse has already checked.
  bool ParseValue(size_t lineNo, std::u16string_view line, const std::u16string& keyPath,
                  std::vector<Op>* ops) {
    Op op;
    op.path = keyPath;
    size_t pos = 0;
    if (line[0] == u'@') {
      pos = 1;
    } else if (!ParseQuoted(line, &pos, &op.name)) {
      return Fail(lineNo, "unterminated value name");
    }
    if (op.name.size() > kMaxValueNameChars) return Fail(lineNo, "value name too long");
    while (pos < line.size() && line[pos] == u' ') ++pos;
    if (pos >= line.size() || line[pos] != u'=') return Fail(lineNo, "expected '=' after the value name");
    ++pos;
    while (pos < line.size() && line[pos] == u' ') ++pos;
    std::u16string_view rest = line.substr(pos);
    // Only a - with nothing after it is a deletion.
    if (rest == u"-") {
      op.kind = Op::kDeleteValue;
    } else if (!rest.empty() && rest[0] == u'"') {
      std::u16string text;
      size_t end = 0;
      if (!ParseQuoted(rest, &end, &text)) return Fail(lineNo, "unterminated string");
      for (size_t i = end; i < rest.size(); ++i)
        if (rest[i] != u' ' && rest[i] != u'\t') return Fail(lineNo, "text after the string");
      op.kind = Op::kSetValue;
      op.type = REG_SZ;
      // The terminator is stored as part of the data, the same shape AsPlainString expects on
      // export, so ab becomes 61 00 62 00 00 00.
      text.push_back(u'\0');
      for (char16_t c : text) {
        op.data.push_back(static_cast<UCHAR>(c & 0xFF));
        op.data.push_back(static_cast<UCHAR>(c >> 8));
      }
    } else if (rest.substr(0, 6) == u"dword:") {
      std::u16string_view digits = rest.substr(6);
      while (!digits.empty() && (digits.back() == u' ' || digits.back() == u'\t')) digits.remove_suffix(1);
      // Eight digits at most, so the value fits in 32 bits; dword:1 stores 01 00 00 00.
      if (digits.empty() || digits.size() > 8) return Fail(lineNo, "dword needs 1 to 8 hex digits");
      std::uint32_t value = 0;
      for (char16_t c : digits) {
        int d = HexDigit(c);
        if (d < 0) return Fail(lineNo, "bad hex digit in dword");
        value = value * 16 + static_cast<std::uint32_t>(d);
      }
      op.kind = Op::kSetValue;
      op.type = REG_DWORD;
      for (int i = 0; i < 4; ++i) op.data.push_back(static_cast<UCHAR>(value >> (8 * i)));
    } else if (rest.substr(0, 3) == u"hex") {
      size_t colon = rest.find(u':');
      if (colon == std::u16string_view::npos) return Fail(lineNo, "hex value without ':'");
      // kind is the text between hex and the first colon. It is empty for REG_BINARY, or else a
      // parenthesised hex type of 1 to 8 digits; hex(7) gives type 7.
      std::u16string_view kind = rest.substr(3, colon - 3);
      op.type = REG_BINARY;
      if (!kind.empty()) {
        if (kind.size() < 3 || kind.front() != u'(' || kind.back() != u')' || kind.size() > 10)
          return Fail(lineNo, "bad hex(type)");
        std::uint32_t type = 0;
        for (char16_t c : kind.substr(1, kind.size() - 2)) {
          int d = HexDigit(c);
          if (d < 0) return Fail(lineNo, "bad hex(type)");
          type = type * 16 + static_cast<std::uint32_t>(d);
        }
        op.type = type;
      }
      // Continuation lines are taken here, so the loop in Parse resumes after them.
      std::u16string bytes = TakeContinued(rest.substr(colon + 1));
      if (!ParseHexBytes(bytes, &op.data)) return Fail(lineNo, "bad hex bytes");
      op.kind = Op::kSetValue;
    } else {
      return Fail(lineNo, "unknown value form");
    }
    ops->push_back(std::move(op));
    return true;
  }

  // Skips leading blank lines and requires the exact header on the first non-blank one. It then
  // reads key lines and value lines, skipping blank lines and lines that start with ; after their
  // indentation. Each key line emits a create or delete op and sets the path that later value
  // lines use.
  bool Parse(std::vector<Op>* ops) {
    // Header: the first non-blank line.
    while (index < lines.size() && lines[index].empty()) ++index;
    if (index == lines.size() || lines[index] != u"Windows Registry Editor Version 5.00")
      return Fail(index < lines.size() ? index : 0,
                  "missing \"Windows Registry Editor Version 5.00\" header");
    ++index;
    std::u16string keyPath;
    bool haveKey = false, keyDeleted = false;
    while (index < lines.size()) {
      size_t lineNo = index;
      std::u16string_view line = lines[index++];
      while (!line.empty() && (line.front() == u' ' || line.front() == u'\t')) line.remove_prefix(1);
      if (line.empty() || line.front() == u';') continue;
      if (line.front() == u'[') {
        while (!line.empty() && (line.back() == u' ' || line.back() == u'\t')) line.remove_suffix(1);
        if (line.back() != u']') return Fail(lineNo, "key line without ']'");
        std::u16string_view name = line.substr(1, line.size() - 2);
        // In a [-key] block the key path is still set, so value lines that follow are parsed and
        // checked for errors but then dropped.
        keyDeleted = !name.empty() && name.front() == u'-';
        if (keyDeleted) name.remove_prefix(1);
        if (!KernelPathFromWin32(name, &keyPath, sid)) return Fail(lineNo, "unknown root key");
        if (!ValidPath(keyPath)) return Fail(lineNo, "bad key name");
        haveKey = true;
        ops->push_back(Op{keyDeleted ? Op::kDeleteKey : Op::kCreateKey, keyPath, {}, REG_NONE, {}});
        continue;
      }
      if (line.front() != u'"' && line.front() != u'@') return Fail(lineNo, "not a key or value line");
      if (!haveKey) return Fail(lineNo, "value before any key");
      std::vector<Op> one;
      if (!ParseValue(lineNo, line, keyPath, &one)) return false;
      if (!keyDeleted) ops->insert(ops->end(), one.begin(), one.end());  // regedit ignores them too
    }
    return true;
  }
};

// A leading FF FE selects UTF-16LE and requires an even byte count. Otherwise an optional UTF-8
// byte-order mark is dropped and the rest must be valid UTF-8.
bool Decode(std::string_view bytes, std::u16string* text) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    if (bytes.size() % 2 != 0) return false;
    text->clear();
    for (size_t i = 2; i < bytes.size(); i += 2)
      text->push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                            (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    return true;
  }
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  return Utf8ToUtf16(bytes, text);
}

// Runs the ops in order against absolute paths, using a null base key. A delete whose key cannot
// be opened does nothing, and the status of DeleteValue is not checked. The first create,
// DeleteTree or set that fails stops the run, and the ops before it stay applied.
NTSTATUS Apply(RegistryTree& tree, const std::vector<Op>& ops) {
  for (const auto& op : ops) {
    Key key;
    NTSTATUS s = STATUS_SUCCESS;
    switch (op.kind) {
      case Op::kCreateKey:
        s = tree.CreateKey(nullptr, op.path, &key);
        break;
      case Op::kDeleteKey:
        if (NT_SUCCESS(tree.OpenKey(nullptr, op.path, &key))) s = tree.DeleteTree(key);
        break;
      case Op::kSetValue:
        s = tree.CreateKey(nullptr, op.path, &key);
        if (NT_SUCCESS(s)) s = tree.SetValue(key, op.name, op.type, op.data.data(), op.data.size());
        break;
      case Op::kDeleteValue:
        if (NT_SUCCESS(tree.OpenKey(nullptr, op.path, &key))) tree.DeleteValue(key, op.name);
        break;
    }
    if (!NT_SUCCESS(s)) return s;
  }
  return STATUS_SUCCESS;
}

}  // namespace

std::string ExportReg(const RegistryTree& tree, std::vector<std::u16string>* skipped) {
  // The header is followed by a blank line. The walk starts at the tree root with an empty kernel
  // path, and ExportKey never reports an empty path in skipped.
  std::string out(kRegFileHeader);
  out += "\n\n";
  ExportKey(tree, tree.Root(), u"", &out, skipped);
  return out;
}

NTSTATUS ImportReg(RegistryTree& tree, std::string_view text, std::string* error, std::u16string_view sid) {
  std::u16string decoded;
  if (!Decode(text, &decoded)) {
    if (error) *error = "line 1: text is neither UTF-8 nor UTF-16LE";
    return STATUS_INVALID_PARAMETER;
  }
  Parser parser;
  parser.sid = sid;
  size_t start = 0;
  // The loop runs while start <= size, so text that ends in a newline gives a final empty line,
  // and empty text gives one empty line. A CR before each LF is dropped.
  while (start <= decoded.size()) {
    size_t end = decoded.find(u'\n', start);
    if (end == std::u16string::npos) end = decoded.size();
    std::u16string line = decoded.substr(start, end - start);
    if (!line.empty() && line.back() == u'\r') line.pop_back();
    parser.lines.push_back(std::move(line));
    start = end + 1;
  }
  std::vector<Op> ops;
  if (!parser.Parse(&ops)) {
    if (error) *error = parser.error;
    return STATUS_INVALID_PARAMETER;
  }
  NTSTATUS s = Apply(tree, ops);
  if (!NT_SUCCESS(s) && error) *error = "a key path in the text is not valid in the registry";
  return s;
}

NTSTATUS ExportRegFile(const RegistryTree& tree, const std::string& path) {
  std::string text = ExportReg(tree);
  // The text goes to path + ".tmp" first. The inner scope closes the stream before the rename. On
  // a write or rename failure the temporary file is removed and path is not touched.
  std::string temp = path + ".tmp";
  {
    std::ofstream f(temp, std::ios::binary | std::ios::trunc);
    if (!f) return STATUS_ACCESS_DENIED;
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
    f.flush();
    if (!f) {
      std::remove(temp.c_str());
      return STATUS_UNSUCCESSFUL;
    }
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    std::remove(temp.c_str());
    return STATUS_ACCESS_DENIED;
  }
  return STATUS_SUCCESS;
}

NTSTATUS ImportRegFile(RegistryTree& tree, const std::string& path, std::string* error,
                       std::u16string_view sid) {
  // The file is read in binary mode so that Decode sees the byte-order mark and the exact bytes.
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    if (error) *error = "cannot open " + path;
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  std::ostringstream contents;
  contents << f.rdbuf();
  return ImportReg(tree, contents.str(), error, sid);
}

}  // namespace platform::registry
