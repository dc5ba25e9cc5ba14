// Device interfaces and the resolution of their symbolic links.
#include "platform/km/device_interface.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/km/io_internal.h"
#include "platform/km/registry_tree.h"

using namespace platform::km::io::detail;

namespace {

// Holds registered interfaces in registration order and the instance id of each PDO; both are read
// and changed only under `lock`. A symbolic link gets one record however often it is registered,
// and each new record starts disabled.
struct InterfaceTable {
  std::mutex lock;
  std::vector<platform::km::io::DeviceInterface> interfaces;
  std::unordered_map<PDEVICE_OBJECT, std::u16string> instanceIds;
};
// Guards only the listener. The callers notify after leaving the table lock, so the two locks are
// never held together.
std::mutex g_listenerLock;
platform::km::io::InterfaceStateListener& Listener() {
  static auto* listener = new platform::km::io::InterfaceStateListener;
  return *listener;
}

// Copies the listener under its lock and calls the copy with no lock held, so the listener may
// call back into these functions or replace itself. A call already copied still reaches the old
// listener.
void TellListener(const platform::km::io::DeviceInterface& changed, bool enabled) {
  platform::km::io::InterfaceStateListener listener;
  {
    std::lock_guard<std::mutex> g(g_listenerLock);
    listener = Listener();
  }
  if (listener) listener(changed, enabled);
}

InterfaceTable& Table() {
  static auto* t = new InterfaceTable();
  return *t;
}

// Returns an empty view when none of the three prefixes starts the path, which
// ResolveInterfacePath reports as an invalid name; a bare prefix also ends up empty.
std::u16string_view StripPrefix(std::u16string_view path) {
  for (std::u16string_view prefix : {u"\\\\?\\", u"\\??\\", u"\\\\.\\"}) {
    if (path.substr(0, prefix.size()) == prefix) return path.substr(prefix.size());
  }
  return {};
}

// "\??\USB#VID_1234&PID_5678#SN#{class}" without the reference string.
std::u16string LinkBase(std::u16string_view instanceId, const GUID& cls) {
  std::u16string base = u"\\??\\";
  for (char16_t c : instanceId) base.push_back(c == u'\\' ? u'#' : c);
  base += u'#';
  base += platform::km::io::GuidToString(cls);
  return base;
}

}  // namespace

namespace platform::km::io {

// Uses lower-case hex digits, unlike StringFromGUID2.
std::u16string GuidToString(const GUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2,
                g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                g.Data4[7]);
  return std::u16string(buf, buf + std::strlen(buf));
}

void SetInstanceId(PDEVICE_OBJECT pdo, std::u16string_view instanceId) {
  auto& t = Table();
  std::lock_guard<std::mutex> g(t.lock);
  // Replaces any earlier id for this PDO; interfaces registered before keep the id they were made
  // with.
  t.instanceIds[pdo] = std::u16string(instanceId);
}

std::u16string InstanceIdOf(PDEVICE_OBJECT pdo) {
  auto& t = Table();
  std::lock_guard<std::mutex> g(t.lock);
  auto it = t.instanceIds.find(pdo);
  return it == t.instanceIds.end() ? std::u16string() : it->second;
}

// A null classGuid matches every class; the returned copies can be read after the lock is
// released.
std::vector<DeviceInterface> DeviceInterfaces(const GUID* classGuid, bool enabledOnly) {
  auto& t = Table();
  std::lock_guard<std::mutex> g(t.lock);
  std::vector<DeviceInterface> out;
  for (const auto& i : t.interfaces) {
    if (classGuid && !(i.classGuid == *classGuid)) continue;
    if (enabledOnly && !i.enabled) continue;
    out.push_back(i);
  }
  return out;
}

// Only the link base decides the match. The path is split at its first backslash after the prefix,
// and the tail, backslash included, goes to fileName: "\\?\USB#X#{g}\ref\f" takes the first
// enabled interface whose base is "USB#X#{g}", whatever its reference string, and yields "\ref\f".
NTSTATUS ResolveInterfacePath(std::u16string_view path, PDEVICE_OBJECT* device, std::u16string* fileName) {
  *device = nullptr;
  std::u16string_view rest = StripPrefix(path);
  if (rest.empty()) return STATUS_OBJECT_NAME_INVALID;
  size_t sep = rest.find(u'\\');
  std::u16string_view head = rest.substr(0, sep);
  std::u16string_view tail = sep == std::u16string_view::npos ? std::u16string_view() : rest.substr(sep);
  auto& t = Table();
  std::lock_guard<std::mutex> g(t.lock);
  for (const auto& i : t.interfaces) {
    if (!i.enabled) continue;
    std::u16string base = LinkBase(i.instanceId, i.classGuid).substr(4);  // without "\??\"
    if (!platform::registry::NamesEqual(base, head)) continue;
    *device = IoGetAttachedDeviceReference(i.pdo);
    fileName->assign(tail);
    return STATUS_SUCCESS;
  }
  return STATUS_OBJECT_NAME_NOT_FOUND;
}

// Enabled records are copied before the erase, so that after the lock is released the listener
// hears each of them disabled; disabled ones go silently. The instance id goes too, so registering
// on this PDO fails until SetInstanceId is called again.
void RemoveDeviceInterfaces(PDEVICE_OBJECT pdo) {
  std::vector<DeviceInterface> disabled;
  {
    auto& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    for (const auto& i : t.interfaces)
      if (i.pdo == pdo && i.enabled) disabled.push_back(i);
    std::erase_if(t.interfaces, [&](const DeviceInterface& i) { return i.pdo == pdo; });
    t.instanceIds.erase(pdo);
  }
  for (auto& i : disabled) {
    i.enabled = false;
    TellListener(i, false);
  }
}

void SetInterfaceStateListener(InterfaceStateListener listener) {
  std::lock_guard<std::mutex> g(g_listenerLock);
  Listener() = std::move(listener);
}

}  // namespace platform::km::io

// The link is the LinkBase result plus "\ref" when a reference string is given. Registering a link
// already known adds no record but still returns a fresh copy.
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                   PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName) {
  if (!PhysicalDeviceObject || !InterfaceClassGuid || !SymbolicLinkName) return STATUS_INVALID_PARAMETER;
  std::u16string ref;
  if (ReferenceString && ReferenceString->Length)
    ref.assign(ReferenceString->Buffer, ReferenceString->Length / sizeof(WCHAR));
  // A reference string must be a single path component.
  if (ref.find(u'\\') != std::u16string::npos) return STATUS_INVALID_PARAMETER;
  std::u16string link;
  {
    auto& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    auto id = t.instanceIds.find(PhysicalDeviceObject);
    if (id == t.instanceIds.end()) return STATUS_INVALID_DEVICE_REQUEST;  // not a PDO the PnP manager knows
    link = LinkBase(id->second, *InterfaceClassGuid);
    if (!ref.empty()) link += u"\\" + ref;
    bool known = false;
    for (const auto& i : t.interfaces)
      if (platform::registry::NamesEqual(i.symbolicLink, link)) known = true;
    if (!known)
      t.interfaces.push_back({*InterfaceClassGuid, link, ref, id->second, PhysicalDeviceObject, false});
  }
  // The caller owns the string and frees it with RtlFreeUnicodeString: pool with the Rtl string tag,
  // accounted to the caller.
  size_t bytes = (link.size() + 1) * sizeof(WCHAR);
  auto* buffer = static_cast<PWSTR>(platform::km::pool::AllocateFor(
      PagedPool, bytes, platform::km::pool::MakeTag("Strg"), __builtin_return_address(0)));
  if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(buffer, link.c_str(), bytes);
  SymbolicLinkName->Buffer = buffer;
  // Length counts the characters without the terminator; MaximumLength includes it.
  SymbolicLinkName->Length = static_cast<USHORT>(link.size() * sizeof(WCHAR));
  SymbolicLinkName->MaximumLength = static_cast<USHORT>(bytes);
  return STATUS_SUCCESS;
}

// Enabling an enabled interface succeeds silently, while disabling one that is already disabled
// (or unknown) fails with STATUS_OBJECT_NAME_NOT_FOUND. The listener hears only a real change,
// after the table lock is released.
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable) {
  if (!SymbolicLinkName || !SymbolicLinkName->Buffer) return STATUS_INVALID_PARAMETER;
  std::u16string_view link(SymbolicLinkName->Buffer, SymbolicLinkName->Length / sizeof(WCHAR));
  platform::km::io::DeviceInterface changed;
  bool toggled = false;
  {
    auto& t = Table();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = std::find_if(t.interfaces.begin(), t.interfaces.end(),
                           [&](const auto& i) { return platform::registry::NamesEqual(i.symbolicLink, link); });
    if (it == t.interfaces.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (!Enable && !it->enabled) return STATUS_OBJECT_NAME_NOT_FOUND;
    // Any non-zero BOOLEAN counts as enabling.
    toggled = it->enabled != (Enable != FALSE);
    it->enabled = Enable != FALSE;
    changed = *it;
  }
  if (toggled) TellListener(changed, Enable != FALSE);
  return STATUS_SUCCESS;
}
