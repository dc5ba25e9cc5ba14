// Device interfaces: a PDO's registered interface classes with reference strings, their symbolic links, and
// the path resolution CreateFile uses. A link "\??\USB#VID_xxxx&PID_yyyy#serial#{class}" reaches the top of
// the PDO's stack; whatever follows it ("\{ref}" or any other name) becomes the file object's FileName,
// which is how a reference string reaches the driver.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/km/io.h"

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                   PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName);
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable);

namespace platform::km::io {

struct DeviceInterface {
  GUID classGuid;
  std::u16string symbolicLink;     // "\??\USB#...#{class}\ref" (no "\ref" without a reference string)
  std::u16string referenceString;  // empty when none
  std::u16string instanceId;
  PDEVICE_OBJECT pdo;
  bool enabled;
};

// Registered interfaces, optionally of one class and only the enabled ones.
std::vector<DeviceInterface> DeviceInterfaces(const GUID* classGuid = nullptr, bool enabledOnly = true);

// "\\?\usb#...#{class}\rest" or "\??\..." (any case) -> the top device of the stack (referenced: the caller
// drops it with ObDereferenceObject) and the file name "\rest" (empty when nothing follows).
// STATUS_OBJECT_NAME_NOT_FOUND when no enabled interface has that link.
NTSTATUS ResolveInterfacePath(std::u16string_view path, PDEVICE_OBJECT* device, std::u16string* fileName);

// Called by the PnP manager when a device is removed: disables and forgets the PDO's interfaces.
void RemoveDeviceInterfaces(PDEVICE_OBJECT pdo);
// Instance id the PnP manager gave a PDO (links are built from it); empty when unknown.
void SetInstanceId(PDEVICE_OBJECT pdo, std::u16string_view instanceId);
std::u16string InstanceIdOf(PDEVICE_OBJECT pdo);

// Told (outside the table's lock) whenever an interface is enabled or disabled, a removed device's enabled
// interfaces included: user mode's device-change notifications rest on it. An empty function removes it.
using InterfaceStateListener = std::function<void(const DeviceInterface& changed, bool enabled)>;
void SetInterfaceStateListener(InterfaceStateListener listener);

// GUID text "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" in lower case, as interface links carry it.
std::u16string GuidToString(const GUID& guid);

}  // namespace platform::km::io
