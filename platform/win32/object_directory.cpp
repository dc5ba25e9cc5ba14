/*
 * Keeps one process-wide map from full object paths to weak references, so a path stays bound only
 * while its object lives. NamedObjectPath turns a Win32 name into such a path. CreateOrOpenNamed
 * and LookupNamed find or enter objects under the directory lock. OpenObjectHandle checks the
 * caller's account before adding a handle to its current process.
 */
#include "platform/win32/object_directory.h"

#include <map>
#include <mutex>

#include "platform/win32/last_error.h"
#include "platform/win32/process.h"
#include "platform/win32/strings.h"

namespace platform::win32 {

namespace {

struct Directory {
  std::mutex lock;
  std::map<std::u16string, std::weak_ptr<Object>> objects;
};
Directory& Dir() {
  static auto* d = new Directory;
  return *d;
}

bool StartsWithNoCase(std::u16string_view s, std::u16string_view prefix) {
  return s.size() >= prefix.size() && EqualNoCase(s.substr(0, prefix.size()), prefix);
}

// Session 0 shares the global directory; session 3 gives "\Sessions\3\BaseNamedObjects\".
std::u16string SessionDirectory(DWORD session) {
  if (session == 0) return u"\\BaseNamedObjects\\";
  std::string n = std::to_string(session);
  return u"\\Sessions\\" + std::u16string(n.begin(), n.end()) + u"\\BaseNamedObjects\\";
}

}  // namespace

bool NamedObjectPath(std::u16string_view name, DWORD session, std::u16string* path) {
  std::u16string directory;
  if (StartsWithNoCase(name, u"Global\\")) {
    directory = u"\\BaseNamedObjects\\";
    name.remove_prefix(7);
  } else if (StartsWithNoCase(name, u"Local\\")) {
    directory = SessionDirectory(session);
    name.remove_prefix(6);
  } else if (StartsWithNoCase(name, u"Session\\")) {
    // "Session\2\x" names x in session 2's directory, whatever the caller's session is. An empty
    // or non-digit number fails.
    std::u16string_view rest = name.substr(8);
    size_t cut = rest.find(u'\\');
    if (cut == std::u16string_view::npos || cut == 0) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return false;
    }
    DWORD n = 0;
    for (char16_t c : rest.substr(0, cut)) {
      if (c < u'0' || c > u'9') {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
      }
      n = n * 10 + (c - u'0');
    }
    directory = SessionDirectory(n);
    name = rest.substr(cut + 1);
  } else {
    directory = SessionDirectory(session);
  }
  // After any prefix, the name must be a single component.
  if (name.find(u'\\') != std::u16string_view::npos) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  if (name.size() >= MAX_PATH) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  *path = directory + std::u16string(name);
  return true;
}

ObjectRef CreateOrOpenNamed(const std::u16string& path, const std::function<ObjectRef()>& make,
                            bool* existed) {
  Directory& d = Dir();
  std::lock_guard guard(d.lock);
  auto it = d.objects.find(path);
  if (it != d.objects.end()) {
    // A path whose object is gone counts as free, so make creates a new object under it.
    if (ObjectRef object = it->second.lock()) {
      *existed = true;
      return object;
    }
  }
  *existed = false;
  ObjectRef object = make();
  // A failed make leaves the directory as it was.
  if (!object) return nullptr;
  object->name = path;
  d.objects[path] = object;
  // Drop names whose objects are gone so the directory does not grow without bound.
  for (auto e = d.objects.begin(); e != d.objects.end();)
    e = e->second.expired() ? d.objects.erase(e) : std::next(e);
  return object;
}

ObjectRef LookupNamed(const std::u16string& path) {
  Directory& d = Dir();
  std::lock_guard guard(d.lock);
  auto it = d.objects.find(path);
  return it == d.objects.end() ? nullptr : it->second.lock();
}

HANDLE OpenObjectHandle(const ObjectRef& object, ACCESS_MASK desired, bool inherit) {
  ACCESS_MASK granted = 0;
  // AccessCheck works out the granted rights from the descriptor, the caller's account and the
  // type's generic mapping. The handle carries those granted rights, not the desired ones.
  if (!AccessCheck(object->security, Process::Current().GetAccount(), desired, object->Mapping(), &granted))
    return nullptr;
  return InsertHandle(object, granted, inherit);
}

}  // namespace platform::win32
