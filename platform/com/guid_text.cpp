/*
 * Converts GUIDs to and from their braced 38-character text. StringFromGUID2 writes fixed-width
 * upper-case hex groups into a caller's buffer, and CLSIDFromString checks the length and dash
 * positions before parsing each group with ParseHex; IIDFromString reuses it with another error
 * code. StringFromCLSID allocates 39 characters with CoTaskMemAlloc and fills them through
 * StringFromGUID2, so the caller frees the text with CoTaskMemFree.
 */
#include "platform/com/guid_text.h"

#include <cstdlib>

namespace {

int HexValue(WCHAR c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return -1;
}

// Reads exactly `digits` characters, most significant first: "1A" gives 1, then 0x1A (26). A
// non-hex character stops it with *value only partly built.
bool ParseHex(const WCHAR* text, int digits, std::uint64_t* value) {
  *value = 0;
  for (int i = 0; i < digits; ++i) {
    int v = HexValue(text[i]);
    if (v < 0) return false;
    *value = (*value << 4) | static_cast<std::uint64_t>(v);
  }
  return true;
}

}  // namespace

int StringFromGUID2(REFGUID g, LPOLESTR text, int chars) {
  // 39 is the 38 characters plus the terminator; a shorter buffer gets nothing written.
  if (text == nullptr || chars < 39) return 0;
  static const char kDigits[] = "0123456789ABCDEF";
  int n = 0;
  auto put = [&](std::uint64_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i) text[n++] = static_cast<WCHAR>(kDigits[(v >> (4 * i)) & 0xF]);
  };
  text[n++] = u'{';
  put(g.Data1, 8);
  text[n++] = u'-';
  put(g.Data2, 4);
  text[n++] = u'-';
  put(g.Data3, 4);
  text[n++] = u'-';
  put(g.Data4[0], 2);
  put(g.Data4[1], 2);
  text[n++] = u'-';
  for (int i = 2; i < 8; ++i) put(g.Data4[i], 2);
  text[n++] = u'}';
  text[n++] = 0;
  return n;
}

HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid) {
  if (clsid == nullptr) return E_INVALIDARG;
  *clsid = GUID_NULL;
  if (text == nullptr) return CO_E_CLASSSTRING;
  // No terminator may appear in the first 38 characters, so the position checks up to index 38
  // never read past a shorter string's end. text[38] must then be the terminator, which fixes the
  // length exactly.
  for (int i = 0; i < 38; ++i)
    if (text[i] == 0) return CO_E_CLASSSTRING;
  if (text[0] != u'{' || text[9] != u'-' || text[14] != u'-' || text[19] != u'-' || text[24] != u'-' ||
      text[37] != u'}' || text[38] != 0)
    return CO_E_CLASSSTRING;
  GUID g{};
  std::uint64_t v;
  if (!ParseHex(text + 1, 8, &v)) return CO_E_CLASSSTRING;
  g.Data1 = static_cast<ULONG>(v);
  if (!ParseHex(text + 10, 4, &v)) return CO_E_CLASSSTRING;
  g.Data2 = static_cast<USHORT>(v);
  if (!ParseHex(text + 15, 4, &v)) return CO_E_CLASSSTRING;
  g.Data3 = static_cast<USHORT>(v);
  // Data4's first two bytes follow the dash at 19 and the other six follow the dash at 24, two
  // characters each.
  const int offsets[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!ParseHex(text + offsets[i], 2, &v)) return CO_E_CLASSSTRING;
    g.Data4[i] = static_cast<UCHAR>(v);
  }
  *clsid = g;
  return NOERROR;
}

HRESULT IIDFromString(LPCOLESTR text, IID* iid) {
  HRESULT hr = CLSIDFromString(text, iid);
  // Only the syntax error is renamed; E_INVALIDARG for a null iid passes through unchanged.
  return hr == CO_E_CLASSSTRING ? E_INVALIDARG : hr;
}

// A zero-byte request asks malloc for one byte, so the result does not depend on what malloc(0)
// returns.
LPVOID CoTaskMemAlloc(SIZE_T bytes) { return std::malloc(bytes == 0 ? 1 : bytes); }
void CoTaskMemFree(LPVOID memory) { std::free(memory); }

HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text) {
  if (text == nullptr) return E_INVALIDARG;
  *text = static_cast<LPOLESTR>(CoTaskMemAlloc(39 * sizeof(OLECHAR)));
  if (*text == nullptr) return E_OUTOFMEMORY;
  StringFromGUID2(clsid, *text, 39);
  return S_OK;
}
