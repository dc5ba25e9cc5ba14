#include "drivers/bulk/irp_hooks.h"

#include "drivers/bulk/adapter_interfaces.h"
#include "drivers/bulk/trace.h"

// The private "\asio" channel is not part of this driver yet: until it is, no request belongs to it and
// these hooks hand everything to port class.
NTSTATUS DispatchCreate(PDEVICE_OBJECT deviceObject, PIRP irp) { return PcDispatchIrp(deviceObject, irp); }
NTSTATUS DispatchClose(PDEVICE_OBJECT deviceObject, PIRP irp) { return PcDispatchIrp(deviceObject, irp); }
NTSTATUS DispatchCleanup(PDEVICE_OBJECT deviceObject, PIRP irp) { return PcDispatchIrp(deviceObject, irp); }
NTSTATUS DispatchRead(PDEVICE_OBJECT deviceObject, PIRP irp) { return PcDispatchIrp(deviceObject, irp); }
NTSTATUS DispatchWrite(PDEVICE_OBJECT deviceObject, PIRP irp) { return PcDispatchIrp(deviceObject, irp); }
NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT deviceObject, PIRP irp) {
  return PcDispatchIrp(deviceObject, irp);
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT deviceObject, PIRP irp) {
  if (IoGetCurrentIrpStackLocation(irp)->MinorFunction == IRP_MN_SURPRISE_REMOVAL) {
    // Null until a start succeeded: nothing to tell then.
    PUNKNOWN adapterUnknown = GetDeviceExtension(deviceObject)->adapterUnknown;
    if (adapterUnknown != nullptr) {
      PUSBAUDIODEVICE device = nullptr;
      const NTSTATUS status =
          adapterUnknown->QueryInterface(IID_IUSBAudioDevice, reinterpret_cast<void**>(&device));
      if (NT_SUCCESS(status) && device != nullptr) {
        device->SurpriseRemoval();
        device->Release();
      } else {
        BlkTrace(TRACE_LEVEL_ERROR, "DispatchPnp: surprise removal, adapter query failed 0x%08x", status);
      }
    }
  }
  return PcDispatchIrp(deviceObject, irp);
}
