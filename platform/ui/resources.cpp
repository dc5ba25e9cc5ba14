/*
 * Keeps one resource table per loaded image, keyed by the module handle that dladdr reports for an
 * address inside it. FindResourceW, SizeofResource, LoadResource and LockResource work on those
 * tables, and LoadIconW decodes a group icon's PNG into a premultiplied icon. An HRSRC points into
 * its module's table, and LoadResource returns the entry's own data pointer, which LockResource
 * passes back unchanged, so resource bytes are never copied.
 */
#include "platform/ui/resources.h"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/ui/gdi.h"
#include "platform/ui/png_codec.h"
#include "platform/win32/last_error.h"
#include "platform/win32/resources.h"

// FindResourceW returns pointers to these inside the module's vector, so a handle stays valid only
// until that module registers again.
struct HRSRC__ {
  platform::ui::ResourceEntry entry;
};

namespace {

struct ImageTables {
  std::mutex lock;
  std::map<HMODULE, std::vector<HRSRC__>> images;
};

ImageTables& Tables() {
  static auto* tables = new ImageTables;  // looked up while images unload
  return *tables;
}

bool TypeMatches(const platform::ui::ResourceEntry& e, LPCWSTR type) {
  // A numeric type matches only unnamed entries with that typeId, e.g. RT_GROUP_ICON matches
  // typeId 14; a named type needs an exact, case-sensitive match.
  if (IS_INTRESOURCE(type)) return e.typeName == nullptr && e.typeId == static_cast<int>(reinterpret_cast<ULONG_PTR>(type));
  return e.typeName != nullptr && std::u16string_view(e.typeName) == std::u16string_view(type);
}

}  // namespace

namespace platform::ui {

HMODULE ImageModuleOf(const void* address) {
  Dl_info info{};
  // dli_fbase is the load address of the object that holds the address, so each mapped copy gets
  // its own key.
  if (dladdr(address, &info) == 0) return nullptr;
  return static_cast<HMODULE>(info.dli_fbase);
}

bool RegisterImageResources(const void* anchor, const ResourceEntry* entries, std::size_t count) {
  std::vector<HRSRC__> table;
  for (std::size_t i = 0; i < count; ++i) table.push_back(HRSRC__{entries[i]});
  auto& t = Tables();
  std::lock_guard guard(t.lock);
  t.images[ImageModuleOf(anchor)] = std::move(table);  // a copy mapped where an unloaded one was replaces it
  return true;
}

}  // namespace platform::ui

HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type) {
  // Resources are looked up by number only; a string name is always reported as not found.
  if (!IS_INTRESOURCE(name)) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  auto& t = Tables();
  std::lock_guard guard(t.lock);
  auto image = t.images.find(module);
  if (image == t.images.end()) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return nullptr;
  }
  bool typeSeen = false;
  for (HRSRC__& r : image->second) {
    if (!TypeMatches(r.entry, type)) continue;
    typeSeen = true;
    // The first entry whose type and id both match wins.
    if (r.entry.id == static_cast<int>(reinterpret_cast<ULONG_PTR>(name))) return &r;
  }
  // A module with no table gives the data error instead; a known type without the id gives the
  // name error, and an absent type gives the type error.
  SetLastError(typeSeen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
  return nullptr;
}

DWORD SizeofResource(HMODULE, HRSRC resource) {
  return resource != nullptr ? static_cast<DWORD>(resource->entry.size) : 0;
}

HGLOBAL LoadResource(HMODULE, HRSRC resource) {
  // These are the entry's own bytes, not a global block, so GlobalLock, GlobalSize and
  // CreateStreamOnHGlobal treat the pointer as unknown.
  return resource != nullptr ? const_cast<unsigned char*>(resource->entry.data) : nullptr;
}

LPVOID LockResource(HGLOBAL resource) { return resource; }

HICON LoadIconW(HINSTANCE instance, LPCWSTR name) {
  HRSRC found = FindResourceW(instance, name, RT_GROUP_ICON);
  if (found == nullptr) {
    // An icon a module declares by id only has no picture: it draws as a blank 32 x 32 icon.
    if (!IS_INTRESOURCE(name) ||
        !platform::win32::DeclaresIcon(instance, static_cast<UINT>(reinterpret_cast<ULONG_PTR>(name)))) {
      SetLastError(1814);  // ERROR_RESOURCE_NAME_NOT_FOUND
      return nullptr;
    }
    static const std::uint32_t kBlank[32 * 32] = {};
    return CreateIconFromPixels(32, 32, kBlank);
  }
  platform::ui::DecodedImage image;
  if (!platform::ui::DecodePng(LockResource(LoadResource(instance, found)), SizeofResource(instance, found), &image))
    return nullptr;
  // DecodePng yields straight alpha, so the colours are scaled by alpha here before the icon is
  // built.
  platform::ui::PremultiplyPixels(image.pixels.data(), image.pixels.size());
  return CreateIconFromPixels(image.width, image.height, image.pixels.data());
}
