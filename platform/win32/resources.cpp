/*
 * Keeps a process-wide map from a loaded library's base address to the resource table it declared,
 * so lookups by module handle reach each loaded copy's own table. A ResourceDeclaration registers
 * its table under the base of the library holding the declaration object and erases it on
 * destruction. DeclaresIcon and LoadStringW resolve a handle through dlinfo to the same key. One
 * mutex guards the map.
 */
#include "platform/win32/resources.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/win32/last_error.h"

namespace platform::win32 {

namespace {

constexpr DWORD kResourceNameNotFound = 1814;  // ERROR_RESOURCE_NAME_NOT_FOUND

struct Declared {
  std::mutex lock;
  std::map<const void*, const ResourceTable*> byBase;
};
Declared& Tables() {
  // Allocated and never freed, so the map outlives static destructors and declarations torn down
  // at unload can still lock it.
  static auto* tables = new Declared();
  return *tables;
}

const void* BaseOf(const void* address) {
  Dl_info info{};
  // dladdr on the declaration object's own address yields the base of the library that contains
  // it.
  return ::dladdr(address, &info) != 0 ? info.dli_fbase : nullptr;
}

// The table of the module behind a handle (the library's load address).
const ResourceTable* TableOf(HINSTANCE instance) {
  if (instance == nullptr) return nullptr;
  link_map* map = nullptr;
  if (::dlinfo(instance, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return nullptr;
  std::lock_guard guard(Tables().lock);
  // The key is the link map's l_addr, matched against the dli_fbase recorded when the table was
  // declared.
  auto it = Tables().byBase.find(reinterpret_cast<const void*>(map->l_addr));
  return it == Tables().byBase.end() ? nullptr : it->second;
}

}  // namespace

bool DeclaresIcon(HINSTANCE instance, UINT id) {
  const ResourceTable* table = TableOf(instance);
  return table != nullptr && std::find(table->icons.begin(), table->icons.end(), id) != table->icons.end();
}

ResourceDeclaration::ResourceDeclaration(const ResourceTable& table) : base_(BaseOf(this)) {
  std::lock_guard guard(Tables().lock);
  Tables().byBase[base_] = &table;
}

ResourceDeclaration::~ResourceDeclaration() {
  std::lock_guard guard(Tables().lock);
  Tables().byBase.erase(base_);
}

}  // namespace platform::win32

int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int chars) {
  const auto* table = platform::win32::TableOf(instance);
  if (table == nullptr || buffer == nullptr || chars <= 0) {
    SetLastError(platform::win32::kResourceNameNotFound);
    return 0;
  }
  for (const auto& [number, text] : table->strings) {
    if (number != id) continue;
    // Cut to leave room for the terminator: a 10-character string with chars 4 copies 3 characters
    // and returns 3.
    const size_t length = std::min(text.size(), static_cast<size_t>(chars - 1));
    std::memcpy(buffer, text.data(), length * sizeof(WCHAR));
    buffer[length] = 0;
    return static_cast<int>(length);
  }
  buffer[0] = 0;
  SetLastError(platform::win32::kResourceNameNotFound);
  return 0;
}
