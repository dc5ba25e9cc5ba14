// The device's hardware registry key ("Device Parameters") as both drivers' adapters read and write it,
// and the machine-wide transfer-mode setting both read at start.
#pragma once

#include "platform/km/wdm.h"

// The first four bytes of a value, whatever its type. Fails (the value counts as absent) unless the value
// exists and carries at least four bytes inside the answer.
NTSTATUS ReadDeviceRegistryDword(PDEVICE_OBJECT physicalDeviceObject, PCWSTR valueName, PULONG value);
NTSTATUS WriteDeviceRegistryDword(PDEVICE_OBJECT physicalDeviceObject, PCWSTR valueName, ULONG value);
NTSTATUS DeleteDeviceRegistryValue(PDEVICE_OBJECT physicalDeviceObject, PCWSTR valueName);

// "xfermode" under the transfer-mode key; a missing key or value, or one that is not a REG_DWORD, reads 0.
ULONG ReadTransferModeSetting();
