// The device key and the transfer-mode setting, as both drivers' adapters reach them.
#include "drivers/common/device_registry.h"

#include "drivers/common/driver_pool.h"
#include "drivers/common/driver_trace.h"
#include "include/settings_keys.h"

namespace {

// The transfer-mode key as the kernel names HKEY_LOCAL_MACHINE\<kTransferModeKey>.
constexpr WCHAR kMachineRoot[] = u"\\Registry\\Machine\\";
constexpr SIZE_T kPathChars = RTL_NUMBER_OF(kMachineRoot) - 1 + RTL_NUMBER_OF(kTransferModeKey);

// The record's fixed part, the name and four bytes of data, and room for the data's alignment.
constexpr ULONG kFullInformationSlack = 28;

ULONG NameBytes(PCWSTR name) {
  ULONG bytes = 0;
  while (name[bytes / sizeof(WCHAR)] != 0) bytes += sizeof(WCHAR);
  return bytes;
}

// Runs `operation(key, name)` on the value `valueName` of the device key, which is open only for it.
template <typename Operation>
NTSTATUS OnDeviceValue(PDEVICE_OBJECT physicalDeviceObject, PCWSTR valueName, Operation operation) {
  if (valueName == nullptr) return STATUS_INVALID_PARAMETER;
  HANDLE key = nullptr;
  NTSTATUS status =
      IoOpenDeviceRegistryKey(physicalDeviceObject, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key);
  if (!NT_SUCCESS(status)) return status;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, valueName);
  status = operation(key, &name);
  ZwClose(key);
  return status;
}

}  // namespace

NTSTATUS ReadDeviceRegistryDword(PDEVICE_OBJECT physicalDeviceObject, PCWSTR valueName, PULONG value) {
  if (value == nullptr) return STATUS_INVALID_PARAMETER;
  return OnDeviceValue(physicalDeviceObject, valueName, [&](HANDLE key, PUNICODE_STRING name) -> NTSTATUS {
    const ULONG length = NameBytes(valueName) + kFullInformationSlack;
    auto* info =
        static_cast<PKEY_VALUE_FULL_INFORMATION>(ExAllocatePoolWithTag(PagedPool, length, kPoolTagDriver));
    if (info == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    ULONG returned = 0;
    NTSTATUS status = ZwQueryValueKey(key, name, KeyValueFullInformation, info, length, &returned);
    // Only a complete answer counts, and only when its four bytes lie inside what was returned: a short or
    // truncated value is absent, so its default applies instead of whatever the buffer held.
    if (NT_SUCCESS(status)) {
      const ULONG end = returned < length ? returned : length;
      if (info->DataLength < sizeof(ULONG) || info->DataOffset > end ||
          end - info->DataOffset < sizeof(ULONG))
        status = STATUS_OBJECT_NAME_NOT_FOUND;
      else
        RtlCopyMemory(value, reinterpret_cast<const UCHAR*>(info) + info->DataOffset, sizeof(ULONG));
    }
    ExFreePoolWithTag(info, kPoolTagDriver);
    return status;
  });
}

NTSTATUS WriteDeviceRegistryDword(PDEVICE_OBJECT physicalDeviceObject, PCWSTR valueName, ULONG value) {
  return OnDeviceValue(physicalDeviceObject, valueName, [&](HANDLE key, PUNICODE_STRING name) -> NTSTATUS {
    return ZwSetValueKey(key, name, 0, REG_DWORD, &value, sizeof(value));
  });
}

NTSTATUS DeleteDeviceRegistryValue(PDEVICE_OBJECT physicalDeviceObject, PCWSTR valueName) {
  return OnDeviceValue(physicalDeviceObject, valueName,
                       [](HANDLE key, PUNICODE_STRING name) { return ZwDeleteValueKey(key, name); });
}

ULONG ReadTransferModeSetting() {
  WCHAR path[kPathChars];
  SIZE_T at = 0;
  for (SIZE_T i = 0; kMachineRoot[i] != 0; ++i) path[at++] = kMachineRoot[i];
  for (SIZE_T i = 0; kTransferModeKey[i] != 0; ++i) path[at++] = kTransferModeKey[i];
  path[at] = 0;

  UNICODE_STRING keyName;
  RtlInitUnicodeString(&keyName, path);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                             nullptr);
  HANDLE key = nullptr;
  if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) {
    DriverTrace(TRACE_LEVEL_INFORMATION, "ReadTransferModeSetting: no transfer-mode key; mode 0");
    return 0;
  }
  UNICODE_STRING valueName;
  RtlInitUnicodeString(&valueName, kTransferModeValue);
  UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)] = {};
  auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
  ULONG returned = 0;
  const NTSTATUS status =
      ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, info, sizeof(buffer), &returned);
  ZwClose(key);
  ULONG mode = 0;
  if (NT_SUCCESS(status) && info->Type == REG_DWORD && info->DataLength == sizeof(ULONG))
    RtlCopyMemory(&mode, info->Data, sizeof(ULONG));
  else
    DriverTrace(TRACE_LEVEL_INFORMATION, "ReadTransferModeSetting: no REG_DWORD \"xfermode\" (0x%08x); mode 0",
             status);
  return mode;
}
