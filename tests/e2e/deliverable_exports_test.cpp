// The shipped driver library exports DriverEntry and nothing else: no class of the driver can interpose
// on another library's, and its pool-based operator new and delete stay inside it.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Names of the defined global and weak symbols in the library's dynamic symbol table.
std::vector<std::string> ExportedSymbols(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  const std::vector<char> image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> names;
  if (image.size() < sizeof(Elf64_Ehdr)) return names;
  Elf64_Ehdr header;
  std::memcpy(&header, image.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
    return names;
  auto section = [&](size_t index) {
    Elf64_Shdr s;
    std::memcpy(&s, image.data() + header.e_shoff + index * header.e_shentsize, sizeof s);
    return s;
  };
  for (size_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr symbols = section(i);
    if (symbols.sh_type != SHT_DYNSYM) continue;
    const Elf64_Shdr strings = section(symbols.sh_link);
    for (size_t offset = 0; offset + sizeof(Elf64_Sym) <= symbols.sh_size; offset += sizeof(Elf64_Sym)) {
      Elf64_Sym symbol;
      std::memcpy(&symbol, image.data() + symbols.sh_offset + offset, sizeof symbol);
      const int binding = ELF64_ST_BIND(symbol.st_info);
      if (symbol.st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK)) continue;
      names.emplace_back(image.data() + strings.sh_offset + symbol.st_name);
    }
  }
  return names;
}

TEST(DeliverableExports, OnlyDriverEntryIsDefinedForOthers) {
  const auto names = ExportedSymbols(ORVANE_BULK_DRIVER_PATH);
  ASSERT_FALSE(names.empty()) << "no dynamic symbols read from " << ORVANE_BULK_DRIVER_PATH;
  EXPECT_EQ(names, std::vector<std::string>({"DriverEntry"}));
}

TEST(DeliverableExports, TheLoaderFindsDriverEntryAndNoAllocator) {
  void* library = dlopen(ORVANE_BULK_DRIVER_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  EXPECT_NE(dlsym(library, "DriverEntry"), nullptr);
  // dlsym searches the library and what it depends on; the operators the process sees must not be the
  // driver's (the driver's would allocate from the kernel pool).
  const char* operators[] = {"_Znwm", "_Znam", "_ZdlPv", "_ZdlPvm", "_ZdaPv", "_ZdaPvm"};
  for (const char* name : operators) {
    void* found = dlsym(library, name);
    Dl_info info{};
    if (found != nullptr && dladdr(found, &info) != 0 && info.dli_fname != nullptr) {
      EXPECT_EQ(std::string(info.dli_fname).find("orvane_audio_blk"), std::string::npos) << name;
    }
  }
  const char* internals[] = {"gPoolType", "_ZN7drivers4bulk16gMarginFormulaSSE",
                             "_ZN7drivers4bulk21EvaluateMarginFormulaEjjj",
                             "_ZN7drivers4bulk6CUSBCL4InitEP13DEVICE_OBJECTj"};
  for (const char* name : internals) EXPECT_EQ(dlsym(library, name), nullptr) << name;
  dlclose(library);
}

// The setup plug-ins export their entry point alone (the co-installers also the loader's DllMain).
TEST(DeliverableExports, SetupPlugInsExportOnlyTheirEntryPoints) {
  const struct {
    const char* path;
    std::vector<std::string> exports;
  } cases[] = {
      {ORVANE_BLK_COINST_PATH, {"CoInstallerEntryPoint", "DllMain"}},
      {ORVANE_ISO_COINST_PATH, {"CoInstallerEntryPoint", "DllMain"}},
      {ORVANE_APPLET_PATH, {"CPlApplet"}},
  };
  for (const auto& c : cases) {
    auto names = ExportedSymbols(c.path);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.exports) << c.path;
  }
}

}  // namespace
