// The kernel's registry routines over the machine's registry tree.
#include "platform/km/registry.h"

#include <cstring>
#include <initializer_list>

#include "platform/km/io_internal.h"
#include "platform/km/pnp_internal.h"
#include "platform/km/registry_roots.h"

namespace reg = platform::registry;

namespace {

// What a registry handle refers to: the tree key plus the mask granted when it was opened, which
// the value, enumeration and delete calls check.
struct KeyObject {
  reg::Key key;
  ACCESS_MASK access;
};

// Swaps the generic bits for the key-specific masks, and MAXIMUM_ALLOWED for KEY_ALL_ACCESS. No
// check is made against the key, so every requested right is granted. For example, GENERIC_READ |
// DELETE becomes KEY_READ | DELETE.
ACCESS_MASK MapAccess(ACCESS_MASK desired) {
  ACCESS_MASK a = desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
  if (desired & GENERIC_READ) a |= KEY_READ;
  if (desired & GENERIC_WRITE) a |= KEY_WRITE;
  if (desired & GENERIC_EXECUTE) a |= KEY_EXECUTE;
  if (desired & (GENERIC_ALL | MAXIMUM_ALLOWED)) a |= KEY_ALL_ACCESS;
  return a;
}

// Passing CmKeyObjectType restricts the lookup to key objects, and each caller turns a null result
// into STATUS_INVALID_HANDLE.
KeyObject* Lookup(HANDLE h) {
  return static_cast<KeyObject*>(platform::km::handles::Lookup(h, *CmKeyObjectType));
}

// The handle table is given the KeyObject together with the deleter it uses to free it.
HANDLE NewHandle(reg::Key key, ACCESS_MASK access) {
  auto* obj = new KeyObject{std::move(key), access};
  return platform::km::handles::Insert(obj, *CmKeyObjectType,
                                       [](void* o) { delete static_cast<KeyObject*>(o); });
}

std::u16string_view View(PCUNICODE_STRING s) {
  if (!s || !s->Buffer) return {};
  // UNICODE_STRING lengths are in bytes, so the length is halved to a count of UTF-16 units; a
  // null string or buffer gives an empty view.
  return std::u16string_view(s->Buffer, s->Length / sizeof(WCHAR));
}

// The key an OBJECT_ATTRIBUTES names: an absolute path, or a path relative to RootDirectory.
NTSTATUS Resolve(POBJECT_ATTRIBUTES oa, reg::Key* base, std::u16string_view* path) {
  // A name relative to RootDirectory must not start with a backslash, and an absolute one must.
  // Without a root the base is reset, and the tree then takes the path from its top. For example,
  // a root handle plus Parameters names a child of that key.
  if (!oa || !oa->ObjectName) return STATUS_INVALID_PARAMETER;
  // An odd byte length is not a whole number of UTF-16 units.
  if (oa->ObjectName->Length % sizeof(WCHAR)) return STATUS_OBJECT_NAME_INVALID;
  *path = View(oa->ObjectName);
  if (oa->RootDirectory) {
    KeyObject* root = Lookup(oa->RootDirectory);
    if (!root) return STATUS_INVALID_HANDLE;
    if (!path->empty() && path->front() == u'\\') return STATUS_OBJECT_NAME_INVALID;
    *base = root->key;
    return STATUS_SUCCESS;
  }
  if (path->empty() || path->front() != u'\\') return STATUS_OBJECT_NAME_INVALID;
  base->reset();
  return STATUS_SUCCESS;
}

bool AtPassive(const char* what) { return platform::km::CheckIrqlAtMost(PASSIVE_LEVEL, what); }

// Fills a variable-length information record the way the registry does: the fixed part, then as much of
// the variable parts as fits. ResultLength is always the full size.
struct Part {
  // offset is where the part starts in the output record; a part that starts at or past Length is
  // left out entirely.
  size_t offset;
  const void* data;
  size_t size;
};
NTSTATUS FillRecord(void* out, ULONG length, PULONG resultLength, const void* fixed, size_t fixedSize,
                    std::initializer_list<Part> parts, size_t required) {
  // Example: a basic value record with a 10-byte name needs 22 bytes. With Length 16, the 12-byte
  // fixed part and the first 4 name bytes are copied and STATUS_BUFFER_OVERFLOW is returned.
  // Length 8 copies nothing and gives STATUS_BUFFER_TOO_SMALL.
  if (resultLength) *resultLength = static_cast<ULONG>(required);
  if (length < fixedSize) return STATUS_BUFFER_TOO_SMALL;
  auto* bytes = static_cast<unsigned char*>(out);
  std::memcpy(bytes, fixed, fixedSize);
  for (const auto& p : parts) {
    if (p.offset >= length || p.size == 0) continue;
    size_t n = std::min(p.size, length - p.offset);
    std::memcpy(bytes + p.offset, p.data, n);
  }
  return length >= required ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

// a must be a power of two; AlignUp(26, 8) = 32.
size_t AlignUp(size_t n, size_t a) { return (n + a - 1) & ~(a - 1); }

// Builds each record from ULONG fields laid out as in the KEY_VALUE_*_INFORMATION structures:
// TitleIndex, which is always 0, then Type, then lengths. The name or data starts right after
// these fields, and lengths are in bytes with no terminator added. In the full form the data
// follows the name at an offset rounded up to 4, or to 8 for the Align64 class. A 6-byte name
// gives 20 + 6 = 26, so the data starts at 28 or 32.
NTSTATUS FillValue(const reg::Value& v, KEY_VALUE_INFORMATION_CLASS cls, PVOID out, ULONG length,
                   PULONG resultLength) {
  auto nameBytes = static_cast<ULONG>(v.name.size() * sizeof(WCHAR));
  auto dataBytes = static_cast<ULONG>(v.data.size());
  switch (cls) {
    case KeyValueBasicInformation: {
      ULONG fixed[3] = {0, v.type, nameBytes};
      return FillRecord(out, length, resultLength, fixed, sizeof fixed, {{12, v.name.data(), nameBytes}},
                        12 + nameBytes);
    }
    case KeyValueFullInformation:
    case KeyValueFullInformationAlign64: {
      size_t dataOffset = AlignUp(20 + nameBytes, cls == KeyValueFullInformation ? 4 : 8);
      ULONG fixed[5] = {0, v.type, static_cast<ULONG>(dataOffset), dataBytes, nameBytes};
      return FillRecord(out, length, resultLength, fixed, sizeof fixed,
                        {{20, v.name.data(), nameBytes}, {dataOffset, v.data.data(), dataBytes}},
                        dataOffset + dataBytes);
    }
    case KeyValuePartialInformation: {
      ULONG fixed[3] = {0, v.type, dataBytes};
      return FillRecord(out, length, resultLength, fixed, sizeof fixed, {{12, v.data.data(), dataBytes}},
                        12 + dataBytes);
    }
    case KeyValuePartialInformationAlign64: {
      ULONG fixed[2] = {v.type, dataBytes};
      return FillRecord(out, length, resultLength, fixed, sizeof fixed, {{8, v.data.data(), dataBytes}},
                        8 + dataBytes);
    }
  }
  return STATUS_INVALID_PARAMETER;
}

// Copies the fixed fields up to the Name or Class member, then the name. No key record carries a
// class: ClassOffset is set to mark that, and the full form's required size stops at Class. The
// largest name lengths are converted from characters to bytes.
NTSTATUS FillKey(const reg::KeyInfo& k, KEY_INFORMATION_CLASS cls, PVOID out, ULONG length,
                 PULONG resultLength) {
  auto nameBytes = static_cast<ULONG>(k.name.size() * sizeof(WCHAR));
  LARGE_INTEGER time;
  time.QuadPart = k.lastWriteTime;
  switch (cls) {
    case KeyBasicInformation: {
      KEY_BASIC_INFORMATION fixed{};
      fixed.LastWriteTime = time;
      fixed.NameLength = nameBytes;
      return FillRecord(out, length, resultLength, &fixed, offsetof(KEY_BASIC_INFORMATION, Name),
                        {{offsetof(KEY_BASIC_INFORMATION, Name), k.name.data(), nameBytes}},
                        offsetof(KEY_BASIC_INFORMATION, Name) + nameBytes);
    }
    case KeyNodeInformation: {
      KEY_NODE_INFORMATION fixed{};
      fixed.LastWriteTime = time;
      fixed.ClassOffset = 0xFFFFFFFFu;  // no class
      fixed.NameLength = nameBytes;
      return FillRecord(out, length, resultLength, &fixed, offsetof(KEY_NODE_INFORMATION, Name),
                        {{offsetof(KEY_NODE_INFORMATION, Name), k.name.data(), nameBytes}},
                        offsetof(KEY_NODE_INFORMATION, Name) + nameBytes);
    }
    case KeyFullInformation: {
      KEY_FULL_INFORMATION fixed{};
      fixed.LastWriteTime = time;
      fixed.ClassOffset = 0xFFFFFFFFu;
      fixed.SubKeys = k.subkeys;
      fixed.MaxNameLen = k.maxSubkeyNameChars * sizeof(WCHAR);
      fixed.Values = k.values;
      fixed.MaxValueNameLen = k.maxValueNameChars * sizeof(WCHAR);
      fixed.MaxValueDataLen = k.maxValueDataBytes;
      return FillRecord(out, length, resultLength, &fixed, offsetof(KEY_FULL_INFORMATION, Class), {},
                        offsetof(KEY_FULL_INFORMATION, Class));
    }
  }
  return STATUS_INVALID_PARAMETER;
}

}  // namespace

NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
  if (!AtPassive("ZwOpenKey")) return STATUS_INVALID_DEVICE_STATE;
  *KeyHandle = nullptr;
  reg::Key base, key;
  std::u16string_view path;
  NTSTATUS s = Resolve(ObjectAttributes, &base, &path);
  if (!NT_SUCCESS(s)) return s;
  s = reg::Tree().OpenKey(base, path, &key);
  if (!NT_SUCCESS(s)) return s;
  *KeyHandle = NewHandle(std::move(key), MapAccess(DesiredAccess));
  return STATUS_SUCCESS;
}

NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                     ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition) {
  if (!AtPassive("ZwCreateKey")) return STATUS_INVALID_DEVICE_STATE;
  *KeyHandle = nullptr;
  reg::Key base, key;
  std::u16string_view path;
  NTSTATUS s = Resolve(ObjectAttributes, &base, &path);
  if (!NT_SUCCESS(s)) return s;
  bool created = false;
  // TitleIndex, Class and CreateOptions are not used; Disposition reports whether the tree made a
  // new key.
  s = reg::Tree().CreateKey(base, path, &key, &created);
  if (!NT_SUCCESS(s)) return s;
  if (Disposition) *Disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *KeyHandle = NewHandle(std::move(key), MapAccess(DesiredAccess));
  return STATUS_SUCCESS;
}

NTSTATUS ZwDeleteKey(HANDLE KeyHandle) {
  KeyObject* k = Lookup(KeyHandle);
  if (!k) return STATUS_INVALID_HANDLE;
  // Deleting needs DELETE in the granted mask, which MapAccess grants only when it was requested,
  // either directly or through GENERIC_ALL or MAXIMUM_ALLOWED.
  if (!(k->access & DELETE)) return STATUS_ACCESS_DENIED;
  return reg::Tree().DeleteKey(k->key);
}

// Only checks that the handle is valid, then reports success.
NTSTATUS ZwFlushKey(HANDLE KeyHandle) { return Lookup(KeyHandle) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE; }

NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                         ULONG Length, PULONG ResultLength) {
  if (!AtPassive("ZwQueryValueKey")) return STATUS_INVALID_DEVICE_STATE;
  KeyObject* k = Lookup(KeyHandle);
  if (!k) return STATUS_INVALID_HANDLE;
  if (!(k->access & KEY_QUERY_VALUE)) return STATUS_ACCESS_DENIED;
  reg::Value v;
  NTSTATUS s = reg::Tree().QueryValue(k->key, View(ValueName), &v);
  if (!NT_SUCCESS(s)) return s;
  return FillValue(v, KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
}

NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                       ULONG DataSize) {
  if (!AtPassive("ZwSetValueKey")) return STATUS_INVALID_DEVICE_STATE;
  KeyObject* k = Lookup(KeyHandle);
  if (!k) return STATUS_INVALID_HANDLE;
  if (!(k->access & KEY_SET_VALUE)) return STATUS_ACCESS_DENIED;
  return reg::Tree().SetValue(k->key, View(ValueName), Type, Data, DataSize);
}

NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName) {
  KeyObject* k = Lookup(KeyHandle);
  if (!k) return STATUS_INVALID_HANDLE;
  if (!(k->access & KEY_SET_VALUE)) return STATUS_ACCESS_DENIED;
  return reg::Tree().DeleteValue(k->key, View(ValueName));
}

NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                        PVOID KeyInformation, ULONG Length, PULONG ResultLength) {
  if (!AtPassive("ZwEnumerateKey")) return STATUS_INVALID_DEVICE_STATE;
  KeyObject* k = Lookup(KeyHandle);
  if (!k) return STATUS_INVALID_HANDLE;
  if (!(k->access & KEY_ENUMERATE_SUB_KEYS)) return STATUS_ACCESS_DENIED;
  std::u16string name;
  // Finds the Index-th subkey name, then opens and queries that subkey, because FillKey needs the
  // subkey's own KeyInfo; an index past the end returns the status EnumerateKey gives.
  NTSTATUS s = reg::Tree().EnumerateKey(k->key, Index, &name);
  if (!NT_SUCCESS(s)) return s;
  reg::Key sub;
  reg::KeyInfo info;
  s = reg::Tree().OpenKey(k->key, name, &sub);
  if (NT_SUCCESS(s)) s = reg::Tree().QueryKey(sub, &info);
  if (!NT_SUCCESS(s)) return s;
  return FillKey(info, KeyInformationClass, KeyInformation, Length, ResultLength);
}

NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index,
                             KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                             ULONG Length, PULONG ResultLength) {
  if (!AtPassive("ZwEnumerateValueKey")) return STATUS_INVALID_DEVICE_STATE;
  KeyObject* k = Lookup(KeyHandle);
  if (!k) return STATUS_INVALID_HANDLE;
  if (!(k->access & KEY_QUERY_VALUE)) return STATUS_ACCESS_DENIED;
  reg::Value v;
  NTSTATUS s = reg::Tree().EnumerateValue(k->key, Index, &v);
  if (!NT_SUCCESS(s)) return s;
  return FillValue(v, KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
}

NTSTATUS ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation,
                    ULONG Length, PULONG ResultLength) {
  // Unlike the value and enumeration calls, this one needs no particular access right.
  if (!AtPassive("ZwQueryKey")) return STATUS_INVALID_DEVICE_STATE;
  KeyObject* k = Lookup(KeyHandle);
  if (!k) return STATUS_INVALID_HANDLE;
  reg::KeyInfo info;
  NTSTATUS s = reg::Tree().QueryKey(k->key, &info);
  if (!NT_SUCCESS(s)) return s;
  return FillKey(info, KeyInformationClass, KeyInformation, Length, ResultLength);
}

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                 PHANDLE DeviceRegKey) {
  if (!AtPassive("IoOpenDeviceRegistryKey")) return STATUS_INVALID_DEVICE_STATE;
  *DeviceRegKey = nullptr;
  // Only the device and driver key types are supported. The path comes from the PnP layer, and
  // CreateKey makes the key if it does not exist yet.
  if (DevInstKeyType != PLUGPLAY_REGKEY_DEVICE && DevInstKeyType != PLUGPLAY_REGKEY_DRIVER)
    return STATUS_INVALID_PARAMETER;
  std::u16string path;
  if (!platform::km::pnp::detail::DeviceKeyPath(DeviceObject, DevInstKeyType, &path))
    return STATUS_INVALID_DEVICE_REQUEST;
  reg::Key key;
  NTSTATUS s = reg::Tree().CreateKey(nullptr, path, &key);
  if (!NT_SUCCESS(s)) return s;
  *DeviceRegKey = NewHandle(std::move(key), MapAccess(DesiredAccess));
  return STATUS_SUCCESS;
}

namespace platform::km::registry {
// Returns the handle's key, or null for an unknown handle, and makes no access check.
platform::registry::Key KeyFromHandle(HANDLE KeyHandle) {
  KeyObject* k = Lookup(KeyHandle);
  return k ? k->key : nullptr;
}
}  // namespace platform::km::registry
