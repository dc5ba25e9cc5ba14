// Registration tests compare whole subtrees of the registry: every key and value below a kernel path as
// "sub\key|value" -> type and data.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/km/registry_tree.h"
#include "platform/win32/registry.h"
#include "platform/win32/strings.h"

namespace registry_dump {

using Dump = std::map<std::u16string, std::pair<ULONG, std::vector<UCHAR>>>;

inline void Collect(const platform::registry::Key& key, const std::u16string& prefix, Dump* out) {
  namespace reg = platform::registry;
  reg::Value v;
  for (ULONG i = 0; NT_SUCCESS(reg::Tree().EnumerateValue(key, i, &v)); ++i)
    (*out)[prefix + u"|" + v.name] = {v.type, v.data};
  std::u16string name;
  for (ULONG i = 0; NT_SUCCESS(reg::Tree().EnumerateKey(key, i, &name)); ++i) {
    reg::Key child;
    reg::Tree().OpenKey(key, name, &child);
    (*out)[prefix + u"\\" + name] = {};
    Collect(child, prefix + u"\\" + name, out);
  }
}

inline Dump DumpKey(const std::u16string& path) {
  Dump out;
  platform::registry::Key key;
  if (NT_SUCCESS(platform::registry::Tree().OpenKey(nullptr, path, &key))) Collect(key, u"", &out);
  return out;
}

inline bool KeyExists(const std::u16string& path) {
  platform::registry::Key key;
  return NT_SUCCESS(platform::registry::Tree().OpenKey(nullptr, path, &key));
}

// A REG_SZ value as stored: UTF-16 with its terminator.
inline std::pair<ULONG, std::vector<UCHAR>> Sz(const std::u16string& text) {
  std::vector<UCHAR> bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<UCHAR>(c & 0xFF));
    bytes.push_back(static_cast<UCHAR>(c >> 8));
  }
  bytes.insert(bytes.end(), {0, 0});
  return {REG_SZ, bytes};
}

// One registry write of a registration: a key creation, or a value write, under a key whose kernel path
// ends in `keySuffix` (any case).
struct FaultCase {
  bool createKey;
  const char16_t* keySuffix;
  const char16_t* valueName;
};
inline void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << (c.createKey ? "create " : "set ") << platform::win32::Narrow(c.keySuffix) << " "
      << platform::win32::Narrow(c.valueName);
}

// Makes that one write fail with ERROR_ACCESS_DENIED.
inline void FailWrite(const FaultCase& c) {
  const std::u16string suffix = c.keySuffix;
  const std::u16string valueName = c.valueName;
  const bool createKey = c.createKey;
  platform::win32::SetRegistryWriteFault([=](const platform::win32::RegistryWrite& w) -> LONG {
    bool keyMatches = w.keyPath.size() >= suffix.size() &&
                      platform::win32::EqualNoCase(w.keyPath.substr(w.keyPath.size() - suffix.size()), suffix);
    return w.createKey == createKey && keyMatches && w.valueName == valueName ? ERROR_ACCESS_DENIED : 0;
  });
}

}  // namespace registry_dump
