/*
 * Implements the Win32 registry calls over the shared registry tree returned by reg::Tree(). A
 * real key handle refers to a KeyObject that either holds a tree node or, for the classes view,
 * only a path that is looked up again on every use, user side before machine side. The predefined
 * roots are never in the handle table: each call rebuilds one from the calling process's account.
 * Key creation and value writes first consult an injectable fault hook. Asynchronous change
 * watches are owned by the key object and end, setting their events, when its handle closes.
 */
#include "platform/win32/registry.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/km/registry_roots.h"
#include "platform/km/registry_tree.h"
#include "platform/win32/last_error.h"
#include "platform/win32/objects.h"
#include "platform/win32/process.h"
#include "platform/win32/signal.h"
#include "platform/win32/strings.h"
#include "platform/win32/sync.h"
#include "platform/win32/wait.h"

namespace platform::win32 {

namespace {

namespace reg = platform::registry;

// Maps the generic rights onto the key access sets; it serves the object's Mapping() and Insert,
// which expands generic rights in a caller's request.
const GenericMapping kKeyMapping{KEY_READ, KEY_WRITE, KEY_EXECUTE, KEY_ALL_ACCESS};

std::mutex g_faultLock;
// The hook is heap-allocated and never freed, so it stays usable during static destruction; every
// read and write of it is made under g_faultLock.
std::function<LONG(const RegistryWrite&)>& Fault() {
  static auto* fault = new std::function<LONG(const RegistryWrite&)>;
  return *fault;
}

// Copies the hook under the lock and calls it outside, so a hook that sets a new fault does not
// deadlock on the non-recursive mutex. With no hook every write proceeds; a nonzero result is
// returned to the API caller instead of doing the write.
LONG InjectedFault(bool createKey, std::u16string keyPath, std::u16string_view valueName) {
  std::function<LONG(const RegistryWrite&)> fault;
  {
    std::lock_guard guard(g_faultLock);
    fault = Fault();
  }
  return fault ? fault(RegistryWrite{createKey, std::move(keyPath), std::u16string(valueName)})
               : ERROR_SUCCESS;
}

// An open key. A key of the classes view is found again on every use, user side first.
class KeyObject : public Object {
 public:
  KeyObject() : Object(ObjectType::Key) {}
  const GenericMapping& Mapping() const override { return kKeyMapping; }
  // Both closing a handle and destroying the object end the watches; since EndWatches empties the
  // list, the second call finds nothing.
  void HandleClosed(Process&, HANDLE) override { EndWatches(); }
  ~KeyObject() override { EndWatches(); }

  void AddWatch(reg::WatchId id, ObjectRef event) {
    std::lock_guard guard(lock_);
    watches_.emplace_back(id, std::move(event));
  }
  // Closing the key ends its watches and sets their events.
  void EndWatches() {
    // The list is swapped out under the lock and cancelled outside it, so tree calls never run
    // while lock_ is held; an event is set only for watches CancelWatch reports as cancelled.
    std::vector<std::pair<reg::WatchId, ObjectRef>> watches;
    {
      std::lock_guard guard(lock_);
      watches.swap(watches_);
    }
    for (auto& [id, event] : watches)
      if (reg::Tree().CancelWatch(id)) SetEventObject(event);
  }

  // When set, node stays null and the key is found through classesPath and userSid on each use
  // (see ClassesNode).
  bool classes = false;
  bool wow32 = false;          // a root opened for the 32-bit view
  reg::Key node;               // plain keys
  std::u16string classesPath;  // classes view: path below "Software\Classes"
  std::u16string userSid;      // classes view: whose classes merge in

 private:
  std::mutex lock_;
  std::vector<std::pair<reg::WatchId, ObjectRef>> watches_;
};
using KeyRef = std::shared_ptr<KeyObject>;

// Any failure not listed becomes ERROR_INVALID_FUNCTION; a key that cannot be deleted shows up as
// access denied.
LONG ErrorFromStatus(NTSTATUS status) {
  if (NT_SUCCESS(status)) return ERROR_SUCCESS;
  if (status == STATUS_OBJECT_NAME_NOT_FOUND) return ERROR_FILE_NOT_FOUND;
  if (status == STATUS_KEY_DELETED) return ERROR_KEY_DELETED;
  if (status == STATUS_CANNOT_DELETE) return ERROR_ACCESS_DENIED;
  if (status == STATUS_NO_MORE_ENTRIES) return ERROR_NO_MORE_ITEMS;
  if (status == STATUS_OBJECT_NAME_INVALID) return ERROR_BAD_PATHNAME;
  if (status == STATUS_INVALID_PARAMETER) return ERROR_INVALID_PARAMETER;
  return ERROR_INVALID_FUNCTION;
}

// Looks up or creates an absolute path from the tree's top; any failure gives a null key rather
// than a status.
reg::Key Root(std::u16string_view path, bool create) {
  reg::Key key;
  NTSTATUS status =
      create ? reg::Tree().CreateKey(nullptr, path, &key) : reg::Tree().OpenKey(nullptr, path, &key);
  return NT_SUCCESS(status) ? key : nullptr;
}

std::u16string UserClassesPath(const std::u16string& sid) {
  // Example: an account's classes live under its user key path followed by "\Software\Classes".
  return reg::UserKeyPath(sid) + u"\\Software\\Classes";
}

// The predefined roots, seen by the calling process.
KeyRef Predefined(HKEY key, REGSAM desired) {
  // A new KeyObject every call; the 32-bit flag comes from the caller's desired access. Machine,
  // users and current-user roots are created if absent; HKEY_CLASSES_ROOT keeps no node, only the
  // caller's SID, and the machine classes root is made to exist. Any other value gives null.
  auto k = std::make_shared<KeyObject>();
  k->wow32 = (desired & KEY_WOW64_32KEY) != 0;
  const std::u16string& sid = Process::Current().GetAccount().sid;
  if (key == HKEY_LOCAL_MACHINE) {
    k->node = Root(reg::kMachineRoot, true);
  } else if (key == HKEY_USERS) {
    k->node = Root(reg::kUsersRoot, true);
  } else if (key == HKEY_CURRENT_USER) {
    k->node = Root(reg::UserKeyPath(sid), true);  // the account's hive is always loaded
  } else if (key == HKEY_CLASSES_ROOT) {
    k->classes = true;
    k->userSid = sid;
    Root(reg::kClassesRoot, true);
  } else {
    return nullptr;
  }
  return k;
}

bool IsPredefined(HKEY key) {
  // Used to tell the four root values apart from real handles, which must go through the handle
  // table.
  return key == HKEY_LOCAL_MACHINE || key == HKEY_USERS || key == HKEY_CURRENT_USER ||
         key == HKEY_CLASSES_ROOT;
}

// Predefined roots are rebuilt with no access check, so `needed` applies only to real handles, and
// `view` is passed only to Predefined. On a failed lookup the error is the last error
// ReferenceHandle left.
LONG Resolve(HKEY key, ACCESS_MASK needed, KeyRef* out, REGSAM view = 0) {
  if (IsPredefined(key)) {
    *out = Predefined(key, view);
    return ERROR_SUCCESS;
  }
  ObjectRef object = ReferenceHandle(reinterpret_cast<HANDLE>(key), ObjectType::Key, needed);
  if (!object) return static_cast<LONG>(GetLastError());
  *out = std::static_pointer_cast<KeyObject>(object);
  return ERROR_SUCCESS;
}

// Checks and tidies a subkey path: no leading separator, a trailing one dropped.
LONG CleanPath(LPCWSTR subKey, std::u16string* out) {
  // A null subKey means the base key itself. Example: "A\B\\" becomes "A\B", while "\A" is
  // rejected with ERROR_BAD_PATHNAME.
  out->assign(subKey ? subKey : u"");
  if (!out->empty() && out->front() == u'\\') return ERROR_BAD_PATHNAME;
  while (!out->empty() && out->back() == u'\\') out->pop_back();
  return ERROR_SUCCESS;
}

// An empty side drops the separator, so joining onto an empty classes path gives the other part
// unchanged.
std::u16string Join(const std::u16string& a, const std::u16string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + u"\\" + b;
}

// The 32-bit view of a path below HKEY_LOCAL_MACHINE ("Software\X" -> "Software\WOW6432Node\X") or
// below HKEY_CLASSES_ROOT ("X" -> "Wow6432Node\X").
std::u16string RedirectForView(const KeyRef& base, const std::u16string& path) {
  if (!base->wow32) return path;
  if (base->classes) {
    // A path already starting with Wow6432Node (its 11 characters compared without case) is left
    // as is, so redirection is never applied twice.
    if (path.empty() || EqualNoCase(path.substr(0, 11), u"Wow6432Node")) return path;
    return Join(u"Wow6432Node", path);
  }
  // Redirection below the machine happens only when the base is the machine root itself; a base
  // opened deeper keeps paths as given.
  if (reg::Tree().PathOf(base->node) != reg::kMachineRoot) return path;
  std::u16string first = path.substr(0, path.find(u'\\'));
  if (!EqualNoCase(first, u"Software")) return path;
  // Example: "Software\X\Y" splits into "Software" and "X\Y" and becomes
  // "Software\WOW6432Node\X\Y"; plain "Software" has an empty rest and becomes
  // "Software\WOW6432Node".
  std::u16string rest = path.size() > first.size() ? path.substr(first.size() + 1) : std::u16string();
  if (EqualNoCase(rest.substr(0, rest.find(u'\\')), u"WOW6432Node")) return path;
  return Join(first + u"\\WOW6432Node", rest);
}

// The node a classes-view key stands for: the user's if it has one, else the machine's.
reg::Key ClassesNode(const KeyObject& k) {
  reg::Key root, node;
  // The user side is tried first, so a key present on both sides is served from the user's
  // classes; null means neither side has it.
  if (NT_SUCCESS(reg::Tree().OpenKey(nullptr, UserClassesPath(k.userSid), &root)) &&
      NT_SUCCESS(reg::Tree().OpenKey(root, k.classesPath, &node)))
    return node;
  if (NT_SUCCESS(reg::Tree().OpenKey(nullptr, reg::kClassesRoot, &root)) &&
      NT_SUCCESS(reg::Tree().OpenKey(root, k.classesPath, &node)))
    return node;
  return nullptr;
}

LONG NodeOf(const KeyRef& k, reg::Key* node) {
  *node = k->classes ? ClassesNode(*k) : k->node;
  if (!*node) return k->classes ? ERROR_KEY_DELETED : ERROR_INVALID_HANDLE;
  if (reg::Tree().IsDeleted(*node)) return ERROR_KEY_DELETED;
  return ERROR_SUCCESS;
}

HKEY Insert(const KeyRef& k, REGSAM desired) {
  // The view bits are stripped before generic rights are expanded, so they never become part of
  // the handle's granted access.
  ACCESS_MASK granted = MapGenericMask(desired & ~KEY_WOW64_RES, kKeyMapping);
  return reinterpret_cast<HKEY>(InsertHandle(k, granted));
}

LONG OpenOrCreate(HKEY key, LPCWSTR subKey, REGSAM desired, bool create, PHKEY result, LPDWORD disposition) {
  // Shared by RegOpenKeyExW and RegCreateKeyExW; *result is nulled first so it stays null on every
  // later failure. Creating needs KEY_CREATE_SUB_KEY on the base handle, opening needs no right on
  // it.
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::u16string path;
  if (LONG e = CleanPath(subKey, &path)) return e;
  KeyRef base;
  if (LONG e = Resolve(key, create ? KEY_CREATE_SUB_KEY : 0, &base, desired)) return e;
  // Only Predefined sets wow32, so paths are redirected only when the base is a predefined root
  // asked for with KEY_WOW64_32KEY.
  path = RedirectForView(base, path);
  auto k = std::make_shared<KeyObject>();
  bool created = false;
  if (base->classes) {
    k->classes = true;
    k->userSid = base->userSid;
    k->classesPath = Join(base->classesPath, path);
    // If either side already has the key, nothing is touched in the tree and the new handle holds
    // just the path; created stays false.
    if (!ClassesNode(*k)) {
      if (!create) return ERROR_FILE_NOT_FOUND;
      // New classes keys go to the machine's side.
      reg::Key root = Root(reg::kClassesRoot, true), node;
      if (LONG e = InjectedFault(true, std::u16string(reg::kClassesRoot) + u"\\" + k->classesPath, u""))
        return e;
      NTSTATUS status = reg::Tree().CreateKey(root, k->classesPath, &node, &created);
      if (!NT_SUCCESS(status)) return ErrorFromStatus(status);
    }
  } else {
    if (create) {
      reg::Key existing;
      // The hook is asked only when the key does not exist yet, so opening an existing key through
      // RegCreateKeyExW is never failed by an injected fault.
      if (!NT_SUCCESS(reg::Tree().OpenKey(base->node, path, &existing))) {
        if (LONG e = InjectedFault(true, Join(reg::Tree().PathOf(base->node), path), u"")) return e;
      }
    }
    NTSTATUS status = create ? reg::Tree().CreateKey(base->node, path, &k->node, &created)
                             : reg::Tree().OpenKey(base->node, path, &k->node);
    if (!NT_SUCCESS(status)) return ErrorFromStatus(status);
  }
  // disposition is written only on success.
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *result = Insert(k, desired);
  return ERROR_SUCCESS;
}

// The subkey names of a key; for the classes view the union of both sides in name order.
LONG SubkeyNames(const KeyRef& k, std::vector<std::u16string>* names) {
  // Each name is checked against those already collected with NamesEqual, so a subkey on both
  // sides appears once. Plain keys keep the tree's enumeration order; only the merged classes list
  // is sorted.
  auto collect = [&](const reg::Key& node) {
    std::u16string name;
    // Enumeration stops at the first index that fails, whatever the status.
    for (ULONG i = 0; NT_SUCCESS(reg::Tree().EnumerateKey(node, i, &name)); ++i) {
      bool dup =
          std::any_of(names->begin(), names->end(), [&](const auto& n) { return reg::NamesEqual(n, name); });
      if (!dup) names->push_back(name);
    }
  };
  if (!k->classes) {
    reg::Key node;
    if (LONG e = NodeOf(k, &node)) return e;
    collect(node);
    return ERROR_SUCCESS;
  }
  reg::Key root, node;
  bool any = false;
  for (const std::u16string& side : {UserClassesPath(k->userSid), std::u16string(reg::kClassesRoot)}) {
    if (NT_SUCCESS(reg::Tree().OpenKey(nullptr, side, &root)) &&
        NT_SUCCESS(reg::Tree().OpenKey(root, k->classesPath, &node))) {
      collect(node);
      any = true;
    }
  }
  std::sort(names->begin(), names->end(),
            [](const auto& a, const auto& b) { return reg::CompareNames(a, b) < 0; });
  // If neither side has the key, the classes view reports ERROR_KEY_DELETED, matching NodeOf.
  return any ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

}  // namespace

}  // namespace platform::win32

using namespace platform::win32;
namespace reg = platform::registry;

void platform::win32::SetRegistryWriteFault(std::function<LONG(const RegistryWrite&)> fault) {
  // Set under the same lock InjectedFault reads with; an empty function turns injection off.
  std::lock_guard guard(g_faultLock);
  Fault() = std::move(fault);
}

void platform::win32::CreateBaseKeys() {
  for (const char16_t* path :
       {u"\\Registry\\Machine\\SOFTWARE\\Classes\\CLSID", u"\\Registry\\Machine\\SYSTEM"})
    Root(path, true);
  // The user key follows Process::Current(), so which account's Software key is made depends on
  // the process the calling thread acts for.
  Root(reg::UserKeyPath(Process::Current().GetAccount().sid) + u"\\Software", true);
}

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM desired, PHKEY result) {
  return OpenOrCreate(key, subKey, desired, false, result, nullptr);
}

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD, LPWSTR, DWORD, REGSAM desired,
                        const SECURITY_ATTRIBUTES*, PHKEY result, LPDWORD disposition) {
  // Unlike opening, creating refuses a null subKey outright.
  if (subKey == nullptr) return ERROR_INVALID_PARAMETER;
  return OpenOrCreate(key, subKey, desired, true, result, disposition);
}

LSTATUS RegCloseKey(HKEY key) {
  // Predefined roots never enter the handle table, so closing one succeeds without doing anything.
  if (IsPredefined(key)) return ERROR_SUCCESS;
  // The type check keeps RegCloseKey from closing a handle that is not a key.
  if (!ReferenceHandle(reinterpret_cast<HANDLE>(key), ObjectType::Key, 0)) return ERROR_INVALID_HANDLE;
  return CloseHandle(reinterpret_cast<HANDLE>(key)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD bytes) {
  // With data null only the type and size are reported, and bytes may be null too.
  if (reserved != nullptr || (data != nullptr && bytes == nullptr)) return ERROR_INVALID_PARAMETER;
  KeyRef k;
  if (LONG e = Resolve(key, KEY_QUERY_VALUE, &k)) return e;
  reg::Key node;
  if (LONG e = NodeOf(k, &node)) return e;
  reg::Value value;
  NTSTATUS status = reg::Tree().QueryValue(node, valueName ? valueName : u"", &value);
  if (!NT_SUCCESS(status)) return ErrorFromStatus(status);
  if (type) *type = value.type;
  DWORD size = static_cast<DWORD>(value.data.size());
  if (data == nullptr) {
    if (bytes) *bytes = size;
    return ERROR_SUCCESS;
  }
  // Example: a 10-byte value with *bytes of 8 returns ERROR_MORE_DATA, sets *bytes to 10 and
  // copies nothing.
  if (*bytes < size) {
    *bytes = size;
    return ERROR_MORE_DATA;
  }
  if (size) std::memcpy(data, value.data.data(), size);
  *bytes = size;
  return ERROR_SUCCESS;
}

LSTATUS RegGetValueW(HKEY key, LPCWSTR subKey, LPCWSTR valueName, DWORD flags, LPDWORD type, PVOID data,
                     LPDWORD bytes) {
  // Works in two passes, a size-only query then a real read into a scratch buffer; the second
  // read's own size is what gets copied and reported.
  if (data != nullptr && bytes == nullptr) return ERROR_INVALID_PARAMETER;
  HKEY opened = nullptr;
  // The opened subkey is queried with the caller's view bits and closed at the end on every path
  // after this point.
  if (subKey != nullptr && *subKey != 0) {
    if (LONG e = RegOpenKeyExW(key, subKey, 0, KEY_QUERY_VALUE | (flags & KEY_WOW64_RES), &opened)) return e;
    key = opened;
  }
  DWORD stored = 0, size = 0;
  LONG e = RegQueryValueExW(key, valueName, nullptr, &stored, nullptr, &size);
  static constexpr struct {
    DWORD type, flag;
  } kTypeFlags[] = {{REG_NONE, RRF_RT_REG_NONE},           {REG_SZ, RRF_RT_REG_SZ},
                    {REG_EXPAND_SZ, RRF_RT_REG_EXPAND_SZ}, {REG_BINARY, RRF_RT_REG_BINARY},
                    {REG_DWORD, RRF_RT_REG_DWORD},         {REG_MULTI_SZ, RRF_RT_REG_MULTI_SZ},
                    {REG_QWORD, RRF_RT_REG_QWORD}};
  if (e == ERROR_SUCCESS) {
    DWORD flag = 0;
    // A stored type missing from the table leaves flag 0 and so fails the restriction check with
    // ERROR_UNSUPPORTED_TYPE.
    for (auto& t : kTypeFlags)
      if (t.type == stored) flag = t.flag;
    if ((flags & RRF_RT_ANY & flag) == 0) e = ERROR_UNSUPPORTED_TYPE;
  }
  bool text = stored == REG_SZ || stored == REG_EXPAND_SZ || stored == REG_MULTI_SZ;
  // Texts come back terminated: room for a terminator the stored data may lack.
  DWORD needed = size + (text ? static_cast<DWORD>(sizeof(WCHAR)) : 0);
  if (e == ERROR_SUCCESS && data != nullptr) {
    std::vector<BYTE> buffer(size);
    DWORD got = size;
    e = RegQueryValueExW(key, valueName, nullptr, nullptr, buffer.data(), &got);
    if (e == ERROR_SUCCESS) {
      // Example: a 6-byte REG_SZ of three characters with no terminator needs 8; with an 8-byte
      // buffer the 6 bytes are copied and WCHAR index 3 is zeroed.
      bool terminated = text && got >= 2 && buffer[got - 1] == 0 && buffer[got - 2] == 0;
      needed = got + (text && !terminated ? 2 : 0);
      if (*bytes < needed) {
        e = ERROR_MORE_DATA;
      } else {
        std::memcpy(data, buffer.data(), got);
        if (text && !terminated) static_cast<WCHAR*>(data)[got / 2] = 0;
      }
    }
  }
  // Type and needed size are reported on success and on ERROR_MORE_DATA alike, so a caller can
  // grow its buffer and retry.
  if (e == ERROR_SUCCESS || e == ERROR_MORE_DATA) {
    if (type) *type = stored;
    if (bytes) *bytes = needed;
  }
  if (e != ERROR_SUCCESS && data != nullptr && bytes != nullptr && (flags & RRF_ZEROONFAILURE))
    std::memset(data, 0, *bytes);
  if (opened) RegCloseKey(opened);
  return e;
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                       DWORD bytes) {
  if (reserved != 0) return ERROR_INVALID_PARAMETER;
  // Null data with a nonzero length is refused; null data with length 0 is passed on to the tree.
  if (data == nullptr && bytes != 0) return ERROR_NOACCESS;
  KeyRef k;
  if (LONG e = Resolve(key, KEY_SET_VALUE, &k)) return e;
  reg::Key node;
  if (LONG e = NodeOf(k, &node)) return e;
  // The hook sees the resolved node's full path, so for a classes key it sees whichever side
  // currently holds it.
  if (LONG e = InjectedFault(false, reg::Tree().PathOf(node), valueName ? valueName : u"")) return e;
  return ErrorFromStatus(reg::Tree().SetValue(node, valueName ? valueName : u"", type, data, bytes));
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName) {
  KeyRef k;
  if (LONG e = Resolve(key, KEY_SET_VALUE, &k)) return e;
  reg::Key node;
  if (LONG e = NodeOf(k, &node)) return e;
  // Value deletes are not offered to the fault hook; only key creation and value writes are.
  return ErrorFromStatus(reg::Tree().DeleteValue(node, valueName ? valueName : u""));
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameChars, LPDWORD reserved,
                      LPWSTR keyClass, LPDWORD classChars, PFILETIME lastWriteTime) {
  // The whole subkey list is rebuilt on each call, so enumerating n subkeys by index builds n
  // lists.
  if (name == nullptr || nameChars == nullptr || reserved != nullptr) return ERROR_INVALID_PARAMETER;
  KeyRef k;
  if (LONG e = Resolve(key, KEY_ENUMERATE_SUB_KEYS, &k)) return e;
  std::vector<std::u16string> names;
  if (LONG e = SubkeyNames(k, &names)) return e;
  if (index >= names.size()) return ERROR_NO_MORE_ITEMS;
  const std::u16string& n = names[index];
  // nameChars counts characters and must leave room for the terminator. Key class and last write
  // time are not kept: the class comes back empty and the time as zero.
  if (*nameChars <= n.size()) return ERROR_MORE_DATA;
  std::copy(n.begin(), n.end(), name);
  name[n.size()] = 0;
  *nameChars = static_cast<DWORD>(n.size());
  if (keyClass && classChars && *classChars > 0) keyClass[0] = 0;
  if (classChars) *classChars = 0;
  if (lastWriteTime) *lastWriteTime = FILETIME{0, 0};
  return ERROR_SUCCESS;
}

LSTATUS RegEnumKeyW(HKEY key, DWORD index, LPWSTR name, DWORD nameChars) {
  // The size goes through a local because the Ex form writes its count back.
  DWORD chars = nameChars;
  return RegEnumKeyExW(key, index, name, &chars, nullptr, nullptr, nullptr, nullptr);
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameChars, LPDWORD reserved, LPDWORD type,
                      LPBYTE data, LPDWORD bytes) {
  if (name == nullptr || nameChars == nullptr || reserved != nullptr || (data && !bytes))
    return ERROR_INVALID_PARAMETER;
  KeyRef k;
  if (LONG e = Resolve(key, KEY_QUERY_VALUE, &k)) return e;
  reg::Key node;
  if (LONG e = NodeOf(k, &node)) return e;
  reg::Value value;
  NTSTATUS status = reg::Tree().EnumerateValue(node, index, &value);
  if (!NT_SUCCESS(status)) return ErrorFromStatus(status);
  if (*nameChars <= value.name.size()) return ERROR_MORE_DATA;
  std::copy(value.name.begin(), value.name.end(), name);
  name[value.name.size()] = 0;
  *nameChars = static_cast<DWORD>(value.name.size());
  if (type) *type = value.type;
  DWORD size = static_cast<DWORD>(value.data.size());
  if (data != nullptr) {
    if (*bytes < size) {
      *bytes = size;
      return ERROR_MORE_DATA;
    }
    if (size) std::memcpy(data, value.data.data(), size);
  }
  if (bytes) *bytes = size;
  return ERROR_SUCCESS;
}

LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, LPDWORD classChars, LPDWORD, LPDWORD subKeys,
                         LPDWORD maxSubKeyChars, LPDWORD maxClassChars, LPDWORD values,
                         LPDWORD maxValueNameChars, LPDWORD maxValueBytes, LPDWORD securityDescriptorBytes,
                         PFILETIME lastWriteTime) {
  // Needs KEY_QUERY_VALUE. Counts, maxima and write time all describe the one node; for a classes
  // key only the subkey count is replaced by the merged list's size.
  KeyRef k;
  if (LONG e = Resolve(key, KEY_QUERY_VALUE, &k)) return e;
  reg::Key node;
  if (LONG e = NodeOf(k, &node)) return e;
  reg::KeyInfo info;
  NTSTATUS status = reg::Tree().QueryKey(node, &info);
  if (!NT_SUCCESS(status)) return ErrorFromStatus(status);
  std::vector<std::u16string> names;
  if (k->classes) SubkeyNames(k, &names);
  if (keyClass && classChars && *classChars) keyClass[0] = 0;
  if (classChars) *classChars = 0;
  if (subKeys) *subKeys = k->classes ? static_cast<DWORD>(names.size()) : info.subkeys;
  if (maxSubKeyChars) *maxSubKeyChars = info.maxSubkeyNameChars;
  if (maxClassChars) *maxClassChars = 0;
  if (values) *values = info.values;
  if (maxValueNameChars) *maxValueNameChars = info.maxValueNameChars;
  if (maxValueBytes) *maxValueBytes = info.maxValueDataBytes;
  if (securityDescriptorBytes) *securityDescriptorBytes = 0;
  if (lastWriteTime) {
    // The 64-bit write time is split into its low and high 32 bits.
    lastWriteTime->dwLowDateTime = static_cast<DWORD>(info.lastWriteTime);
    lastWriteTime->dwHighDateTime = static_cast<DWORD>(static_cast<ULONGLONG>(info.lastWriteTime) >> 32);
  }
  return ERROR_SUCCESS;
}

LSTATUS RegDeleteKeyExW(HKEY key, LPCWSTR subKey, REGSAM desired, DWORD) {
  // The key is opened with DELETE plus the caller's view bits, then resolved again to reach its
  // node; the opened handle is closed whatever the outcome.
  if (subKey == nullptr) return ERROR_INVALID_PARAMETER;
  HKEY target = nullptr;
  if (LONG e = RegOpenKeyExW(key, subKey, 0, DELETE | (desired & KEY_WOW64_RES), &target)) return e;
  KeyRef k;
  LONG e = Resolve(target, DELETE, &k);
  reg::Key node;
  if (e == ERROR_SUCCESS) e = NodeOf(k, &node);
  // Whether a key with subkeys may go is up to the tree; its STATUS_CANNOT_DELETE surfaces as
  // ERROR_ACCESS_DENIED.
  if (e == ERROR_SUCCESS) e = ErrorFromStatus(reg::Tree().DeleteKey(node));
  RegCloseKey(target);
  return e;
}

LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey) { return RegDeleteKeyExW(key, subKey, 0, 0); }

LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey) {
  HKEY target = nullptr;
  // A null subKey is treated as "", which opens the key itself.
  if (LONG e = RegOpenKeyExW(key, subKey ? subKey : u"", 0, DELETE | KEY_ENUMERATE_SUB_KEYS, &target))
    return e;
  KeyRef k;
  LONG e = Resolve(target, DELETE, &k);
  reg::Key node;
  if (e == ERROR_SUCCESS) e = NodeOf(k, &node);
  if (e == ERROR_SUCCESS) {
    if (subKey != nullptr && *subKey != 0) {
      // With a subkey named, that key and everything below it is removed.
      e = ErrorFromStatus(reg::Tree().DeleteTree(node));
    } else {
      // Without a subkey only the key's contents go.
      std::u16string name;
      // Index 0 is asked each pass since the previous first child was just deleted; the loop stops
      // at the first failure or when no child is left.
      while (e == ERROR_SUCCESS && NT_SUCCESS(reg::Tree().EnumerateKey(node, 0, &name))) {
        reg::Key child;
        e = ErrorFromStatus(reg::Tree().OpenKey(node, name, &child));
        if (e == ERROR_SUCCESS) e = ErrorFromStatus(reg::Tree().DeleteTree(child));
      }
      reg::Value value;
      while (e == ERROR_SUCCESS && NT_SUCCESS(reg::Tree().EnumerateValue(node, 0, &value)))
        e = ErrorFromStatus(reg::Tree().DeleteValue(node, value.name));
    }
  }
  RegCloseKey(target);
  return e;
}

LSTATUS RegNotifyChangeKeyValue(HKEY key, BOOL watchSubtree, DWORD filter, HANDLE event, BOOL asynchronous) {
  // A watch on a predefined root would belong to the throwaway KeyObject Predefined builds and be
  // ended when that object is destroyed.
  if (IsPredefined(key)) return ERROR_INVALID_HANDLE;
  filter &= ~REG_NOTIFY_THREAD_AGNOSTIC;
  // After the thread-agnostic bit is dropped, the filter must set at least one of the low four
  // bits and no other bit.
  if ((filter & 0xF) == 0 || (filter & ~0xFu) != 0) return ERROR_INVALID_PARAMETER;
  KeyRef k;
  if (LONG e = Resolve(key, KEY_NOTIFY, &k)) return e;
  reg::Key node;
  if (LONG e = NodeOf(k, &node)) return e;
  // Asynchronous watches belong to the key object: closing the key's handle or destroying the key
  // cancels them and sets their events.
  if (asynchronous) {
    ObjectRef target = ReferenceHandle(event, ObjectType::Event, 0);
    if (!target) return ERROR_INVALID_HANDLE;
    reg::WatchId id =
        reg::Tree().Watch(node, watchSubtree != 0, filter, [target] { SetEventObject(target); });
    k->AddWatch(id, target);
    return ERROR_SUCCESS;
  }
  // Synchronous: the calling thread waits for the change.
  auto fired = std::make_shared<WaitableSignal>();
  // The signal is shared with the callback, so it stays alive even if the callback runs after this
  // frame has returned.
  reg::WatchId id = reg::Tree().Watch(node, watchSubtree != 0, filter, [fired] { fired->Set(); });
  void* object = &fired->event;
  // Waits with no timeout and does not examine the wait's result; the watch is then cancelled and
  // success returned.
  WaitDispatcherObjects(1, &object, false, INFINITE, false);
  reg::Tree().CancelWatch(id);
  return ERROR_SUCCESS;
}
