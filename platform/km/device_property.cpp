/*
 * Stores typed device properties set on a PDO. Values written without PLUGPLAY_PROPERTY_PERSISTENT
 * go into an in-memory map keyed by instance id, registry path and locale. Persistent ones are
 * written as "Type" and "Data" values under a registry key built from the instance id and the
 * property key. Reads and writes both first require that the device is the bottom of its stack and
 * has an instance id. Reads try the map before the registry, so a volatile value hides a
 * persistent value at the same path.
 */
#include "platform/km/device_property.h"

#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

#include "platform/km/device_interface.h"
#include "platform/km/irql.h"
#include "platform/km/pnp.h"
#include "platform/km/registry_tree.h"

namespace platform::km::io {

namespace {

// One property as stored: its DEVPROPTYPE and raw bytes; the default is an empty, untyped value.
struct StoredProperty {
  DEVPROPTYPE type = DEVPROP_TYPE_EMPTY;
  std::vector<UCHAR> data;
};

using VolatileKey = std::tuple<std::u16string, std::u16string, LCID>;  // instance, key path tail, locale

// The map plus the write-failure hook, all guarded by lock.
struct State {
  std::mutex lock;
  std::map<VolatileKey, StoredProperty> volatileProperties;
  NTSTATUS failure = STATUS_SUCCESS;
  ULONG failuresLeft = 0;
};
State& S() {
  static auto* s = new State();
  return *s;
}

// v must be 0–15; 10 gives 'a', so digits come out in lower case.
char16_t HexDigit(ULONG v) { return static_cast<char16_t>(v < 10 ? u'0' + v : u'a' + (v - 10)); }

// The instance id of a physical device object, or empty when `pdo` is not the bottom of a known stack.
std::u16string InstanceOfPdo(PDEVICE_OBJECT pdo) {
  // A null device has no instance id, so both callers reject it with STATUS_INVALID_PARAMETER.
  if (pdo == nullptr) return {};
  // The base reference is dropped at once because only the pointer is compared.
  PDEVICE_OBJECT base = IoGetDeviceAttachmentBaseRef(pdo);
  if (base != nullptr) ObDereferenceObject(base);
  // A device attached above the PDO, such as a function driver's, is refused here.
  if (base != pdo) return {};
  return InstanceIdOf(pdo);
}

// Spends one planned failure if any are left: after FailDevicePropertyWrites(status, 2) the next
// two writes fail and the third runs normally.
bool TakeWriteFailure(NTSTATUS* status) {
  std::lock_guard<std::mutex> g(S().lock);
  if (S().failuresLeft == 0) return false;
  --S().failuresLeft;
  *status = S().failure;
  return true;
}

// Any missing key, missing value or Type that is not exactly four bytes counts as the property
// being unset.
NTSTATUS ReadPersistent(const std::u16string& path, StoredProperty* out) {
  platform::registry::Key key;
  if (!NT_SUCCESS(platform::registry::Tree().OpenKey(nullptr, path, &key)))
    return STATUS_OBJECT_NAME_NOT_FOUND;
  platform::registry::Value type;
  platform::registry::Value data;
  if (!NT_SUCCESS(platform::registry::Tree().QueryValue(key, u"Type", &type)) ||
      type.data.size() != sizeof(ULONG) ||
      !NT_SUCCESS(platform::registry::Tree().QueryValue(key, u"Data", &data)))
    return STATUS_OBJECT_NAME_NOT_FOUND;
  std::memcpy(&out->type, type.data.data(), sizeof(ULONG));
  out->data = std::move(data.data);
  return STATUS_SUCCESS;
}

}  // namespace

// The property id becomes four lower-case hex digits taken from its low 16 bits: pid 10 gives
// "000a" and pid 0x1f3 gives "01f3".
std::u16string DevicePropertyKeyPath(std::u16string_view instanceId, const DEVPROPKEY& key) {
  std::u16string pid;
  for (int shift = 12; shift >= 0; shift -= 4) pid.push_back(HexDigit((key.pid >> shift) & 0xF));
  return std::u16string(platform::km::pnp::kEnumPath) + u"\\" + std::u16string(instanceId) +
         u"\\Properties\\" + GuidToString(key.fmtid) + u"\\" + pid;
}

void FailDevicePropertyWrites(NTSTATUS status, ULONG times) {
  std::lock_guard<std::mutex> g(S().lock);
  S().failure = status;
  S().failuresLeft = times;
}

void ClearVolatileDeviceProperties() {
  std::lock_guard<std::mutex> g(S().lock);
  S().volatileProperties.clear();
}

}  // namespace platform::km::io

using namespace platform::km::io;

// Checks run in this order: IRQL, arguments, instance id, then the failure hook, so nothing is
// stored when a planned failure fires. Type DEVPROP_TYPE_EMPTY removes the property and Data is
// ignored.
NTSTATUS IoSetDevicePropertyData(PDEVICE_OBJECT Pdo, const DEVPROPKEY* PropertyKey, LCID Lcid, ULONG Flags,
                                 DEVPROPTYPE Type, ULONG Size, PVOID Data) {
  if (!platform::km::CheckIrqlAtMost(PASSIVE_LEVEL, "IoSetDevicePropertyData"))
    return STATUS_INVALID_DEVICE_STATE;
  if (PropertyKey == nullptr || (Size != 0 && Data == nullptr)) return STATUS_INVALID_PARAMETER;
  const std::u16string instance = InstanceOfPdo(Pdo);
  if (instance.empty()) return STATUS_INVALID_PARAMETER;
  NTSTATUS failure;
  if (TakeWriteFailure(&failure)) return failure;

  const std::u16string path = DevicePropertyKeyPath(instance, *PropertyKey);
  const bool remove = Type == DEVPROP_TYPE_EMPTY;
  StoredProperty value{Type, {}};
  if (!remove) value.data.assign(static_cast<const UCHAR*>(Data), static_cast<const UCHAR*>(Data) + Size);

  // Volatile values are keyed by locale as well as path; erasing a key that is absent does
  // nothing.
  if ((Flags & PLUGPLAY_PROPERTY_PERSISTENT) == 0) {
    std::lock_guard<std::mutex> g(S().lock);
    const VolatileKey k{instance, path, Lcid};
    if (remove)
      S().volatileProperties.erase(k);
    else
      S().volatileProperties[k] = std::move(value);
    return STATUS_SUCCESS;
  }
  // The registry path carries no locale, so Lcid has no effect on persistent values.
  auto& tree = platform::registry::Tree();
  // Removing a persistent property that was never set still succeeds.
  if (remove) {
    platform::registry::Key key;
    if (NT_SUCCESS(tree.OpenKey(nullptr, path, &key))) tree.DeleteKey(key);
    return STATUS_SUCCESS;
  }
  platform::registry::Key key;
  // If writing Type fails, Data is not written; if Data fails, the key and Type remain.
  NTSTATUS status = tree.CreateKey(nullptr, path, &key);
  if (NT_SUCCESS(status)) status = tree.SetValue(key, u"Type", REG_DWORD, &Type, sizeof(Type));
  if (NT_SUCCESS(status)) status = tree.SetValue(key, u"Data", REG_BINARY, value.data.data(), Size);
  return status;
}

NTSTATUS IoGetDevicePropertyData(PDEVICE_OBJECT Pdo, const DEVPROPKEY* PropertyKey, LCID Lcid, ULONG Flags,
                                 ULONG Size, PVOID Data, PULONG RequiredSize, DEVPROPTYPE* Type) {
  (void)Flags;  // no flag changes how a property is read
  if (!platform::km::CheckIrqlAtMost(PASSIVE_LEVEL, "IoGetDevicePropertyData"))
    return STATUS_INVALID_DEVICE_STATE;
  // The outputs are cleared only after the pointer checks, so every later failure reports type
  // EMPTY and size 0 unless it is set below.
  if (PropertyKey == nullptr || RequiredSize == nullptr || Type == nullptr || (Size != 0 && Data == nullptr))
    return STATUS_INVALID_PARAMETER;
  *RequiredSize = 0;
  *Type = DEVPROP_TYPE_EMPTY;
  const std::u16string instance = InstanceOfPdo(Pdo);
  if (instance.empty()) return STATUS_INVALID_PARAMETER;
  const std::u16string path = DevicePropertyKeyPath(instance, *PropertyKey);
  StoredProperty value;
  bool found = false;
  {
    std::lock_guard<std::mutex> g(S().lock);
    auto it = S().volatileProperties.find(VolatileKey{instance, path, Lcid});
    if (it != S().volatileProperties.end()) {
      value = it->second;
      found = true;
    }
  }
  // A volatile match is copied under the lock, and only a miss falls back to the registry.
  if (!found && !NT_SUCCESS(ReadPersistent(path, &value))) return STATUS_OBJECT_NAME_NOT_FOUND;
  *Type = value.type;
  *RequiredSize = static_cast<ULONG>(value.data.size());
  // Type and RequiredSize are already filled in, so a caller can ask with Size 0 and a null buffer
  // and then retry with the size it got back.
  if (Size < value.data.size()) return STATUS_BUFFER_TOO_SMALL;
  if (!value.data.empty()) std::memcpy(Data, value.data.data(), value.data.size());
  return STATUS_SUCCESS;
}
