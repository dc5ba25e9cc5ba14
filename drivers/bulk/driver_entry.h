// The driver's outer layer: entry and unload, the port class add-device and start-device callbacks,
// subdevice installation. The IRP hooks are in irp_hooks.h.
#pragma once

#include "drivers/bulk/driver.h"
#include "drivers/common/install_subdevice.h"

namespace drivers::bulk {

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

void DriverUnload(PDRIVER_OBJECT driverObject);
NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject);
NTSTATUS StartDevice(PDEVICE_OBJECT deviceObject, PIRP irp, PRESOURCELIST resourceList);

// Installs the device's one subdevice: the wave subdevice under the reference string of the adapter's
// subdevice rate (none for a rate without one: STATUS_UNSUCCESSFUL), or "Midi" for a MIDI-only function.
NTSTATUS InstallSubdevices(PDEVICE_OBJECT deviceObject, PIRP irp, PUNKNOWN adapterUnknown,
                           PRESOURCELIST resourceList);

}  // namespace drivers::bulk
