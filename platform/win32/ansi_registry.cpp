/*
 * ANSI registry calls turn names into wide text and forward to the wide functions, converting
 * string value data between ANSI and UTF-16 in both directions so set strings are stored wide.
 */
#include "platform/win32/ansi_registry.h"

#include <cstring>
#include <vector>

#include "platform/win32/ansi_strings.h"

namespace {

using platform::win32::FromAnsi;
using platform::win32::ToAnsi;

// A name argument: null stays null.
struct WideName {
  // Remembers whether the name was null, so a null name reaches the wide call as null rather than
  // as an empty string.
  explicit WideName(LPCSTR name) : present(name != nullptr), text(name ? FromAnsi(name) : u"") {}
  LPCWSTR get() const { return present ? text.c_str() : nullptr; }
  bool present;
  std::u16string text;
};

bool IsString(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

}  // namespace

LSTATUS RegOpenKeyA(HKEY key, LPCSTR subKey, PHKEY result) {
  return RegOpenKeyExA(key, subKey, 0, KEY_ALL_ACCESS, result);
}

LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM desired, PHKEY result) {
  return RegOpenKeyExW(key, WideName(subKey).get(), options, desired, result);
}

LSTATUS RegCreateKeyA(HKEY key, LPCSTR subKey, PHKEY result) {
  // A null subKey is passed as an empty name, not null, unlike RegOpenKeyExA.
  WideName name(subKey ? subKey : "");
  return RegCreateKeyExW(key, name.get(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, result, nullptr);
}

LSTATUS RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD bytes) {
  WideName name(valueName);
  if (!IsString(type) || data == nullptr)
    return RegSetValueExW(key, name.get(), reserved, type, data, bytes);
  // Each ANSI byte becomes one UTF-16 unit, terminator included if it lies within bytes: "ab" plus
  // NUL with bytes 3 is stored as 6 bytes.
  std::u16string wide = FromAnsi(std::string_view(reinterpret_cast<const char*>(data), bytes));
  return RegSetValueExW(key, name.get(), reserved, type, reinterpret_cast<const BYTE*>(wide.data()),
                        static_cast<DWORD>(wide.size() * sizeof(char16_t)));
}

LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD bytes) {
  // Data without a size pointer is refused before the key is touched.
  if (reserved != nullptr || (data != nullptr && bytes == nullptr)) return ERROR_INVALID_PARAMETER;
  WideName name(valueName);
  DWORD stored = 0, size = 0;
  // The first call only sizes and types the value; the data is fetched in a second call when the
  // size is nonzero.
  if (LONG e = RegQueryValueExW(key, name.get(), nullptr, &stored, nullptr, &size)) return e;
  std::vector<BYTE> raw(size);
  if (size) {
    if (LONG e = RegQueryValueExW(key, name.get(), nullptr, &stored, raw.data(), &size)) return e;
  }
  if (type) *type = stored;
  if (IsString(stored)) {
    // Converted back one unit per byte, so the ANSI size is half the stored size with an odd
    // trailing byte dropped: 6 stored bytes give 3.
    std::u16string wide(size / sizeof(char16_t), u'\0');
    if (!wide.empty()) std::memcpy(wide.data(), raw.data(), wide.size() * sizeof(char16_t));
    std::string ansi = ToAnsi(wide);
    raw.assign(ansi.begin(), ansi.end());
  }
  const DWORD needed = static_cast<DWORD>(raw.size());
  if (data == nullptr) {
    if (bytes) *bytes = needed;
    return ERROR_SUCCESS;
  }
  if (*bytes < needed) {
    *bytes = needed;
    return ERROR_MORE_DATA;
  }
  if (needed) std::memcpy(data, raw.data(), needed);
  *bytes = needed;
  return ERROR_SUCCESS;
}

LSTATUS RegEnumKeyA(HKEY key, DWORD index, LPSTR name, DWORD nameChars) {
  if (name == nullptr) return ERROR_INVALID_PARAMETER;
  WCHAR wide[256];
  if (LONG e = RegEnumKeyW(key, index, wide, 256)) return e;
  std::string ansi = ToAnsi(wide);
  // The buffer must hold the name and its terminator: "Audio" needs nameChars of at least 6.
  if (ansi.size() + 1 > nameChars) return ERROR_MORE_DATA;
  std::memcpy(name, ansi.c_str(), ansi.size() + 1);
  return ERROR_SUCCESS;
}

LSTATUS RegDeleteKeyA(HKEY key, LPCSTR subKey) {
  if (subKey == nullptr) return ERROR_INVALID_PARAMETER;
  return RegDeleteKeyW(key, WideName(subKey).get());
}
