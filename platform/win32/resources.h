// Module resources: a library states its string and icon resources in a table that it declares while it
// is mapped (the stand-in of its resource section), and LoadStringW and LoadIconW find them through the
// module handle, per loaded copy.
#pragma once

#include <string>
#include <vector>

#include "platform/win32/window_types.h"

namespace platform::win32 {

struct ResourceTable {
  std::vector<std::pair<UINT, std::u16string>> strings;
  std::vector<UINT> icons;
};

// A static object of the library: declares `table` for the library that holds the object, until the
// library is unmapped.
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

#define MAKEINTRESOURCEW(i) (reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(i))))
#define IS_INTRESOURCE(r) ((reinterpret_cast<ULONG_PTR>(r) >> 16) == 0)

// The string `id` of the module into `buffer` (cut to fit, terminated); its length, 0 when there is none.
int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int chars);
// The module's icon (an integer resource); null with ERROR_RESOURCE_NAME_NOT_FOUND when there is none.
HICON LoadIconW(HINSTANCE instance, LPCWSTR name);
BOOL DestroyIcon(HICON icon);
