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

// ---- Installation side: driver nodes of a device being installed, their ranks and the best one.

using DI_FUNCTION = UINT;
inline constexpr DI_FUNCTION DIF_INSTALLDEVICE = 0x02;
inline constexpr DI_FUNCTION DIF_INSTALLDEVICEFILES = 0x15;
inline constexpr DI_FUNCTION DIF_SELECTBESTCOMPATDRV = 0x17;
inline constexpr DI_FUNCTION DIF_ALLOW_INSTALL = 0x18;
inline constexpr DI_FUNCTION DIF_NEWDEVICEWIZARD_FINISHINSTALL = 0x1E;
inline constexpr DI_FUNCTION DIF_INSTALLINTERFACES = 0x20;
inline constexpr DI_FUNCTION DIF_REGISTER_COINSTALLERS = 0x22;

inline constexpr DWORD SPDIT_NODRIVER = 0;
inline constexpr DWORD SPDIT_CLASSDRIVER = 1;
inline constexpr DWORD SPDIT_COMPATDRIVER = 2;

inline constexpr DWORD DIOD_INHERIT_CLASSDRVS = 0x00000002;

inline constexpr DWORD LINE_LEN = 256;

// SetupAPI's own errors of the installation side.
inline constexpr DWORD ERROR_NO_DRIVER_SELECTED = 0xE0000203;
inline constexpr DWORD ERROR_NO_COMPAT_DRIVERS = 0xE0000228;
inline constexpr DWORD ERROR_NO_ASSOCIATED_CLASS = 0xE0000201;

// A co-installer's context: post-processing is not offered here (no co-installer of the package asks).
struct COINSTALLER_CONTEXT_DATA {
  BOOL PostProcessing;
  DWORD InstallResult;
  PVOID PrivateData;
};
using PCOINSTALLER_CONTEXT_DATA = COINSTALLER_CONTEXT_DATA*;
inline constexpr DWORD ERROR_DI_POSTPROCESSING_REQUIRED = 0xE0000226;
using CoInstallerProc = DWORD (*)(DI_FUNCTION, HDEVINFO, PSP_DEVINFO_DATA, PCOINSTALLER_CONTEXT_DATA);

struct SP_DRVINFO_DATA_V2_W {
  DWORD cbSize;
  DWORD DriverType;
  ULONG_PTR Reserved;  // the node's place in the set's list
  WCHAR Description[LINE_LEN];
  WCHAR MfgName[LINE_LEN];
  WCHAR ProviderName[LINE_LEN];
  FILETIME DriverDate;
  ULONGLONG DriverVersion;
};
struct SP_DRVINFO_DATA_V2_A {
  DWORD cbSize;
  DWORD DriverType;
  ULONG_PTR Reserved;
  CHAR Description[LINE_LEN];
  CHAR MfgName[LINE_LEN];
  CHAR ProviderName[LINE_LEN];
  FILETIME DriverDate;
  ULONGLONG DriverVersion;
};
using SP_DRVINFO_DATA_W = SP_DRVINFO_DATA_V2_W;
using SP_DRVINFO_DATA_A = SP_DRVINFO_DATA_V2_A;
using PSP_DRVINFO_DATA_W = SP_DRVINFO_DATA_W*;
using PSP_DRVINFO_DATA_A = SP_DRVINFO_DATA_A*;

struct SP_DRVINSTALL_PARAMS {
  DWORD cbSize;
  DWORD Rank;  // lower is better
  DWORD Flags;
  DWORD_PTR PrivateData;
  DWORD Reserved;
};
using PSP_DRVINSTALL_PARAMS = SP_DRVINSTALL_PARAMS*;
static_assert(sizeof(SP_DRVINSTALL_PARAMS) == 32);

struct SP_DEVINSTALL_PARAMS_W {
  DWORD cbSize;
  DWORD Flags;
  DWORD FlagsEx;
  HWND hwndParent;
  PVOID InstallMsgHandler;
  PVOID InstallMsgHandlerContext;
  PVOID FileQueue;
  ULONG_PTR ClassInstallReserved;
  DWORD Reserved;
  WCHAR DriverPath[MAX_PATH];
};
struct SP_DEVINSTALL_PARAMS_A {
  DWORD cbSize;
  DWORD Flags;
  DWORD FlagsEx;
  HWND hwndParent;
  PVOID InstallMsgHandler;
  PVOID InstallMsgHandlerContext;
  PVOID FileQueue;
  ULONG_PTR ClassInstallReserved;
  DWORD Reserved;
  CHAR DriverPath[MAX_PATH];
};
using PSP_DEVINSTALL_PARAMS_W = SP_DEVINSTALL_PARAMS_W*;
using PSP_DEVINSTALL_PARAMS_A = SP_DEVINSTALL_PARAMS_A*;

// An empty set for devices of `classGuid` (null: any class), to which SetupDiOpenDeviceInfoW adds the
// devices being installed.
HDEVINFO SetupDiCreateDeviceInfoList(const GUID* classGuid, HWND parent);
// Adds the device `instanceId` from its PnP record (its hardware and compatible ids).
BOOL SetupDiOpenDeviceInfoW(HDEVINFO set, PCWSTR instanceId, HWND parent, DWORD openFlags,
                            PSP_DEVINFO_DATA deviceInfo);
// The candidate nodes from the machine's installation records: with an element and SPDIT_COMPATDRIVER,
// the records whose ids match the device's, ranked; without an element and SPDIT_CLASSDRIVER, every
// record of the set's class.
BOOL SetupDiBuildDriverInfoList(HDEVINFO set, PSP_DEVINFO_DATA deviceInfo, DWORD driverType);
// Node `memberIndex` of the list (ERROR_NO_MORE_ITEMS past the end); cbSize must be the record's own.
BOOL SetupDiEnumDriverInfoW(HDEVINFO set, PSP_DEVINFO_DATA deviceInfo, DWORD driverType, DWORD memberIndex,
                            PSP_DRVINFO_DATA_W driverInfo);
BOOL SetupDiEnumDriverInfoA(HDEVINFO set, PSP_DEVINFO_DATA deviceInfo, DWORD driverType, DWORD memberIndex,
                            PSP_DRVINFO_DATA_A driverInfo);
BOOL SetupDiGetDeviceInstallParamsW(HDEVINFO set, PSP_DEVINFO_DATA deviceInfo, PSP_DEVINSTALL_PARAMS_W params);
BOOL SetupDiGetDeviceInstallParamsA(HDEVINFO set, PSP_DEVINFO_DATA deviceInfo, PSP_DEVINSTALL_PARAMS_A params);
// A node's rank and flags; a rank set here is what the next enumeration and the best-driver choice see.
BOOL SetupDiGetDriverInstallParamsW(HDEVINFO set, PSP_DEVINFO_DATA deviceInfo, PSP_DRVINFO_DATA_W driverInfo,
                                    PSP_DRVINSTALL_PARAMS params);
BOOL SetupDiGetDriverInstallParamsA(HDEVINFO set, PSP_DEVINFO_DATA deviceInfo, PSP_DRVINFO_DATA_A driverInfo,
                                    PSP_DRVINSTALL_PARAMS params);
BOOL SetupDiSetDriverInstallParamsW(HDEVINFO set, PSP_DEVINFO_DATA deviceInfo, PSP_DRVINFO_DATA_W driverInfo,
                                    PSP_DRVINSTALL_PARAMS params);
BOOL SetupDiSetDriverInstallParamsA(HDEVINFO set, PSP_DEVINFO_DATA deviceInfo, PSP_DRVINFO_DATA_A driverInfo,
                                    PSP_DRVINSTALL_PARAMS params);
// Selects the compatible node of the lowest rank (the first of equals); ERROR_NO_COMPAT_DRIVERS without one.
BOOL SetupDiSelectBestCompatDrv(HDEVINFO set, PSP_DEVINFO_DATA deviceInfo);
// The selected node; ERROR_NO_DRIVER_SELECTED before a selection.
BOOL SetupDiGetSelectedDriverW(HDEVINFO set, PSP_DEVINFO_DATA deviceInfo, PSP_DRVINFO_DATA_W driverInfo);
