// Internal: finds the loaded module that holds a code address (the owner of a pool block or of a trace
// registration), and matches modules by dlopen handle or path. Lookups are cached by address.
#pragma once

#include <string>

namespace platform::km::detail {

struct ModuleId {
  const void* base = nullptr;  // load address
  std::string path;            // as the loader names it
};

ModuleId ModuleOf(const void* address);
// ModuleOf(address).base without copying the path: for lookups on every call of a hot path.
const void* ModuleBaseOf(const void* address);
// The module behind a dlopen handle (empty path when the handle is unknown).
ModuleId ModuleOfHandle(void* handle);
// True when both name the same module (same base, or paths naming the same file).
bool SameModule(const ModuleId& a, const ModuleId& b);
void ForgetModuleCache();
// The load address of the module that called into the platform library: the first frame of the calling
// thread's stack outside it. For objects made on a caller's behalf deep inside the library (handles), where
// the immediate return address names the library itself. Null when every frame is the library's.
const void* CallingModule();

}  // namespace platform::km::detail
