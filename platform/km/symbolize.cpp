// Symbols come from the module's file on disk (.symtab, else .dynsym): dladdr alone sees only exported
// names. Each file is mapped once and its function symbols kept sorted for lookup; the tables live for the
// process (reports can come from any thread, during exit too).
#include "platform/km/symbolize.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace platform::verifier {
namespace {

struct Function {
  std::uintptr_t start;  // run-time address
  std::uintptr_t size;
  const char* name;  // in the mapped file
};

struct SymbolTable {
  std::vector<Function> functions;  // sorted by start
};

const unsigned char* MapFile(const char* path, std::size_t* size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st{};
  void* map = MAP_FAILED;
  if (fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(sizeof(Elf64_Ehdr)))
    map = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return nullptr;
  *size = static_cast<std::size_t>(st.st_size);
  return static_cast<const unsigned char*>(map);
}

// Reads the function symbols of the ELF file mapped at `base` in this process.
SymbolTable Load(const char* path, std::uintptr_t base) {
  SymbolTable table;
  std::size_t size = 0;
  const unsigned char* file = MapFile(path, &size);
  if (file == nullptr) file = MapFile("/proc/self/exe", &size);  // the program names itself as invoked
  if (file == nullptr) return table;
  auto* eh = reinterpret_cast<const Elf64_Ehdr*>(file);
  if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64 ||
      eh->e_shoff == 0 || eh->e_shoff + eh->e_shnum * sizeof(Elf64_Shdr) > size)
    return table;
  // Run-time address = symbol value + bias; the bias moves the lowest loaded segment to `base`.
  std::uintptr_t bias = 0;
  if (eh->e_type == ET_DYN && eh->e_phoff + eh->e_phnum * sizeof(Elf64_Phdr) <= size) {
    auto* ph = reinterpret_cast<const Elf64_Phdr*>(file + eh->e_phoff);
    std::uintptr_t lowest = UINTPTR_MAX;
    for (unsigned i = 0; i < eh->e_phnum; ++i)
      if (ph[i].p_type == PT_LOAD) lowest = std::min<std::uintptr_t>(lowest, ph[i].p_vaddr & ~0xFFFull);
    if (lowest != UINTPTR_MAX) bias = base - lowest;
  }
  auto* sh = reinterpret_cast<const Elf64_Shdr*>(file + eh->e_shoff);
  for (Elf32_Word wanted : {SHT_SYMTAB, SHT_DYNSYM}) {
    for (unsigned i = 0; i < eh->e_shnum; ++i) {
      const Elf64_Shdr& s = sh[i];
      if (s.sh_type != wanted || s.sh_link >= eh->e_shnum || s.sh_offset + s.sh_size > size) continue;
      const Elf64_Shdr& strings = sh[s.sh_link];
      if (strings.sh_offset + strings.sh_size > size) continue;
      auto* syms = reinterpret_cast<const Elf64_Sym*>(file + s.sh_offset);
      std::size_t count = s.sh_size / sizeof(Elf64_Sym);
      for (std::size_t n = 0; n < count; ++n) {
        const Elf64_Sym& sym = syms[n];
        if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_value == 0 || sym.st_name >= strings.sh_size)
          continue;
        table.functions.push_back({sym.st_value + bias, sym.st_size,
                                   reinterpret_cast<const char*>(file + strings.sh_offset + sym.st_name)});
      }
    }
    if (!table.functions.empty()) break;
  }
  std::sort(table.functions.begin(), table.functions.end(),
            [](const Function& a, const Function& b) { return a.start < b.start; });
  return table;
}

struct Tables {
  std::mutex lock;
  std::map<std::uintptr_t, std::unique_ptr<SymbolTable>> byBase;
};

Tables& T() {
  static auto* tables = new Tables;  // never destroyed: reports may come during exit
  return *tables;
}

const Function* Find(const char* path, std::uintptr_t base, std::uintptr_t address) {
  Tables& t = T();
  std::lock_guard<std::mutex> guard(t.lock);
  auto& table = t.byBase[base];
  if (!table) table = std::make_unique<SymbolTable>(Load(path, base));
  auto& f = table->functions;
  auto it = std::upper_bound(f.begin(), f.end(), address,
                             [](std::uintptr_t a, const Function& fn) { return a < fn.start; });
  if (it == f.begin()) return nullptr;
  --it;
  if (it->size != 0 && address >= it->start + it->size) return nullptr;
  return &*it;
}

std::string Demangle(const char* name) {
  int status = 0;
  char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || plain == nullptr) return name;
  std::string result(plain);
  std::free(plain);
  return result;
}

std::string Hex(std::uintptr_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%zx", static_cast<std::size_t>(value));
  return text;
}

}  // namespace

std::string DescribeAddress(const void* address, bool returnAddress) {
  auto pc = reinterpret_cast<std::uintptr_t>(address);
  Dl_info info{};
  if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fbase == nullptr) return Hex(pc);
  const char* path = info.dli_fname != nullptr ? info.dli_fname : "";
  const char* slash = std::strrchr(path, '/');
  std::string module = slash != nullptr ? slash + 1 : path;
  auto base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  // A return address may be one past the end of its function when the call was the function's last act.
  const Function* f = Find(path, base, returnAddress ? pc - 1 : pc);
  if (f == nullptr) return module + "+" + Hex(pc - base);
  return module + "!" + Demangle(f->name) + "+" + Hex(pc - f->start);
}

}  // namespace platform::verifier
