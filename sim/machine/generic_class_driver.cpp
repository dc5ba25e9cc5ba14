/*
 * A minimal WDM function driver: AddDevice creates a device object with a one-pointer extension
 * and attaches it above the PDO, and the PnP and power handlers forward each request to the next
 * lower device. On IRP_MN_REMOVE_DEVICE it sets success, forwards the request, then detaches and
 * deletes its own device object.
 */
#include "sim/machine/generic_class_driver.h"

namespace sim::machine {

namespace {

struct Extension {
  PDEVICE_OBJECT lower;
};

NTSTATUS PassDown(PDEVICE_OBJECT fdo, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(static_cast<Extension*>(fdo->DeviceExtension)->lower, irp);
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT fdo, PIRP irp) {
  if (IoGetCurrentIrpStackLocation(irp)->MinorFunction != IRP_MN_REMOVE_DEVICE) return PassDown(fdo, irp);
  PDEVICE_OBJECT lower = static_cast<Extension*>(fdo->DeviceExtension)->lower;
  irp->IoStatus.Status = STATUS_SUCCESS;
  const NTSTATUS status = PassDown(fdo, irp);
  // Detaching and deleting come only after forwarding, so the lower driver sees the remove while
  // this object is still attached above it.
  IoDetachDevice(lower);
  IoDeleteDevice(fdo);
  return status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT fdo;
  NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
  if (!NT_SUCCESS(status)) return status;
  static_cast<Extension*>(fdo->DeviceExtension)->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
  // Clearing DO_DEVICE_INITIALIZING lets the I/O manager send requests to the new device object.
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

void DriverUnload(PDRIVER_OBJECT) {}

}  // namespace

NTSTATUS GenericClassDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->DriverExtension->AddDevice = AddDevice;
  driver->DriverUnload = DriverUnload;
  driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  driver->MajorFunction[IRP_MJ_POWER] = PassDown;
  return STATUS_SUCCESS;
}

}  // namespace sim::machine
