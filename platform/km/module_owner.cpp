/*
 * Resolves a code address to the loaded module holding it through dladdr, caching each exact
 * address under one mutex so hot paths skip the loader. ModuleOfHandle builds the same ModuleId
 * from a dlopen handle via dlinfo, SameModule compares ids by base and then by resolved path, and
 * CallingModule walks the stack to the first frame outside the module holding this code.
 */
#include "platform/km/module_owner.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace platform::km::detail {
namespace {

struct Cache {
  std::mutex lock;
  std::unordered_map<const void*, ModuleId> byAddress;
};

Cache& TheCache() {
  static auto* cache = new Cache;  // never destroyed: threads may still allocate during exit
  return *cache;
}

std::string RealPath(const std::string& path) {
  if (path.empty()) return path;
  char buffer[PATH_MAX];
  if (realpath(path.c_str(), buffer) != nullptr) return buffer;
  return path;
}

}  // namespace

// The lock is dropped around dladdr, so two threads may resolve one address at once; emplace keeps
// whichever id was stored first. Null or unresolvable addresses are cached too, as an empty id.
ModuleId ModuleOf(const void* address) {
  Cache& cache = TheCache();
  {
    std::lock_guard<std::mutex> guard(cache.lock);
    auto it = cache.byAddress.find(address);
    if (it != cache.byAddress.end()) return it->second;
  }
  ModuleId id;
  Dl_info info{};
  if (address != nullptr && dladdr(address, &info) != 0) {
    id.base = info.dli_fbase;
    id.path = info.dli_fname != nullptr ? info.dli_fname : "";
  }
  std::lock_guard<std::mutex> guard(cache.lock);
  cache.byAddress.emplace(address, id);
  return id;
}

const void* ModuleBaseOf(const void* address) {
  Cache& cache = TheCache();
  {
    std::lock_guard<std::mutex> guard(cache.lock);
    auto it = cache.byAddress.find(address);
    if (it != cache.byAddress.end()) return it->second.base;
  }
  return ModuleOf(address).base;
}

ModuleId ModuleOfHandle(void* handle) {
  ModuleId id;
  if (handle == nullptr) return id;
  link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return id;
  id.path = map->l_name != nullptr ? map->l_name : "";
  // dladdr reports the mapping's start; l_addr is the load bias, which is the same for shared objects
  // linked at address 0. Ask dladdr about the dynamic section to be sure.
  Dl_info info{};
  if (map->l_ld != nullptr && dladdr(map->l_ld, &info) != 0) id.base = info.dli_fbase;
  return id;
}

bool SameModule(const ModuleId& a, const ModuleId& b) {
  // A null base never matches on base alone; two ids with null bases and an empty path compare
  // unequal.
  if (a.base != nullptr && a.base == b.base) return true;
  if (a.path.empty() || b.path.empty()) return false;
  return a.path == b.path || RealPath(a.path) == RealPath(b.path);
}

void ForgetModuleCache() {
  Cache& cache = TheCache();
  std::lock_guard<std::mutex> guard(cache.lock);
  cache.byAddress.clear();
}

const void* CallingModule() {
  // self is the base of the module holding this code, found once; frames in it and frames no
  // module resolves are skipped, and only the first 32 frames are examined.
  static const void* const self = ModuleBaseOf(reinterpret_cast<const void*>(&CallingModule));
  void* frames[32];
  int count = backtrace(frames, 32);
  for (int i = 1; i < count; ++i) {
    const void* base = ModuleBaseOf(frames[i]);
    if (base != nullptr && base != self) return base;
  }
  return nullptr;
}

}  // namespace platform::km::detail
