/*
 * Hooks the private channel into port class's dispatch: DispatchCreate makes a tagged context,
 * stores it in FsContext2 and links it into the device's list, and DispatchClose unlinks and frees
 * it. Every later request only uses its FsContext2 after IsAsioClientContext finds that exact
 * pointer in the list, because port class's own file objects carry their own contexts there. The
 * list and its spin lock must be set up by InitAsioClientContexts before any open registers.
 * openRemoveMutex orders opens against the PnP removal flags, so no open can pass its check while
 * a removal is being recorded.
 */
#include "drivers/iso/irp_hooks.h"

#include "drivers/common/channel_file.h"
#include "drivers/common/driver_trace.h"
#include "drivers/iso/adapter.h"
#include "drivers/iso/asio_client_context.h"
#include "drivers/iso/private_channel.h"
#include "include/device_io_control.h"

namespace drivers::iso {

void InitAsioClientContexts(PDEVICE_OBJECT deviceObject) {
  DeviceExtension* extension = GetDeviceExtension(deviceObject);
  // IsAsioClientContext reads a still-null Flink as meaning this has not run yet.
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
  // Leaves the entry linked to itself, so a later RemoveEntryList on it changes no other entry.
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
    // A match needs both the pointer being in this device's list and the live tag; a freed context
    // has its tag cleared.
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
  // Cleared before the handler runs, so a handler that sets nothing completes with no data.
  irp->IoStatus.Information = 0;
  const NTSTATUS status =
      handler != nullptr ? handler(context->adapter, context, deviceObject, irp) : STATUS_UNSUCCESSFUL;
  // A pending IRP now belongs to the handler, which must complete it itself.
  if (status == STATUS_PENDING) return status;
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

namespace {

// Opens a handle on the started device: the context in FsContext2 in state 1, holding one adapter
// reference. The open-remove mutex is held, so removal cannot be marked meanwhile.
NTSTATUS OpenChannel(PDEVICE_OBJECT deviceObject, PFILE_OBJECT file) {
  DeviceExtension* extension = GetDeviceExtension(deviceObject);
  // Read under openRemoveMutex held by DispatchCreate, the same mutex DispatchPnp takes to set
  // these flags.
  if (extension->removed != 0 || extension->removeQueried != 0) return STATUS_DELETE_PENDING;
  // Port class may pass an open on before start-device has stored the adapter.
  IUSBAudioAdapter* adapter = extension->adapter;
  if (adapter == nullptr) return STATUS_DEVICE_NOT_READY;
  // A file object already carrying a context is refused rather than overwritten.
  if (file->FsContext2 != nullptr) return STATUS_UNSUCCESSFUL;
  auto* context = static_cast<AsioClientContext*>(ExAllocatePoolWithTag(gPoolType, sizeof(AsioClientContext), kPoolTagDriver));
  if (context == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(context, sizeof(*context));
  InitializeListHead(&context->deviceLink);
  context->tag = AsioContextTag;
  context->adapter = adapter;
  auto* usbAdapter = static_cast<CUSBAudioAdapter*>(adapter);
  // TryAcquire fails once the guard has been closed for removal; the state is set only while the
  // guard is held, which is released at once.
  if (!usbAdapter->useGuard.TryAcquire()) {
    ExFreePoolWithTag(context, kPoolTagDriver);
    return STATUS_DELETE_PENDING;
  }
  context->state = 1;
  usbAdapter->useGuard.Release();
  // The reference is taken before the context is published and registered, so every registered
  // context holds one.
  adapter->AddRef();
  file->FsContext2 = context;
  // Registration comes last, so a lookup can only find a fully filled context.
  RegisterAsioClientContext(deviceObject, context);
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS DispatchCreate(PDEVICE_OBJECT deviceObject, PIRP irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  if (!NamesPrivateChannel(file)) return PcDispatchIrp(deviceObject, irp);
  DeviceExtension* extension = GetDeviceExtension(deviceObject);
  KeWaitForSingleObject(&extension->openRemoveMutex, Executive, KernelMode, FALSE, nullptr);
  const NTSTATUS status = OpenChannel(deviceObject, file);
  KeReleaseMutex(&extension->openRemoveMutex, FALSE);
  return CompleteWithoutData(irp, status);
}

NTSTATUS DispatchClose(PDEVICE_OBJECT deviceObject, PIRP irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  if (file == nullptr || !IsAsioClientContext(deviceObject, file->FsContext2)) return PcDispatchIrp(deviceObject, irp);
  auto* context = static_cast<AsioClientContext*>(file->FsContext2);
  auto* adapter = static_cast<CUSBAudioAdapter*>(context->adapter);
  // A closed guard (removal) leaves the state; the close goes on.
  if (adapter->useGuard.TryAcquire()) {
    context->state = 0;
    adapter->useGuard.Release();
  }
  // Unlinked under the list lock before the free, so no later lookup can reach the freed memory.
  UnregisterAsioClientContext(deviceObject, context);
  file->FsContext2 = nullptr;
  context->tag = 0;
  context->adapter = nullptr;
  context->state = 0;
  ExFreePoolWithTag(context, kPoolTagDriver);
  // Last: this may be the adapter's last reference.
  static_cast<IUSBAudioAdapter*>(adapter)->Release();
  return CompleteWithoutData(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchCleanup(PDEVICE_OBJECT deviceObject, PIRP irp) { return DispatchAsioIrp(AsioCleanup, deviceObject, irp); }
NTSTATUS DispatchRead(PDEVICE_OBJECT deviceObject, PIRP irp) { return DispatchAsioIrp(AsioRead, deviceObject, irp); }
NTSTATUS DispatchWrite(PDEVICE_OBJECT deviceObject, PIRP irp) { return DispatchAsioIrp(AsioWrite, deviceObject, irp); }
NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT deviceObject, PIRP irp) {
  return DispatchAsioIrp(AsioControl, deviceObject, irp);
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
      // A cancel clears the flag and lets new private handles open again.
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
  // Every PnP request still reaches port class after this bookkeeping.
  return PcDispatchIrp(deviceObject, irp);
}

}  // namespace drivers::iso
