/*
 * Maps library files into a simulated process with dlopen and tracks them per process in a
 * ModuleTable. Load turns the Windows path into a host file and checks this table first: a file
 * already listed by host path only gains a reference. Otherwise the file is claimed in the
 * machine-wide Originals count. The first holder maps the file itself, and any other process maps
 * a private copy, so its globals are separate. DllMain, when exported, runs on attach after the
 * entry is listed, and on detach in Free before dlclose. The Win32 calls below act on the table of
 * the calling thread's current process.
 */
#include "platform/win32/modules.h"
#include "platform/win32/system_info.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>

#include "platform/win32/file_names.h"
#include "platform/win32/last_error.h"
#include "platform/win32/process.h"
#include "platform/win32/strings.h"

namespace platform::win32 {

// One loaded library in one table. handle is the dlopen result cast to HMODULE, so handle and dl
// hold the same pointer. references counts Load calls not yet matched by Free.
struct ModuleTable::Module {
  HMODULE handle;
  void* dl;
  std::string hostPath;  // the file as named
  std::u16string path;   // as GetModuleFileNameW reports it
  bool original;         // the file itself, not a private copy
  int references;
};

namespace {

// Which host files are mapped from their own path (by one process at a time); other processes load copies.
std::mutex g_originalsLock;
// Maps a host path to the number of processes mapping that file itself; a count above zero sends
// the next process to a copy. The map is never deleted.
std::map<std::string, int>& Originals() {
  static auto* originals = new std::map<std::string, int>;
  return *originals;
}

// Copies source into a fresh mkdtemp folder under TMPDIR (or /tmp) and returns the copy's path. An
// empty result means the folder, open, read or write failed; after a failed copy the partial file
// and its folder are removed.
std::string CopyToPrivateFile(const std::string& source) {
  static std::atomic<unsigned> counter{0};
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvane-modules-XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) return {};
  std::string name = source.substr(source.find_last_of('/') + 1);
  std::string target = folder + "/" + std::to_string(counter++) + "-" + name;
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return {};
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
  bool ok = out >= 0;
  char buffer[1 << 16];
  while (ok) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    // A read of 0 is end of file and ends the copy as a success; a negative read is a failure.
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    // A short write counts as failure; nothing retries it.
    ok = ::write(out, buffer, static_cast<size_t>(n)) == n;
  }
  ::close(in);
  if (out >= 0) ::close(out);
  if (!ok) {
    ::unlink(target.c_str());
    ::rmdir(folder.c_str());
    return {};
  }
  return target;
}

// Removes the copy and the folder made for it; a file already mapped by dlopen stays mapped after
// the unlink.
void RemovePrivateFile(const std::string& path) {
  ::unlink(path.c_str());
  ::rmdir(path.substr(0, path.find_last_of('/')).c_str());
}

// Null when the library exports no DllMain; callers then skip the attach and detach calls.
DllMainFunction EntryPoint(void* dl) { return reinterpret_cast<DllMainFunction>(::dlsym(dl, "DllMain")); }

std::u16string BaseName(std::u16string_view path) {
  size_t cut = path.find_last_of(u"\\/");
  return std::u16string(cut == std::u16string_view::npos ? path : path.substr(cut + 1));
}

void* MainProgramHandle() {
  static void* self = ::dlopen(nullptr, RTLD_NOW);
  return self;
}

}  // namespace

ModuleTable::~ModuleTable() = default;

HMODULE ModuleTable::Load(std::u16string_view path) {
  std::string host = HostPath(path);
  if (host.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  {
    std::lock_guard guard(lock_);
    for (auto& m : modules_) {
      // The same file already in this table only gains a reference; DllMain does not run again.
      if (m->hostPath == host) {
        ++m->references;
        return m->handle;
      }
    }
  }
  bool original;
  {
    std::lock_guard guard(g_originalsLock);
    // Claims the file. The first process sees 0 and becomes the holder (count 1). A later one sees
    // 1, so it is not original, and its increment is undone, leaving 1.
    original = Originals()[host]++ == 0;
    if (!original) --Originals()[host];
  }
  void* dl = nullptr;
  if (original) {
    dl = ::dlopen(host.c_str(), RTLD_NOW | RTLD_LOCAL);
  } else {
    // Another process holds the file: this one gets a private copy, mapped and then unlinked.
    std::string copy = CopyToPrivateFile(host);
    if (!copy.empty()) {
      dl = ::dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
      // The copy's name can go once dlopen has it mapped.
      RemovePrivateFile(copy);
    }
  }
  if (dl == nullptr) {
    // Only a holder gives its claim back; erasing at zero keeps the map from keeping dead paths.
    if (original) {
      std::lock_guard guard(g_originalsLock);
      if (--Originals()[host] == 0) Originals().erase(host);
    }
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  auto module = std::make_shared<Module>(
      Module{reinterpret_cast<HMODULE>(dl), dl, host, WindowsPath(host), original, 1});
  {
    std::lock_guard guard(lock_);
    // Listed before DllMain runs, so calls that DllMain makes on its own handle, such as
    // GetProcAddress, find it.
    modules_.push_back(module);
  }
  // If DllMain returns FALSE, the load is undone in reverse: the entry is unlisted, the library
  // closed and the claim released.
  if (DllMainFunction entry = EntryPoint(dl); entry && !entry(module->handle, DLL_PROCESS_ATTACH, nullptr)) {
    {
      std::lock_guard guard(lock_);
      std::erase(modules_, module);
    }
    ::dlclose(dl);
    if (original) {
      std::lock_guard guard(g_originalsLock);
      if (--Originals()[host] == 0) Originals().erase(host);
    }
    SetLastError(ERROR_DLL_INIT_FAILED);
    return nullptr;
  }
  return module->handle;
}

bool ModuleTable::Free(HMODULE handle) {
  std::shared_ptr<Module> module;
  {
    std::lock_guard guard(lock_);
    for (auto it = modules_.begin(); it != modules_.end(); ++it) {
      if ((*it)->handle != handle) continue;
      // A module loaded twice only drops to 1 here and the call reports success; the last Free
      // unlists it.
      if (--(*it)->references > 0) return true;
      module = *it;
      modules_.erase(it);
      break;
    }
  }
  if (!module) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return false;
  }
  // Runs after the entry is unlisted and outside lock_, so DllMain may call back into the table.
  if (DllMainFunction entry = EntryPoint(module->dl)) entry(module->handle, DLL_PROCESS_DETACH, nullptr);
  ::dlclose(module->dl);
  if (module->original) {
    std::lock_guard guard(g_originalsLock);
    if (--Originals()[module->hostPath] == 0) Originals().erase(module->hostPath);
  }
  return true;
}

HMODULE ModuleTable::Find(std::u16string_view name) const {
  if (name.empty()) {
    // The main module: the test program itself for the default process, a stand-in for programs.
    if (&Process::Current().Modules() == this && &Process::Current() != &Process::Default())
      return reinterpret_cast<HMODULE>(&Process::Current());
    // Any other table, and the default process, answer with the host program's own dlopen handle.
    return reinterpret_cast<HMODULE>(MainProgramHandle());
  }
  std::u16string wanted = BaseName(name);
  // "foo" is looked for as "foo.dll", while "foo.bar" stays as given.
  if (wanted.find(u'.') == std::u16string::npos) wanted += u".dll";
  std::lock_guard guard(lock_);
  for (auto& m : modules_)
    if (EqualNoCase(BaseName(m->path), wanted)) return m->handle;
  return nullptr;
}

bool ModuleTable::PathOf(HMODULE handle, std::u16string* path) const {
  std::lock_guard guard(lock_);
  for (auto& m : modules_) {
    if (m->handle == handle) {
      *path = m->path;
      return true;
    }
  }
  return false;
}

void* ModuleTable::Symbol(HMODULE handle, const char* name) const {
  std::lock_guard guard(lock_);
  for (auto& m : modules_)
    if (m->handle == handle) return ::dlsym(m->dl, name);
  // The host program's handle, which Find returns for an empty name, resolves symbols in the host
  // program although it is never listed.
  if (handle == reinterpret_cast<HMODULE>(MainProgramHandle())) return ::dlsym(MainProgramHandle(), name);
  return nullptr;
}

void ModuleTable::FreeAll() {
  for (;;) {
    std::shared_ptr<Module> last;
    {
      std::lock_guard guard(lock_);
      if (modules_.empty()) return;
      last = modules_.back();
      // Forcing the count to 1 makes the Free below the final one, whatever the load count was;
      // modules go newest first.
      last->references = 1;
    }
    Free(last->handle);
  }
}

size_t ModuleTable::Count() const {
  std::lock_guard guard(lock_);
  return modules_.size();
}

}  // namespace platform::win32

using namespace platform::win32;

HMODULE LoadLibraryW(LPCWSTR fileName) {
  if (fileName == nullptr || *fileName == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A bare name already loaded is found by name, as the loader's search would find it first.
  std::u16string_view name(fileName);
  if (name.find_first_of(u"\\/") == std::u16string_view::npos) {
    if (HMODULE loaded = Process::Current().Modules().Find(name))
      return Process::Current().Modules().Load([&] {
        std::u16string path;
        Process::Current().Modules().PathOf(loaded, &path);
        return path;
      }());
  }
  return Process::Current().Modules().Load(name);
}

HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE, DWORD) { return LoadLibraryW(fileName); }

BOOL FreeLibrary(HMODULE module) { return Process::Current().Modules().Free(module) ? TRUE : FALSE; }

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
  // A null name skips the table and goes straight to SystemExport.
  void* symbol = name ? Process::Current().Modules().Symbol(module, name) : nullptr;
  if (symbol == nullptr) symbol = platform::win32::SystemExport(module, name);
  if (symbol == nullptr) SetLastError(ERROR_PROC_NOT_FOUND);
  return reinterpret_cast<FARPROC>(symbol);
}

HMODULE GetModuleHandleW(LPCWSTR moduleName) {
  // A null name becomes the empty name, which Find answers with the main module.
  HMODULE module = Process::Current().Modules().Find(moduleName ? moduleName : u"");
  if (module == nullptr && moduleName != nullptr) module = platform::win32::SystemModule(moduleName);
  if (module == nullptr) SetLastError(ERROR_MOD_NOT_FOUND);
  return module;
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
  std::u16string path;
  Process& process = Process::Current();
  // Both null and the main module's handle report the process image path.
  if (module == nullptr || module == process.Modules().Find(u"")) {
    path = process.ImagePath();
  } else if (!process.Modules().PathOf(module, &path)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  // A missing buffer fails even when the module was found.
  if (fileName == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // Windows cuts the path to the buffer and terminates it, reporting ERROR_INSUFFICIENT_BUFFER.
  if (path.size() >= size) {
    // For example, size 5 and a 12-character path copy 4 characters, store the terminator and
    // return 5.
    std::copy(path.begin(), path.begin() + (size - 1), fileName);
    fileName[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::copy(path.begin(), path.end(), fileName);
  fileName[path.size()] = 0;
  SetLastError(ERROR_SUCCESS);
  // When the path fits, the count excludes the terminator: 12 for a 12-character path.
  return static_cast<DWORD>(path.size());
}

BOOL DisableThreadLibraryCalls(HMODULE) { return TRUE; }
