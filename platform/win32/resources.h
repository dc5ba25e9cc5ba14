// Module resources declared in code: a library states its string and icon ids in a table that it declares
// while it is mapped, and LoadStringW and LoadIconW find them through the module handle, per loaded copy.
// Images with compiled-in resource data (icons as pictures) use platform/ui/resources.h instead; LoadIconW
// answers for both.
#pragma once

#include <string>
#include <vector>

#include "platform/ui/gdi.h"
#include "platform/ui/resources.h"
#include "platform/win32/window_types.h"

namespace platform::win32 {

struct ResourceTable {
  std::vector<std::pair<UINT, std::u16string>> strings;
  std::vector<UINT> icons;
};

// A static object of the library: declares `table` for the library that holds the object, until the
// library is unmapped.
// Whether the module behind `instance` declares icon `id`.
bool DeclaresIcon(HINSTANCE instance, UINT id);

class ResourceDeclaration {
 public:
  explicit ResourceDeclaration(const ResourceTable& table);
  ~ResourceDeclaration();
  ResourceDeclaration(const ResourceDeclaration&) = delete;
  ResourceDeclaration& operator=(const ResourceDeclaration&) = delete;

 private:
  const void* base_;
};

}  // namespace platform::win32

// The string `id` of the module into `buffer` (cut to fit, terminated); its length, 0 when there is none.
int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int chars);
