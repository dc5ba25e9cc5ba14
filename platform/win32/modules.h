// Libraries and module tables. LoadLibraryW maps a library file into the calling process; each simulated
// process has its own table, and a process that loads a file another process already holds gets its own
// copy of it (its own globals), as two Windows processes would. File names follow Windows: case does not
// matter, and a library built here as "name.so" answers to "name.dll", the name modules report.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32/win_types.h"

namespace platform::win32 {

class ModuleTable {
 public:
  ModuleTable() = default;
  ~ModuleTable();
  ModuleTable(const ModuleTable&) = delete;
  ModuleTable& operator=(const ModuleTable&) = delete;

  HMODULE Load(std::u16string_view path);
  bool Free(HMODULE module);
  // By file name ("x.dll"; without an extension ".dll" is assumed), or the main module for an empty name.
  HMODULE Find(std::u16string_view name) const;
  bool PathOf(HMODULE module, std::u16string* path) const;
  void* Symbol(HMODULE module, const char* name) const;
  // The process exits: every library is told and unloaded, the latest first.
  void FreeAll();
  size_t Count() const;

 private:
  struct Module;
  mutable std::mutex lock_;
  std::vector<std::shared_ptr<Module>> modules_;
};

}  // namespace platform::win32

inline constexpr DWORD DLL_PROCESS_DETACH = 0;
inline constexpr DWORD DLL_PROCESS_ATTACH = 1;
inline constexpr DWORD DLL_THREAD_ATTACH = 2;
inline constexpr DWORD DLL_THREAD_DETACH = 3;
using DllMainFunction = BOOL (*)(HINSTANCE, DWORD, LPVOID);

HMODULE LoadLibraryW(LPCWSTR fileName);
HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE reserved, DWORD flags);
BOOL FreeLibrary(HMODULE module);
FARPROC GetProcAddress(HMODULE module, LPCSTR name);
HMODULE GetModuleHandleW(LPCWSTR moduleName);
DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);
BOOL DisableThreadLibraryCalls(HMODULE module);
