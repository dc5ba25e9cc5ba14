// A driver library for the PnP tests: loaded by its path, it creates a function device on each PDO,
// holds a pool block per device and frees everything on removal.
#include "platform/km/wdm.h"

namespace {
constexpr ULONG kTag = platform::km::pool::MakeTag("PnTd");

struct Extension {
  PDEVICE_OBJECT lower;
  void* block;
};

NTSTATUS DispatchPnp(PDEVICE_OBJECT fdo, PIRP irp) {
  auto* ext = static_cast<Extension*>(fdo->DeviceExtension);
  UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  if (minor != IRP_MN_START_DEVICE && minor != IRP_MN_QUERY_INTERFACE) irp->IoStatus.Status = STATUS_SUCCESS;
  IoSkipCurrentIrpStackLocation(irp);
  NTSTATUS status = IoCallDriver(ext->lower, irp);
  if (minor == IRP_MN_REMOVE_DEVICE) {
    ExFreePoolWithTag(ext->block, kTag);
    IoDetachDevice(ext->lower);
    IoDeleteDevice(fdo);
  }
  return status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT fdo;
  NTSTATUS s = IoCreateDevice(driver, sizeof(Extension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
  if (!NT_SUCCESS(s)) return s;
  auto* ext = static_cast<Extension*>(fdo->DeviceExtension);
  ext->block = ExAllocatePoolWithTag(NonPagedPoolNx, 32, kTag);
  ext->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

void Unload(PDRIVER_OBJECT) {}
}  // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver,
                                                                       PUNICODE_STRING) {
  driver->DriverExtension->AddDevice = AddDevice;
  driver->DriverUnload = Unload;
  driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  return STATUS_SUCCESS;
}
