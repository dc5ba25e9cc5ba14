// The device-installation interface's enumeration side: device information sets built from the machine's
// PnP records and registered device interfaces, their interface details (device paths that CreateFileW
// opens), registry properties and instance ids.
#pragma once

#include "platform/km/nt_types.h"
#include "platform/win32/win_types.h"

using HDEVINFO = void*;
using PCWSTR = const WCHAR*;
using PWSTR = WCHAR*;
using PBYTE = BYTE*;

inline constexpr DWORD DIGCF_DEFAULT = 0x00000001;
inline constexpr DWORD DIGCF_PRESENT = 0x00000002;
inline constexpr DWORD DIGCF_ALLCLASSES = 0x00000004;
inline constexpr DWORD DIGCF_PROFILE = 0x00000008;
inline constexpr DWORD DIGCF_DEVICEINTERFACE = 0x00000010;

inline constexpr DWORD SPINT_ACTIVE = 0x00000001;
inline constexpr DWORD SPINT_DEFAULT = 0x00000002;
inline constexpr DWORD SPINT_REMOVED = 0x00000004;

// Device registry properties.
inline constexpr DWORD SPDRP_DEVICEDESC = 0x00000000;
inline constexpr DWORD SPDRP_HARDWAREID = 0x00000001;
inline constexpr DWORD SPDRP_SERVICE = 0x00000004;
inline constexpr DWORD SPDRP_DRIVER = 0x00000009;
inline constexpr DWORD SPDRP_MFG = 0x0000000B;
inline constexpr DWORD SPDRP_FRIENDLYNAME = 0x0000000C;

// SetupAPI's own errors (customer bit and facility 0x0F set, as Windows reports them).
inline constexpr DWORD ERROR_NO_SUCH_DEVINST = 0xE000020B;
inline constexpr DWORD ERROR_INVALID_REG_PROPERTY = 0xE0000209;

struct SP_DEVINFO_DATA {
  DWORD cbSize;
  GUID ClassGuid;
  DWORD DevInst;
  ULONG_PTR Reserved;
};
using PSP_DEVINFO_DATA = SP_DEVINFO_DATA*;

struct SP_DEVICE_INTERFACE_DATA {
  DWORD cbSize;
  GUID InterfaceClassGuid;
  DWORD Flags;
  ULONG_PTR Reserved;
};
using PSP_DEVICE_INTERFACE_DATA = SP_DEVICE_INTERFACE_DATA*;

// Variable length: the path continues past DevicePath[0]. cbSize holds the fixed part's size (8 with a
// 64-bit layout), not the buffer's.
struct SP_DEVICE_INTERFACE_DETAIL_DATA_W {
  DWORD cbSize;
  WCHAR DevicePath[1];
};
using PSP_DEVICE_INTERFACE_DETAIL_DATA_W = SP_DEVICE_INTERFACE_DETAIL_DATA_W*;

// A set of the devices present (DIGCF_PRESENT) or ever known, of `classGuid`'s device interfaces
// (DIGCF_DEVICEINTERFACE, the only kind of set built here; `enumerator` and `parent` are not used).
// INVALID_HANDLE_VALUE with the last error on failure.
HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, PCWSTR enumerator, HWND parent, DWORD flags);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);
// The set's device `memberIndex` (ERROR_NO_MORE_ITEMS past the end).
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD memberIndex, PSP_DEVINFO_DATA deviceInfo);
// The set's interface `memberIndex` of `classGuid` (of one device when `deviceInfo` is given).
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA deviceInfo, const GUID* classGuid,
                                 DWORD memberIndex, PSP_DEVICE_INTERFACE_DATA interfaceData);
// The interface's device path ("\\?\usb#...") into `detail` (cbSize must be 8; ERROR_INVALID_USER_BUFFER
// otherwise). A null detail with size 0 asks for the size: ERROR_INSUFFICIENT_BUFFER and *requiredSize.
BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA interfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD detailSize,
                                      PDWORD requiredSize, PSP_DEVINFO_DATA deviceInfo);
// A property from the device's PnP record; a buffer too small (or null) gives ERROR_INSUFFICIENT_BUFFER
// with *requiredSize in bytes, terminator included; a property the device lacks ERROR_INVALID_DATA.
BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, PSP_DEVINFO_DATA deviceInfo, DWORD property,
                                       PDWORD propertyRegDataType, PBYTE buffer, DWORD bufferSize,
                                       PDWORD requiredSize);
// The instance id with its terminator; *requiredSize in characters.
BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO set, PSP_DEVINFO_DATA deviceInfo, PWSTR deviceInstanceId,
                                 DWORD deviceInstanceIdSize, PDWORD requiredSize);
