// Device properties in the unified property model: typed values a driver sets on its physical device
// object under a property key. A persistent property is kept under the device's instance in the registry
// and survives a restart of the device and of the machine; any other lives while the machine runs.
#pragma once

#include <vector>

#include "platform/km/io.h"

using DEVPROPGUID = GUID;
using DEVPROPID = ULONG;
using DEVPROPTYPE = ULONG;
using LCID = ULONG;

struct DEVPROPKEY {
  DEVPROPGUID fmtid;
  DEVPROPID pid;
};
using PDEVPROPKEY = DEVPROPKEY*;
static_assert(sizeof(DEVPROPKEY) == 20);

inline constexpr DEVPROPTYPE DEVPROP_TYPE_EMPTY = 0x00000000;  // deletes the property
inline constexpr DEVPROPTYPE DEVPROP_TYPE_BYTE = 0x00000003;
inline constexpr DEVPROPTYPE DEVPROP_TYPE_UINT16 = 0x00000005;
inline constexpr DEVPROPTYPE DEVPROP_TYPE_UINT32 = 0x00000007;
inline constexpr DEVPROPTYPE DEVPROP_TYPE_UINT64 = 0x00000009;
inline constexpr DEVPROPTYPE DEVPROP_TYPE_STRING = 0x00000012;
inline constexpr DEVPROPTYPE DEVPROP_TYPE_BINARY = 0x00001003;

inline constexpr ULONG PLUGPLAY_PROPERTY_PERSISTENT = 0x00000001;

// `Pdo` must be the physical device object of a known device; PASSIVE_LEVEL.
NTSTATUS IoSetDevicePropertyData(PDEVICE_OBJECT Pdo, const DEVPROPKEY* PropertyKey, LCID Lcid, ULONG Flags,
                                 DEVPROPTYPE Type, ULONG Size, PVOID Data);
// STATUS_OBJECT_NAME_NOT_FOUND when unset; STATUS_BUFFER_TOO_SMALL (with RequiredSize) when Size is short.
NTSTATUS IoGetDevicePropertyData(PDEVICE_OBJECT Pdo, const DEVPROPKEY* PropertyKey, LCID Lcid, ULONG Flags,
                                 ULONG Size, PVOID Data, PULONG RequiredSize, DEVPROPTYPE* Type);

namespace platform::km::io {

// Registry key of a persistent property: "...\Enum\<instance>\Properties\{fmtid}\<pid, 4 hex digits>",
// holding "Type" (REG_DWORD) and "Data" (REG_BINARY).
std::u16string DevicePropertyKeyPath(std::u16string_view instanceId, const DEVPROPKEY& key);

// For tests: the next `times` IoSetDevicePropertyData calls fail with `status`.
void FailDevicePropertyWrites(NTSTATUS status, ULONG times = 1);
// Forgets every non-persistent property (a machine restart).
void ClearVolatileDeviceProperties();

}  // namespace platform::km::io
