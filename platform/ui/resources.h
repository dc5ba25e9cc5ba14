// Resources compiled into an image: each image registers its table when it is loaded, keyed by its own
// load address, so every copy a process maps answers FindResourceW for its own module handle.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win32/windows.h"

struct HRSRC__;
using HRSRC = HRSRC__*;
using HGLOBAL = HANDLE;

inline LPCWSTR MAKEINTRESOURCEW(int id) { return reinterpret_cast<LPCWSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(id))); }
inline bool IS_INTRESOURCE(LPCWSTR name) { return (reinterpret_cast<ULONG_PTR>(name) >> 16) == 0; }
inline LPCWSTR const RT_GROUP_ICON = MAKEINTRESOURCEW(14);
inline constexpr LONG ERROR_RESOURCE_DATA_NOT_FOUND = 1812;
inline constexpr LONG ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
inline constexpr LONG ERROR_RESOURCE_NAME_NOT_FOUND = 1814;

// `type` by number (RT_*) or by name ("PNG"). Group icons are stored as one PNG image, as large icons are.
HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type);
DWORD SizeofResource(HMODULE module, HRSRC resource);
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
LPVOID LockResource(HGLOBAL resource);

namespace platform::ui {

struct ResourceEntry {
  int id;
  const char16_t* typeName;  // null: `typeId` names the type
  int typeId;
  const unsigned char* data;
  std::size_t size;
};

// The module handle of the image holding `address` (the handle FindResourceW takes for it).
HMODULE ImageModuleOf(const void* address);
// Called once per loaded image copy, from its own static initialisation; `anchor` is any address inside
// the image. True, so that a namespace-scope constant can hold the call.
bool RegisterImageResources(const void* anchor, const ResourceEntry* entries, std::size_t count);
}  // namespace platform::ui
