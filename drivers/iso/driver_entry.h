// The driver's outer layer: entry and unload, the port class add-device and start-device callbacks, the
// wave subdevice's installation. The IRP hooks are in irp_hooks.h.
#pragma once

#include "drivers/iso/driver.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

void DriverUnload(PDRIVER_OBJECT driverObject);
NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject);
NTSTATUS StartDevice(PDEVICE_OBJECT deviceObject, PIRP irp, PRESOURCELIST resourceList);

// A miniport's create routine: (out miniport IUnknown, class id, outer IUnknown, pool type).
using PFNCREATEMINIPORT = NTSTATUS (*)(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outerUnknown,
                                       POOL_TYPE poolType);

// Installs the wave subdevice under the reference string of the adapter's current rate (the bare one for
// rate 0); a rate without one installs nothing (STATUS_UNSUCCESSFUL).
NTSTATUS InstallSubdevices(PDEVICE_OBJECT deviceObject, PUNKNOWN adapterUnknown);

// Creates the port and its miniport (through `createMiniport`, or PcNewMiniport when it is null), binds
// them to the adapter and registers the subdevice under `name`. When asked, hands back IUnknown
// references of the port and the miniport, which the caller releases.
NTSTATUS InstallSubdevice(PDEVICE_OBJECT deviceObject, PIRP irp, PCWSTR name, REFGUID portClassId,
                          PFNCREATEMINIPORT createMiniport, PUNKNOWN adapterUnknown, PRESOURCELIST resourceList,
                          PUNKNOWN* outPortUnknown = nullptr, PUNKNOWN* outMiniportUnknown = nullptr);
