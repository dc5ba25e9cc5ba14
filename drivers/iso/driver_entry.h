// The driver's outer layer: entry and unload, the port class add-device and start-device callbacks, the
// wave subdevice's installation. The IRP hooks are in irp_hooks.h.
#pragma once

#include "drivers/common/install_subdevice.h"
#include "drivers/iso/driver.h"

namespace drivers::iso {

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

void DriverUnload(PDRIVER_OBJECT driverObject);
NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject);
NTSTATUS StartDevice(PDEVICE_OBJECT deviceObject, PIRP irp, PRESOURCELIST resourceList);

// The wave miniport's create routine InstallSubdevices uses: this driver's own. White-box tests that bind
// the machine's stand-in miniport set it to null, and port class's provided class makes the miniport.
extern PFNCREATEMINIPORT gCreateWaveMiniport;

// Installs the wave subdevice under the reference string of the adapter's current rate (the bare one for
// rate 0); a rate without one installs nothing (STATUS_UNSUCCESSFUL).
NTSTATUS InstallSubdevices(PDEVICE_OBJECT deviceObject, PUNKNOWN adapterUnknown);

}  // namespace drivers::iso
