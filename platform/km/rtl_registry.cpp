// RtlQueryRegistryValues over the registry tree.
#include <cstring>

#include "platform/km/registry.h"
#include "platform/km/registry_roots.h"

namespace reg = platform::registry;

namespace {

constexpr ULONG kStringTag = platform::km::pool::MakeTag("Strg");  // freed with RtlFreeUnicodeString

// These types are the ones WriteDirect stores into a UNICODE_STRING, and the only ones whose
// default data can be measured by its terminators.
bool IsString(ULONG type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Turns RelativeTo and Path into a key. With RTL_REGISTRY_HANDLE the Path pointer carries a
// handle, and this check comes before the root switch. A null Path counts as empty.
NTSTATUS BaseKey(ULONG relativeTo, PCWSTR path, reg::Key* key) {
  std::u16string_view p = path ? std::u16string_view(path) : std::u16string_view();
  if (relativeTo & RTL_REGISTRY_HANDLE) {
    *key = platform::km::registry::KeyFromHandle(const_cast<PWSTR>(path));
    return *key ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
  }
  std::u16string full;
  // RTL_REGISTRY_OPTIONAL is masked out so that it can be combined with any root.
  switch (relativeTo & ~RTL_REGISTRY_OPTIONAL) {
    case RTL_REGISTRY_ABSOLUTE:
      full = p;
      break;
    case RTL_REGISTRY_SERVICES:
      full = std::u16string(platform::km::registry::kServicesPath) + u"\\";
      break;
    case RTL_REGISTRY_CONTROL:
      full = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\";
      break;
    case RTL_REGISTRY_WINDOWS_NT:
      full = u"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion\\";
      break;
    case RTL_REGISTRY_DEVICEMAP:
      full = u"\\Registry\\Machine\\Hardware\\DeviceMap\\";
      break;
    case RTL_REGISTRY_USER:
      full = reg::UserKeyPath() + u"\\";
      break;
    default:
      return STATUS_INVALID_PARAMETER;
  }
  // Relative roots end in a separator that joins them to Path. Example: CONTROL with "Class" opens
  // "\Registry\Machine\System\CurrentControlSet\Control\Class". An empty Path drops the separator,
  // so the root key itself is opened.
  if ((relativeTo & ~RTL_REGISTRY_OPTIONAL) != RTL_REGISTRY_ABSOLUTE) {
    full += p;
    if (p.empty()) full.pop_back();
  }
  // A null base resolves from the tree's root, which accepts the one leading backslash of these
  // paths.
  return reg::Tree().OpenKey(nullptr, full, key);
}

// RTL_QUERY_REGISTRY_DIRECT: strings into the caller's UNICODE_STRING (allocated when its buffer is null),
// up to four bytes into the ULONG, larger data into a buffer whose size the first LONG gives (negative:
// the whole buffer is data; positive: length and type precede the data).
NTSTATUS WriteDirect(PVOID target, ULONG type, const void* data, ULONG size) {
  if (IsString(type)) {
    auto* s = static_cast<PUNICODE_STRING>(target);
    ULONG bytes = size;
    // One trailing terminator is dropped from the size so that Length excludes it: "ab" stored as
    // 6 bytes gives Length 4. For REG_MULTI_SZ only the final null goes, and the inner nulls stay.
    if (bytes >= sizeof(WCHAR) && static_cast<const WCHAR*>(data)[bytes / sizeof(WCHAR) - 1] == 0)
      bytes -= sizeof(WCHAR);
    // A null Buffer is allocated with room for the terminator, and the caller then owns it.
    if (!s->Buffer) {
      s->Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), kStringTag));
      if (!s->Buffer) return STATUS_INSUFFICIENT_RESOURCES;
      s->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    } else if (s->MaximumLength < bytes + sizeof(WCHAR)) {
      return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(s->Buffer, data, bytes);
    s->Buffer[bytes / sizeof(WCHAR)] = 0;
    s->Length = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
  }
  // Data of up to four bytes goes straight into the ULONG. A two-byte value writes only two bytes
  // and leaves the rest as the caller set them.
  if (size <= sizeof(ULONG)) {
    std::memcpy(target, data, size);
    return STATUS_SUCCESS;
  }
  LONG header;
  std::memcpy(&header, target, sizeof header);
  // With header -16, up to 16 bytes are written over the whole buffer.
  if (header < 0) {
    if (size > static_cast<ULONG>(-static_cast<LONGLONG>(header))) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(target, data, size);
    return STATUS_SUCCESS;
  }
  // A positive header is the total size including the two-ULONG prefix, so a header of 16 accepts
  // at most 8 data bytes, written after the size and type.
  if (size + 2 * sizeof(ULONG) > static_cast<ULONG>(header)) return STATUS_BUFFER_TOO_SMALL;
  auto* words = static_cast<ULONG*>(target);
  words[0] = size;
  words[1] = type;
  std::memcpy(words + 2, data, size);
  return STATUS_SUCCESS;
}

NTSTATUS Deliver(PRTL_QUERY_REGISTRY_TABLE e, PWSTR name, ULONG type, const void* data, ULONG size,
                 PVOID context) {
  // The expected type sits in the bits above RTL_QUERY_REGISTRY_TYPECHECK_SHIFT. Any mismatch
  // fails before anything is written or called.
  if ((e->Flags & RTL_QUERY_REGISTRY_TYPECHECK) &&
      (e->DefaultType >> RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) != type)
    return STATUS_OBJECT_TYPE_MISMATCH;
  if (e->Flags & RTL_QUERY_REGISTRY_DIRECT) return WriteDirect(e->EntryContext, type, data, size);
  if (type == REG_MULTI_SZ && !(e->Flags & RTL_QUERY_REGISTRY_NOEXPAND)) {
    // One call per string of the list.
    const auto* p = static_cast<const WCHAR*>(data);
    size_t count = size / sizeof(WCHAR);
    // The walk stops at the empty string that ends the list, or at the end of the data. Each call
    // counts its own terminator: "a\0bc\0\0" gives calls of 4 and then 6 bytes.
    for (size_t i = 0; i < count && p[i];) {
      size_t len = 0;
      while (i + len < count && p[i + len]) ++len;
      NTSTATUS s = e->QueryRoutine(name, REG_SZ, const_cast<WCHAR*>(p + i),
                                   static_cast<ULONG>((len + 1) * sizeof(WCHAR)), context, e->EntryContext);
      if (!NT_SUCCESS(s)) return s;
      i += len + 1;
    }
    return STATUS_SUCCESS;
  }
  return e->QueryRoutine(name, type, const_cast<void*>(data), size, context, e->EntryContext);
}

NTSTATUS QueryOne(const reg::Key& key, PRTL_QUERY_REGISTRY_TABLE e, PVOID context) {
  // Values are delivered in creation order. A null key, for a subkey that was not found, delivers
  // nothing and succeeds.
  if (!e->Name) {  // every value of the key
    reg::Value v;
    for (ULONG i = 0; key && NT_SUCCESS(reg::Tree().EnumerateValue(key, i, &v)); ++i) {
      // The name is copied because Deliver takes a writable PWSTR.
      std::u16string name = v.name;
      NTSTATUS s = Deliver(e, name.data(), v.type, v.data.data(), static_cast<ULONG>(v.data.size()), context);
      if (!NT_SUCCESS(s)) return s;
    }
    return STATUS_SUCCESS;
  }
  // The routine is called once with no data, and the key is not read.
  if (e->Flags & RTL_QUERY_REGISTRY_NOVALUE)
    return e->QueryRoutine(e->Name, REG_NONE, nullptr, 0, context, e->EntryContext);
  reg::Value v;
  if (key && NT_SUCCESS(reg::Tree().QueryValue(key, e->Name, &v))) {
    NTSTATUS s = Deliver(e, e->Name, v.type, v.data.data(), static_cast<ULONG>(v.data.size()), context);
    // The value is deleted only after a successful delivery.
    if (NT_SUCCESS(s) && (e->Flags & RTL_QUERY_REGISTRY_DELETE)) reg::Tree().DeleteValue(key, e->Name);
    return s;
  }
  // Only the low 24 bits name the default's type, since TYPECHECK keeps its type above them. A
  // missing value without a default is an error only for RTL_QUERY_REGISTRY_REQUIRED entries.
  ULONG defaultType = e->DefaultType & 0x00FFFFFFu;
  if (defaultType == REG_NONE)
    return (e->Flags & RTL_QUERY_REGISTRY_REQUIRED) ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_SUCCESS;
  ULONG length = e->DefaultLength;
  // A DefaultLength of 0 is measured from the string, terminators included. "x\0y\0\0" stops at n
  // = 3, then adds 2, giving 5 units or 10 bytes.
  if (length == 0 && IsString(defaultType) && e->DefaultData) {
    const auto* p = static_cast<const WCHAR*>(e->DefaultData);
    size_t n = 0;
    if (defaultType == REG_MULTI_SZ) {
      while (p[n] || p[n + 1]) ++n;
      n += 2;
    } else {
      while (p[n]) ++n;
      ++n;
    }
    length = static_cast<ULONG>(n * sizeof(WCHAR));
  }
  // e is the caller's table, so its Flags are restored after the default has been delivered.
  ULONG saved = e->Flags;
  e->Flags &= ~RTL_QUERY_REGISTRY_TYPECHECK;  // a default is what the caller asked for
  NTSTATUS s = Deliver(e, e->Name, defaultType, e->DefaultData, length, context);
  e->Flags = saved;
  return s;
}

}  // namespace

NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable,
                                PVOID Context, PVOID Environment) {
  // The query runs only at PASSIVE_LEVEL.
  if (!platform::km::CheckIrqlAtMost(PASSIVE_LEVEL, "RtlQueryRegistryValues"))
    return STATUS_INVALID_DEVICE_STATE;
  reg::Key top;
  NTSTATUS s = BaseKey(RelativeTo, Path, &top);
  if (!NT_SUCCESS(s))
    return (RelativeTo & RTL_REGISTRY_OPTIONAL) && s == STATUS_OBJECT_NAME_NOT_FOUND ? STATUS_SUCCESS : s;
  // The current key carries across entries. A SUBKEY entry switches every later entry to that
  // subkey until the next TOPKEY or SUBKEY entry. The table ends at an entry that has neither a
  // routine nor a name.
  reg::Key key = top;
  for (PRTL_QUERY_REGISTRY_TABLE e = QueryTable; e->QueryRoutine || e->Name; ++e) {
    if (e->Flags & (RTL_QUERY_REGISTRY_TOPKEY | RTL_QUERY_REGISTRY_SUBKEY)) {
      key = top;
      if ((e->Flags & RTL_QUERY_REGISTRY_SUBKEY) && e->Name) {
        reg::Key sub;
        if (!NT_SUCCESS(reg::Tree().OpenKey(top, e->Name, &sub))) {
          if (e->Flags & RTL_QUERY_REGISTRY_REQUIRED) return STATUS_OBJECT_NAME_NOT_FOUND;
          // A missing subkey that is not required leaves a null key, so the entries after it get
          // only their defaults.
          sub.reset();
        }
        key = sub;
      }
      if (!e->QueryRoutine) continue;     // an entry that only changes the key
      // The copy leaves the caller's Name untouched while QueryOne enumerates every value.
      RTL_QUERY_REGISTRY_TABLE all = *e;  // with a routine: every value of the new key
      all.Name = nullptr;
      s = QueryOne(key, &all, Context);
      if (!NT_SUCCESS(s)) return s;
      continue;
    }
    // An entry must either write DIRECT or name a routine.
    if (!(e->Flags & RTL_QUERY_REGISTRY_DIRECT) && !e->QueryRoutine) return STATUS_INVALID_PARAMETER;
    s = QueryOne(key, e, Context);
    if (!NT_SUCCESS(s)) return s;
  }
  return STATUS_SUCCESS;
}
