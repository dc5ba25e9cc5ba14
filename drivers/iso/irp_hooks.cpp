#include "drivers/iso/irp_hooks.h"

#include "drivers/common/driver_trace.h"
#include "drivers/iso/adapter_interfaces.h"
#include "drivers/iso/asio_client_context.h"

void InitAsioClientContexts(PDEVICE_OBJECT deviceObject) {
  DeviceExtension* extension = GetDeviceExtension(deviceObject);
  InitializeListHead(&extension->asioContexts);
  KeInitializeSpinLock(&extension->asioContextsLock);
}

void RegisterAsioClientContext(PDEVICE_OBJECT deviceObject, AsioClientContext* context) {
  DeviceExtension* extension = GetDeviceExtension(deviceObject);
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&extension->asioContextsLock, &lock);
  InsertTailList(&extension->asioContexts, &context->deviceLink);
  KeReleaseInStackQueuedSpinLock(&lock);
}

void UnregisterAsioClientContext(PDEVICE_OBJECT deviceObject, AsioClientContext* context) {
  DeviceExtension* extension = GetDeviceExtension(deviceObject);
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&extension->asioContextsLock, &lock);
  RemoveEntryList(&context->deviceLink);
  InitializeListHead(&context->deviceLink);
  KeReleaseInStackQueuedSpinLock(&lock);
}

bool IsAsioClientContext(PDEVICE_OBJECT deviceObject, PVOID fsContext2) {
  if (fsContext2 == nullptr) return false;
  DeviceExtension* extension = GetDeviceExtension(deviceObject);
  // Before the first start the list is not made yet, and nothing of ours exists.
  if (extension->asioContexts.Flink == nullptr) return false;
  bool found = false;
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&extension->asioContextsLock, &lock);
  for (PLIST_ENTRY entry = extension->asioContexts.Flink; entry != &extension->asioContexts && !found;
       entry = entry->Flink) {
    const AsioClientContext* context = CONTAINING_RECORD(entry, AsioClientContext, deviceLink);
    found = context == fsContext2 && context->tag == AsioContextTag;
  }
  KeReleaseInStackQueuedSpinLock(&lock);
  return found;
}

NTSTATUS DispatchAsioIrp(AsioIrpHandler handler, PDEVICE_OBJECT deviceObject, PIRP irp) {
  PFILE_OBJECT fileObject = IoGetCurrentIrpStackLocation(irp)->FileObject;
  if (fileObject == nullptr || !IsAsioClientContext(deviceObject, fileObject->FsContext2))
    return PcDispatchIrp(deviceObject, irp);
  auto* context = static_cast<AsioClientContext*>(fileObject->FsContext2);
  irp->IoStatus.Information = 0;
  const NTSTATUS status =
      handler != nullptr ? handler(context->adapter, context, deviceObject, irp) : STATUS_UNSUCCESSFUL;
  if (status == STATUS_PENDING) return status;
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// The private channel's handlers are not part of this driver yet: a private handle has none, and every
// other request goes to port class.
NTSTATUS DispatchCreate(PDEVICE_OBJECT deviceObject, PIRP irp) { return PcDispatchIrp(deviceObject, irp); }
NTSTATUS DispatchClose(PDEVICE_OBJECT deviceObject, PIRP irp) { return PcDispatchIrp(deviceObject, irp); }
NTSTATUS DispatchCleanup(PDEVICE_OBJECT deviceObject, PIRP irp) { return DispatchAsioIrp(nullptr, deviceObject, irp); }
NTSTATUS DispatchRead(PDEVICE_OBJECT deviceObject, PIRP irp) { return DispatchAsioIrp(nullptr, deviceObject, irp); }
NTSTATUS DispatchWrite(PDEVICE_OBJECT deviceObject, PIRP irp) { return DispatchAsioIrp(nullptr, deviceObject, irp); }
NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT deviceObject, PIRP irp) {
  return DispatchAsioIrp(nullptr, deviceObject, irp);
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT deviceObject, PIRP irp) {
  DeviceExtension* extension = GetDeviceExtension(deviceObject);
  const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  switch (minor) {
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      // A query-remove may be vetoed and cancelled: it only keeps new private handles out meanwhile, and
      // the device streams on.
      KeWaitForSingleObject(&extension->openRemoveMutex, Executive, KernelMode, FALSE, nullptr);
      extension->removeQueried = minor == IRP_MN_QUERY_REMOVE_DEVICE ? 1 : 0;
      KeReleaseMutex(&extension->openRemoveMutex, FALSE);
      break;
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_REMOVE_DEVICE:
      KeWaitForSingleObject(&extension->openRemoveMutex, Executive, KernelMode, FALSE, nullptr);
      extension->removed = 1;
      KeReleaseMutex(&extension->openRemoveMutex, FALSE);
      // Every thread of the device ends before port class sees the request.
      if (extension->adapter != nullptr) extension->adapter->HandleRemoval();
      break;
    default:
      break;
  }
  return PcDispatchIrp(deviceObject, irp);
}
