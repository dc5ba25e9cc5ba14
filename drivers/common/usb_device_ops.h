// The parts of CUSBCL that both drivers' classes share line for line: descriptor reads at Init, the
// configuration and alternate-setting selections with their pipe bookkeeping, the synchronous URB path
// with class and vendor requests, pipe abort and reset, the reused IRPs and the I/O count. Each driver's
// CUSBCL keeps its own fields (of the same names) and forwards to these; `D` is that class, which makes
// this template its friend. The asynchronous transfers differ between the drivers and stay with each.
#pragma once

#include "drivers/common/copy_checked.h"
#include "drivers/common/descriptor_walk.h"
#include "drivers/common/driver_pool.h"
#include "drivers/common/driver_trace.h"
#include "drivers/common/twin_contract.h"
#include "platform/km/wdm.h"
#include "platform/usb/usb.h"

namespace usb_device_detail {

// URB function of a class or vendor request, by recipient (bmRequestType & 0x1F) and type.
enum ControlRequestType { kClassRequest, kVendorRequest };
// Rows are the recipient from bmRequestType bits 0-4 (device 0, interface 1, endpoint 2, other 3)
// and columns the ControlRequestType. BuildControlRequest rejects any recipient of 4 or more
// before indexing. For example bmRequestType 0xC1 has type 0x40 and recipient 1, so it selects
// URB_FUNCTION_VENDOR_INTERFACE with an IN data stage.
inline constexpr USHORT kControlRequestFunctions[4][2] = {
    /* device    */ {URB_FUNCTION_CLASS_DEVICE, URB_FUNCTION_VENDOR_DEVICE},
    /* interface */ {URB_FUNCTION_CLASS_INTERFACE, URB_FUNCTION_VENDOR_INTERFACE},
    /* endpoint  */ {URB_FUNCTION_CLASS_ENDPOINT, URB_FUNCTION_VENDOR_ENDPOINT},
    /* other     */ {URB_FUNCTION_CLASS_OTHER, URB_FUNCTION_VENDOR_OTHER},
};
// Bits 5 and 6 of bmRequestType give the request type: 0x20 is class and 0x40 vendor, while 0x00
// (standard) and 0x60 are refused by BuildControlRequest.
inline constexpr UCHAR kRequestTypeMask = 0x60;
inline constexpr UCHAR kRequestTypeClass = 0x20;
inline constexpr UCHAR kRequestTypeVendor = 0x40;
// Bits 0-4 carry the recipient and bit 7 the data-stage direction, set for device-to-host.
inline constexpr UCHAR kRecipientMask = 0x1F;
inline constexpr UCHAR kDirectionIn = 0x80;

// USBD_INTERFACE_INFORMATION: a 24-byte header and 24 bytes per pipe.
inline constexpr ULONG kInterfaceInfoHeaderSize = offsetof(USBD_INTERFACE_INFORMATION, Pipes);
// The bytes before the embedded USBD_INTERFACE_INFORMATION in a select-interface URB, plus that
// structure's own header. A URB for n endpoints needs this plus 24 bytes for each endpoint.
inline constexpr ULONG kSelectInterfaceHeaderSize =
    offsetof(_URB_SELECT_INTERFACE, Interface) + kInterfaceInfoHeaderSize;
// These pin the layout that the size arithmetic in StoreInterfaceInfo and SelectAlternate relies
// on. A build where the structures differ fails here instead of miscounting pipes.
static_assert(kInterfaceInfoHeaderSize == 24 && sizeof(USBD_PIPE_INFORMATION) == 24);
static_assert(kSelectInterfaceHeaderSize == 56);

// Returns zero-filled pool memory, so every URB field the callers leave unset is zero. Returns
// null when the pool is exhausted.
inline PURB AllocateUrb(ULONG size) {
  auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(gPoolType, size, kPoolTagDriver));
  if (urb != nullptr) RtlZeroMemory(urb, size);
  return urb;
}

// Only for URBs from AllocateUrb, which carry the driver tag; the select-configuration URB from
// USBD_CreateConfigurationRequestEx is released separately.
inline void FreeUrb(PURB urb) { ExFreePoolWithTag(urb, kPoolTagDriver); }

// Completion for the synchronous bus-interface query. The event is set only when the IRP went
// pending, since that is the only case in which QueryBusInterface waits. Returning
// STATUS_MORE_PROCESSING_REQUIRED stops completion, so the caller can still read IoStatus and free
// the IRP itself.
inline NTSTATUS QueryInterfaceCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  if (irp->PendingReturned) KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace usb_device_detail

// Every member is static and takes the driver's CUSBCL by reference, so the same code serves both
// drivers without any state of its own.
template <class D>
struct UsbDeviceOps {
  // The fields of each driver's CUSBCL this template works on.
  TWIN_FIELD(D, highSpeed, bool);
  TWIN_FIELD(D, deviceDescriptor, USB_DEVICE_DESCRIPTOR);
  TWIN_FIELD(D, configurationDescriptor, PUSB_CONFIGURATION_DESCRIPTOR);
  TWIN_FIELD(D, lowerDevice, PDEVICE_OBJECT);
  TWIN_FIELD(D, remoteWakeup, ULONG);
  TWIN_FIELD(D, configurationHandle, USBD_CONFIGURATION_HANDLE);
  TWIN_FIELD(D, interfaceCount, LONG);
  // interfaceInfos is an array of interfaceCount pointers, each a pool copy of one interface's
  // USBD_INTERFACE_INFORMATION or null. The array, the count and the copies are read and changed
  // only under interfaceLock, except in Destroy.
  TWIN_FIELD(D, interfaceInfos, PUSBD_INTERFACE_INFORMATION*);
  TWIN_FIELD(D, interfaceLock, KMUTEX);
  TWIN_FIELD(D, languages, PUSB_STRING_DESCRIPTOR);
  TWIN_FIELD(D, languagesLength, ULONG);
  TWIN_FIELD(D, busInterface, USB_BUS_INTERFACE_USBDI_V1);
  // ioCount counts requests sent down and not yet completed. It is changed and read only under
  // ioCountLock, which also orders the changes to idleEvent and stopEvent.
  TWIN_FIELD(D, ioCountLock, KSPIN_LOCK);
  TWIN_FIELD(D, ioCount, ULONG);
  TWIN_FIELD(D, idleEvent, KEVENT);
  TWIN_FIELD(D, stopEvent, KEVENT);
  TWIN_FIELD(D, transferContextPool, NPAGED_LOOKASIDE_LIST);
  // freeIrps holds idle IRPs linked through Tail.Overlay.ListEntry. It is guarded by a spin lock
  // so that code at DISPATCH_LEVEL can return IRPs to it.
  TWIN_FIELD(D, irpListLock, KSPIN_LOCK);
  TWIN_FIELD(D, freeIrps, LIST_ENTRY);

  // The constructor's part: events, locks, the transfer-context pool and the free-IRP list.
  static void Construct(D& d, SIZE_T contextSize) {
    // Both events start unsignalled. As notification events they stay signalled until cleared, so
    // any number of waiters see them.
    KeInitializeEvent(&d.idleEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&d.stopEvent, NotificationEvent, FALSE);
    // The lookaside list hands out fixed blocks of contextSize bytes from nonpaged pool for
    // transfer contexts.
    ExInitializeNPagedLookasideList(&d.transferContextPool, nullptr, nullptr, LookasideFlags(), contextSize,
                                    kPoolTagDriver, 0);
    KeInitializeSpinLock(&d.irpListLock);
    InitializeListHead(&d.freeIrps);
    // Initialized unowned; LockInterfaces takes it and UnlockInterfaces releases it.
    KeInitializeMutex(&d.interfaceLock, 0);
    KeInitializeSpinLock(&d.ioCountLock);
  }

  // The destructor's part: waits for transfers still in flight (they would complete into freed memory),
  // then frees the IRPs, the interface copies, the descriptors and the bus interface reference.
  static void Destroy(D& d) {
    // Nothing waits on the stop event otherwise, so it is rearmed here under the count's lock.
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
      // Waiting is only possible at PASSIVE_LEVEL, so above it the count is not checked. Each pass
      // reads the count and, when it is nonzero, clears stopEvent before dropping the lock.
      // DecrementIoCount sets the event under that same lock on reaching zero, so a completion
      // after the check still wakes the wait and the loop checks again.
      for (;;) {
        KLOCK_QUEUE_HANDLE handle;
        KeAcquireInStackQueuedSpinLock(&d.ioCountLock, &handle);
        const ULONG outstanding = d.ioCount;
        if (outstanding != 0) KeClearEvent(&d.stopEvent);
        KeReleaseInStackQueuedSpinLock(&handle);
        if (outstanding == 0) break;
        DriverTrace(TRACE_LEVEL_WARNING, "CUSBCL: waiting for %u requests before teardown", outstanding);
        KeWaitForSingleObject(&d.stopEvent, Executive, KernelMode, FALSE, nullptr);
      }
    }
    // Only idle IRPs are on this list; ones still in flight are not freed here.
    while (!IsListEmpty(&d.freeIrps)) {
      PLIST_ENTRY entry = RemoveHeadList(&d.freeIrps);
      IoFreeIrp(CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry));
    }
    FreeInterfaceInfosLocked(d);
    if (d.configurationDescriptor != nullptr) ExFreePoolWithTag(d.configurationDescriptor, kPoolTagDriver);
    if (d.languages != nullptr) ExFreePoolWithTag(d.languages, kPoolTagDriver);
    // Only an interface that a query filled in with a dereference routine is released.
    if (d.busInterface.InterfaceDereference != nullptr)
      d.busInterface.InterfaceDereference(d.busInterface.BusContext);
    // Deleted last, after the wait for outstanding requests.
    ExDeleteNPagedLookasideList(&d.transferContextPool);
  }

  // Init's first step: `irpCount` fresh IRPs (10 for 0) on the free list; one that cannot be allocated is
  // skipped, the pool grows on demand later.
  static void FillIrpPool(D& d, ULONG irpCount) {
    // A count of 0 asks for the default of 10. Each IRP gets as many stack locations as
    // lowerDevice's StackSize, and the callers below fill the next one through
    // IoGetNextIrpStackLocation.
    if (irpCount == 0) irpCount = 10;
    for (ULONG i = 0; i < irpCount; ++i) {
      PIRP irp = IoAllocateIrp(d.lowerDevice->StackSize, FALSE);
      if (irp != nullptr) ReleaseIrp(d, irp);
    }
  }

  // The device descriptor, whole or STATUS_NOT_SUPPORTED.
  static NTSTATUS ReadDeviceDescriptor(D& d) {
    // The descriptor is read straight into the field. A device answering with fewer bytes than its
    // full size leaves the field only partly filled, so that case returns STATUS_NOT_SUPPORTED.
    ULONG transferred = 0;
    const NTSTATUS status = GetDescriptor(d, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, &d.deviceDescriptor,
                                          sizeof(d.deviceDescriptor), &transferred);
    if (!NT_SUCCESS(status)) {
      DriverTrace(TRACE_LEVEL_ERROR, "CUSBCL::Init: device descriptor read failed 0x%08x", status);
      return status;
    }
    if (transferred != sizeof(d.deviceDescriptor)) {
      DriverTrace(TRACE_LEVEL_ERROR, "CUSBCL::Init: device descriptor short (%u bytes)", transferred);
      return STATUS_NOT_SUPPORTED;
    }
    DriverTrace(TRACE_LEVEL_INFORMATION,
                "CUSBCL::Init: device %04x:%04x bcdUSB %04x bcdDevice %04x, %s speed",
                d.deviceDescriptor.idVendor, d.deviceDescriptor.idProduct, d.deviceDescriptor.bcdUSB,
                d.deviceDescriptor.bcdDevice, d.highSpeed ? "high" : "full");
    return STATUS_SUCCESS;
  }

  // Appends at the tail while AllocateIrp takes from the head, so idle IRPs are reused in the
  // order they were returned.
  static void ReleaseIrp(D& d, PIRP irp) {
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&d.irpListLock, &handle);
    InsertTailList(&d.freeIrps, &irp->Tail.Overlay.ListEntry);
    KeReleaseInStackQueuedSpinLock(&handle);
  }

  // Waits with no timeout, which needs IRQL at or below APC_LEVEL; a caller must not already hold
  // a spin lock.
  static void LockInterfaces(D& d) {
    KeWaitForSingleObject(&d.interfaceLock, Executive, KernelMode, FALSE, nullptr);
  }

  static void UnlockInterfaces(D& d) { KeReleaseMutex(&d.interfaceLock, FALSE); }

  // The caller holds interfaceLock (Destroy excepted). Leaves the array null and the count 0, so a
  // second call does nothing and FindPipe and SelectAlternate then find no interfaces.
  static void FreeInterfaceInfosLocked(D& d) {
    if (d.interfaceInfos != nullptr) {
      for (LONG i = 0; i < d.interfaceCount; ++i)
        if (d.interfaceInfos[i] != nullptr) ExFreePoolWithTag(d.interfaceInfos[i], kPoolTagDriver);
      ExFreePoolWithTag(d.interfaceInfos, kPoolTagDriver);
    }
    d.interfaceInfos = nullptr;
    d.interfaceCount = 0;
  }

  static NTSTATUS QueryBusInterface(D& d) {
    PIRP irp = IoAllocateIrp(d.lowerDevice->StackSize, FALSE);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // A PnP request must start with STATUS_NOT_SUPPORTED, so a stack that does not handle the
    // query leaves that status instead of a false success.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;  // what a stack that does not know the request leaves
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_INTERFACE;
    next->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
    next->Parameters.QueryInterface.Size = sizeof(d.busInterface);
    next->Parameters.QueryInterface.Version = USB_BUSIF_USBDI_VERSION_1;
    // On success the bus driver fills busInterface, including the reference that Destroy releases
    // through InterfaceDereference.
    next->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&d.busInterface);
    next->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
    IoSetCompletionRoutine(irp, usb_device_detail::QueryInterfaceCompletion, &event, TRUE, TRUE, TRUE);

    // Counted as outstanding for the whole round trip, so Destroy waits for it as well.
    IncrementIoCount(d);
    NTSTATUS status = IofCallDriver(d.lowerDevice, irp);
    if (status == STATUS_PENDING) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    // Read from the IRP in both the pending and the direct case. The completion routine stopped
    // completion, so the IRP is still this function's to read and free.
    status = irp->IoStatus.Status;
    DecrementIoCount(d);
    IoFreeIrp(irp);
    return status;
  }

  // Synchronous GET_DESCRIPTOR into a caller buffer of `length` bytes. On success,
  // bytesTransferred is the length the bus wrote back into TransferBufferLength, capped at
  // `length`. On any failure it stays 0.
  static NTSTATUS GetDescriptor(D& d, UCHAR descriptorType, UCHAR index, USHORT languageId, PVOID buffer,
                                ULONG length, ULONG* bytesTransferred) {
    if (bytesTransferred != nullptr) *bytesTransferred = 0;
    PURB urb = usb_device_detail::AllocateUrb(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST));
    if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    urb->UrbHeader.Length = sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST);
    urb->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    urb->UrbControlDescriptorRequest.TransferBufferLength = length;
    urb->UrbControlDescriptorRequest.TransferBuffer = buffer;
    urb->UrbControlDescriptorRequest.TransferBufferMDL = nullptr;
    urb->UrbControlDescriptorRequest.UrbLink = nullptr;
    urb->UrbControlDescriptorRequest.Index = index;
    urb->UrbControlDescriptorRequest.DescriptorType = descriptorType;
    urb->UrbControlDescriptorRequest.LanguageId = languageId;
    const NTSTATUS status = SubmitUrbSync(d, urb);
    if (NT_SUCCESS(status) && bytesTransferred != nullptr) {
      const ULONG answered = urb->UrbControlDescriptorRequest.TransferBufferLength;
      *bytesTransferred = answered < length ? answered : length;
    }
    usb_device_detail::FreeUrb(urb);
    return status;
  }

  // Reads the configuration descriptor in two steps: its 9-byte header for wTotalLength, then the
  // whole block of that length. The block is kept in configurationDescriptor for the selections
  // and walks that follow.
  static NTSTATUS ReadConfigurationDescriptor(D& d) {
    USB_CONFIGURATION_DESCRIPTOR header{};
    ULONG transferred = 0;
    NTSTATUS status =
        GetDescriptor(d, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, &header, sizeof(header), &transferred);
    if (!NT_SUCCESS(status)) {
      DriverTrace(TRACE_LEVEL_ERROR, "CUSBCL::Init: configuration header read failed 0x%08x", status);
      return status;
    }
    if (transferred != sizeof(header)) {
      DriverTrace(TRACE_LEVEL_ERROR, "CUSBCL::Init: configuration header short (%u bytes)", transferred);
      return STATUS_NOT_SUPPORTED;
    }
    const USHORT totalLength = header.wTotalLength;
    // A total shorter than the header itself could not hold the fields read below, so it is
    // refused before allocating.
    if (totalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
      DriverTrace(TRACE_LEVEL_ERROR, "CUSBCL::Init: configuration wTotalLength %u below its own header",
                  totalLength);
      return STATUS_NOT_SUPPORTED;
    }

    auto* full = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(
        ExAllocatePoolWithTag(gPoolType, totalLength, kPoolTagDriver));
    if (full == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // Zeroed so that bytes the device does not send stay zero rather than stale pool contents.
    RtlZeroMemory(full, totalLength);
    status = GetDescriptor(d, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, full, totalLength, &transferred);
    if (NT_SUCCESS(status) && transferred != totalLength) {
      DriverTrace(TRACE_LEVEL_ERROR, "CUSBCL::Init: configuration read %u of %u bytes", transferred,
                  totalLength);
      status = STATUS_NOT_SUPPORTED;
    }
    // Every later walk is bounded by wTotalLength, so it must be the length that was read.
    if (NT_SUCCESS(status) && full->wTotalLength != totalLength) {
      DriverTrace(TRACE_LEVEL_ERROR,
                  "CUSBCL::Init: configuration wTotalLength changed from %u to %u between reads", totalLength,
                  full->wTotalLength);
      status = STATUS_NOT_SUPPORTED;
    }
    if (!NT_SUCCESS(status)) {
      ExFreePoolWithTag(full, kPoolTagDriver);
      return status;
    }
    d.configurationDescriptor = full;
    // Bit 5 of bmAttributes is the remote-wakeup capability; for example 0xA0 gives (0xA0 >> 5) &
    // 1 = 1.
    d.remoteWakeup = (full->bmAttributes >> 5) & 1;

    ULONG interfaces = 0;
    ULONG endpoints = 0;
    // Each alternate setting has its own interface descriptor, so `interfaces` counts alternate
    // settings, traced next to bNumInterfaces.
    for (DescriptorWalk walk(full, totalLength); const USB_COMMON_DESCRIPTOR* d = walk.Next();) {
      if (d->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE) ++interfaces;
      if (d->bDescriptorType == USB_ENDPOINT_DESCRIPTOR_TYPE) ++endpoints;
    }
    // MaxPower is in 2 mA units, so a value of 50 is traced as 100 mA.
    DriverTrace(
        TRACE_LEVEL_INFORMATION,
        "CUSBCL::Init: configuration %u, %u bytes, %u interfaces in %u alternate settings, %u endpoints, "
        "bmAttributes 0x%02x, MaxPower %u mA",
        full->bConfigurationValue, totalLength, full->bNumInterfaces, interfaces, endpoints,
        full->bmAttributes, full->MaxPower * 2u);
    return STATUS_SUCCESS;
  }

  static NTSTATUS ReadLanguages(D& d) {
    // The first 4 bytes of string descriptor 0: bLength, bDescriptorType and the first 16-bit
    // language identifier.
    UCHAR head[4] = {};
    ULONG transferred = 0;
    NTSTATUS status = GetDescriptor(d, USB_STRING_DESCRIPTOR_TYPE, 0, 0, head, sizeof(head), &transferred);
    if (!NT_SUCCESS(status)) {
      DriverTrace(TRACE_LEVEL_ERROR, "CUSBCL::Init: no string descriptor 0 (0x%08x)", status);
      return status;
    }
    if (transferred != sizeof(head)) {
      DriverTrace(TRACE_LEVEL_ERROR, "CUSBCL::Init: string descriptor 0 short (%u bytes)", transferred);
      return STATUS_NOT_SUPPORTED;
    }
    // Header plus whole 16-bit language identifiers, at least one.
    const UCHAR length = head[0];
    // For example bLength 6 is a 2-byte header and two languages. A bLength of 3 or 5 would end
    // inside a language identifier, and 2 would hold none.
    if (length < 4 || (length & 1) != 0) {
      DriverTrace(TRACE_LEVEL_ERROR, "CUSBCL::Init: string descriptor 0 with bLength %u", length);
      return STATUS_NOT_SUPPORTED;
    }
    auto* table =
        static_cast<PUSB_STRING_DESCRIPTOR>(ExAllocatePoolWithTag(gPoolType, length, kPoolTagDriver));
    if (table == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(table, length);
    status = GetDescriptor(d, USB_STRING_DESCRIPTOR_TYPE, 0, 0, table, length, &transferred);
    if (!NT_SUCCESS(status)) {
      ExFreePoolWithTag(table, kPoolTagDriver);
      DriverTrace(TRACE_LEVEL_ERROR, "CUSBCL::Init: string descriptor 0 read failed 0x%08x", status);
      return status;
    }
    // Only what this read returned, and only as far as it says it reaches, is a language.
    ULONG usable = transferred < table->bLength ? transferred : table->bLength;
    // The second read may return fewer bytes than the first claimed, or a different bLength, so
    // the smaller of the two counts is rounded down to an even number. For example transferred 5
    // with bLength 6 gives 5, then 4, which is one language.
    usable &= ~1u;
    if (usable < 4) {
      ExFreePoolWithTag(table, kPoolTagDriver);
      DriverTrace(TRACE_LEVEL_ERROR, "CUSBCL::Init: string descriptor 0 second read holds no language");
      return STATUS_NOT_SUPPORTED;
    }
    d.languages = table;
    d.languagesLength = usable;
    WCHAR first = 0;
    RtlCopyMemory(&first, reinterpret_cast<const UCHAR*>(table) + 2, sizeof(first));
    // Language identifiers follow the 2-byte header, so usable 6 is traced as (6 - 2) / 2 = 2
    // languages.
    DriverTrace(TRACE_LEVEL_INFORMATION,
                "CUSBCL::Init: string d.languages %u, first 0x%04x, serial number string index %u",
                (usable - 2) / 2, first, d.deviceDescriptor.iSerialNumber);
    return STATUS_SUCCESS;
  }

  // Selects the configuration for the `entryCount` interfaces of interfaceList, then keeps a
  // private copy of each interface the bus filled in, slot i for entry i.
  // ReadConfigurationDescriptor must have succeeded first, or this returns STATUS_UNSUCCESSFUL.
  static NTSTATUS ConfigurationRequest(D& d, PUSBD_INTERFACE_LIST_ENTRY interfaceList, ULONG entryCount) {
    if (d.configurationDescriptor == nullptr || interfaceList == nullptr) return STATUS_UNSUCCESSFUL;
    // The returned URB embeds one interface block per list entry, and each entry's Interface
    // pointer points into it. The bus fills these blocks with pipe handles, which is why they are
    // copied before the URB is freed below.
    PURB urb = USBD_CreateConfigurationRequestEx(d.configurationDescriptor, interfaceList);
    if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = SubmitUrbSync(d, urb);
    if (!NT_SUCCESS(status)) {
      DriverTrace(TRACE_LEVEL_ERROR, "CUSBCL::ConfigurationRequest: select configuration failed 0x%08x",
                  status);
      ExFreePoolWithTag(urb, 0);
      return status;
    }
    // Kept for every later SELECT_INTERFACE. It stays set even if storing the interfaces fails
    // below.
    d.configurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;

    // The old copies are dropped and a zeroed array of entryCount null slots is created under the
    // lock. With entryCount 0 no array remains and interfaceCount is 0.
    LockInterfaces(d);
    FreeInterfaceInfosLocked(d);  // a second selection replaces what the first stored
    if (entryCount != 0) {
      const SIZE_T arrayBytes = SIZE_T{entryCount} * sizeof(PUSBD_INTERFACE_INFORMATION);
      d.interfaceInfos = static_cast<PUSBD_INTERFACE_INFORMATION*>(
          ExAllocatePoolWithTag(gPoolType, arrayBytes, kPoolTagDriver));
      if (d.interfaceInfos == nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
      } else {
        RtlZeroMemory(d.interfaceInfos, arrayBytes);
        d.interfaceCount = static_cast<LONG>(entryCount);
      }
    }
    UnlockInterfaces(d);

    // StoreInterfaceInfo takes the lock itself, so the lock is released first. The loop stops at
    // the first failure.
    for (ULONG i = 0; i < entryCount && NT_SUCCESS(status); ++i)
      status = StoreInterfaceInfo(d, i, interfaceList[i].Interface);

    // A partly stored set is not kept: on any failure the array and every copy are freed, so the
    // interface count reads 0.
    if (!NT_SUCCESS(status)) {
      LockInterfaces(d);
      FreeInterfaceInfosLocked(d);
      UnlockInterfaces(d);
    }
    ExFreePoolWithTag(urb, 0);
    return status;
  }

  // Replaces slot `slot` with a pool copy of `interfaceInfo`, Length bytes long. Fails with
  // STATUS_UNSUCCESSFUL before ConfigurationRequest has created the array, and with
  // STATUS_INVALID_PARAMETER for a slot at or past interfaceCount.
  static NTSTATUS StoreInterfaceInfo(D& d, ULONG slot, const USBD_INTERFACE_INFORMATION* interfaceInfo) {
    if (interfaceInfo == nullptr) return STATUS_INVALID_PARAMETER;
    // The copy must hold every pipe it claims, or FindPipe would read past it.
    const ULONG length = interfaceInfo->Length;
    // For example NumberOfPipes 2 needs a Length of at least 24 + 2 * 24 = 72. The whole Length is
    // copied, including any bytes past the last pipe.
    if (length < usb_device_detail::kInterfaceInfoHeaderSize +
                     interfaceInfo->NumberOfPipes * sizeof(USBD_PIPE_INFORMATION))
      return STATUS_INVALID_PARAMETER;

    NTSTATUS status = STATUS_SUCCESS;
    LockInterfaces(d);
    if (d.interfaceInfos == nullptr) {
      status = STATUS_UNSUCCESSFUL;
    } else if (slot >= static_cast<ULONG>(d.interfaceCount)) {
      status = STATUS_INVALID_PARAMETER;
    } else {
      // The old copy is freed before allocating, so a failed allocation leaves the slot null.
      // FindPipe then skips it, and SelectAlternate stops with STATUS_UNSUCCESSFUL when its search
      // reaches it.
      if (d.interfaceInfos[slot] != nullptr) ExFreePoolWithTag(d.interfaceInfos[slot], kPoolTagDriver);
      auto* copy =
          static_cast<PUSBD_INTERFACE_INFORMATION>(ExAllocatePoolWithTag(gPoolType, length, kPoolTagDriver));
      d.interfaceInfos[slot] = copy;
      if (copy == nullptr)
        status = STATUS_INSUFFICIENT_RESOURCES;
      else
        CopyMemoryChecked(copy, length, interfaceInfo, length);
    }
    UnlockInterfaces(d);
    return status;
  }

  // Switches one configured interface to another alternate setting and replaces its stored copy
  // with the new pipes. This ends the validity of any pointers FindPipe returned for that
  // interface.
  static NTSTATUS SelectAlternate(D& d, UCHAR interfaceNumber, UCHAR alternateSetting) {
    if (d.configurationDescriptor == nullptr) return STATUS_UNSUCCESSFUL;

    NTSTATUS status = STATUS_INVALID_PARAMETER;
    ULONG slot = 0;
    LockInterfaces(d);
    // Finds the slot of the interface by number. The search ends at the first null slot, and an
    // interface number that is not stored gives STATUS_INVALID_PARAMETER.
    for (LONG i = 0; i < d.interfaceCount; ++i) {
      if (d.interfaceInfos[i] == nullptr) {
        status = STATUS_UNSUCCESSFUL;
        break;
      }
      if (d.interfaceInfos[i]->InterfaceNumber == interfaceNumber) {
        slot = static_cast<ULONG>(i);
        status = STATUS_SUCCESS;
        break;
      }
    }
    UnlockInterfaces(d);
    if (!NT_SUCCESS(status)) return status;

    // Searches the stored configuration for the interface descriptor with this number and
    // alternate setting; the -1 values leave class, subclass and protocol unmatched.
    PUSB_INTERFACE_DESCRIPTOR interface = USBD_ParseConfigurationDescriptorEx(
        d.configurationDescriptor, d.configurationDescriptor, interfaceNumber, alternateSetting, -1, -1, -1);
    // The descriptor must pass DescriptorFits against wTotalLength before bNumEndpoints is read
    // from it.
    if (interface == nullptr ||
        !DescriptorFits(d.configurationDescriptor, d.configurationDescriptor->wTotalLength, interface,
                        sizeof(USB_INTERFACE_DESCRIPTOR)))
      return STATUS_INVALID_PARAMETER;

    const ULONG endpoints = interface->bNumEndpoints;
    // For example 2 endpoints give 56 + 48 = 104 bytes for the URB and 24 + 48 = 72 for the
    // interface block. With bNumEndpoints at most 255 the URB is at most 6176 bytes, which fits
    // the USHORT length fields.
    const ULONG urbSize =
        usb_device_detail::kSelectInterfaceHeaderSize + endpoints * sizeof(USBD_PIPE_INFORMATION);
    PURB urb = usb_device_detail::AllocateUrb(urbSize);
    if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    urb->UrbHeader.Length = static_cast<USHORT>(urbSize);
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
    urb->UrbSelectInterface.ConfigurationHandle = d.configurationHandle;
    urb->UrbSelectInterface.Interface.Length = static_cast<USHORT>(
        usb_device_detail::kInterfaceInfoHeaderSize + endpoints * sizeof(USBD_PIPE_INFORMATION));
    urb->UrbSelectInterface.Interface.InterfaceNumber = interfaceNumber;
    urb->UrbSelectInterface.Interface.AlternateSetting = alternateSetting;
    // The bus fills the interface block in the URB with the new pipe handles, so the block is
    // copied into the slot before the URB is freed.
    status = SubmitUrbSync(d, urb);
    if (NT_SUCCESS(status))
      status = StoreInterfaceInfo(d, slot, &urb->UrbSelectInterface.Interface);
    else
      DriverTrace(TRACE_LEVEL_ERROR, "CUSBCL::SelectAlternate: interface %u alternate %u failed 0x%08x",
                  interfaceNumber, alternateSetting, status);
    usb_device_detail::FreeUrb(urb);
    return status;
  }

  // Returns the first pipe with this endpoint address, searching slots in order and skipping empty
  // ones, or null if none matches. The pointer refers into the stored copy and is used after the
  // lock is released, so it lasts only until that slot is replaced or all copies are freed.
  static PUSBD_PIPE_INFORMATION FindPipe(D& d, UCHAR endpointAddress) {
    PUSBD_PIPE_INFORMATION found = nullptr;
    LockInterfaces(d);
    for (LONG i = 0; i < d.interfaceCount && found == nullptr; ++i) {
      PUSBD_INTERFACE_INFORMATION info = d.interfaceInfos[i];
      if (info == nullptr) continue;
      for (ULONG p = 0; p < info->NumberOfPipes; ++p) {
        if (info->Pipes[p].EndpointAddress == endpointAddress) {
          found = &info->Pipes[p];
          break;
        }
      }
    }
    UnlockInterfaces(d);
    return found;
  }

  // Sends the URB down on an IRP built by the I/O manager and waits for it, so it must run at
  // PASSIVE_LEVEL. The I/O manager frees that IRP when it completes.
  static NTSTATUS SubmitUrbSync(D& d, PURB urb) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus{};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, d.lowerDevice, nullptr, 0,
                                             nullptr, 0, TRUE, &event, &ioStatus);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // The USB stack takes the URB from Argument1 of the next stack location.
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
    IncrementIoCount(d);
    NTSTATUS status = IofCallDriver(d.lowerDevice, irp);
    // When the call does not pend, its return value is already the final status and ioStatus is
    // not read.
    if (status == STATUS_PENDING) {
      KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
      status = ioStatus.Status;
    }
    DecrementIoCount(d);
    return status;
  }

  // Builds and synchronously sends a class or vendor control request. The URB function comes from
  // bmRequestType's type and recipient through kControlRequestFunctions, and the data-stage
  // direction from its bit 7. For example bmRequestType 0x21 selects URB_FUNCTION_CLASS_INTERFACE
  // with an OUT stage.
  static NTSTATUS BuildControlRequest(D& d, UCHAR bmRequestType, UCHAR bRequest, USHORT wValue, USHORT wIndex,
                                      USHORT wLength, PVOID data, ULONG* bytesTransferred) {
    // Set first so that every early return and every failed submission reports no data.
    if (bytesTransferred != nullptr) *bytesTransferred = 0;
    const UCHAR type = bmRequestType & usb_device_detail::kRequestTypeMask;
    const UCHAR recipient = bmRequestType & usb_device_detail::kRecipientMask;
    if (type != usb_device_detail::kRequestTypeClass && type != usb_device_detail::kRequestTypeVendor)
      return STATUS_INVALID_PARAMETER;
    if (recipient >= RTL_NUMBER_OF(usb_device_detail::kControlRequestFunctions))
      return STATUS_INVALID_PARAMETER;
    // A data stage needs a buffer. With wLength 0, any `data` given is ignored.
    if (wLength != 0 && data == nullptr) return STATUS_INVALID_PARAMETER;

    PURB urb = usb_device_detail::AllocateUrb(sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
    if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    urb->UrbHeader.Length = sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    urb->UrbHeader.Function =
        usb_device_detail::kControlRequestFunctions[recipient][type == usb_device_detail::kRequestTypeClass
                                                                   ? usb_device_detail::kClassRequest
                                                                   : usb_device_detail::kVendorRequest];
    // Exact lengths only: a short answer is reported through bytesTransferred, not hidden by the bus.
    urb->UrbControlVendorClassRequest.TransferFlags =
        (bmRequestType & usb_device_detail::kDirectionIn) ? USBD_TRANSFER_DIRECTION_IN : 0;
    urb->UrbControlVendorClassRequest.TransferBufferLength = wLength;
    urb->UrbControlVendorClassRequest.TransferBuffer = wLength != 0 ? data : nullptr;
    urb->UrbControlVendorClassRequest.TransferBufferMDL = nullptr;
    urb->UrbControlVendorClassRequest.UrbLink = nullptr;
    urb->UrbControlVendorClassRequest.RequestTypeReservedBits = 0;
    urb->UrbControlVendorClassRequest.Request = bRequest;
    urb->UrbControlVendorClassRequest.Value = wValue;
    urb->UrbControlVendorClassRequest.Index = wIndex;
    const NTSTATUS status = SubmitUrbSync(d, urb);
    if (NT_SUCCESS(status) && bytesTransferred != nullptr) {
      // The bus writes the length actually moved back into TransferBufferLength. Capping it at
      // wLength keeps the reported count within the caller's buffer.
      const ULONG answered = urb->UrbControlVendorClassRequest.TransferBufferLength;
      *bytesTransferred = answered < wLength ? answered : wLength;
    }
    usb_device_detail::FreeUrb(urb);
    return status;
  }

  // Sends an abort or reset URB for one configured pipe and waits for it. A pipe without a handle
  // is refused.
  static NTSTATUS PipeRequest(D& d, USHORT function, PUSBD_PIPE_INFORMATION pipe) {
    if (pipe == nullptr || pipe->PipeHandle == nullptr) return STATUS_INVALID_PARAMETER;
    // The request waits for completion, which is only allowed at PASSIVE_LEVEL, so a call from a
    // higher IRQL fails at once rather than block.
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return STATUS_UNSUCCESSFUL;
    PURB urb = usb_device_detail::AllocateUrb(sizeof(_URB_PIPE_REQUEST));
    if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    urb->UrbHeader.Length = sizeof(_URB_PIPE_REQUEST);
    urb->UrbHeader.Function = function;
    urb->UrbPipeRequest.PipeHandle = pipe->PipeHandle;
    const NTSTATUS status = SubmitUrbSync(d, urb);
    usb_device_detail::FreeUrb(urb);
    return status;
  }

  // Returns the period of an isochronous pipe, or 0 for any other pipe type. For bcdUSB below
  // 2.00, Interval is returned as it is. Otherwise Interval is an exponent: Interval 4 gives 1 <<
  // 3 = 8 microframes, while 0 and 33 give 1 and 1 << 31.
  static ULONG GetPipeInterval(const D& d, const USBD_PIPE_INFORMATION* pipe) {
    if (pipe == nullptr || pipe->PipeType != UsbdPipeTypeIsochronous) return 0;
    if (d.deviceDescriptor.bcdUSB < 0x0200) return pipe->Interval;
    // 2^(Interval-1) microframes. Interval 0 is not a legal period (treated as 1) and anything past 32
    // cannot be represented; neither may become an out-of-range shift.
    ULONG exponent = pipe->Interval;
    if (exponent == 0) exponent = 1;
    if (exponent > 32) exponent = 32;
    return 1u << (exponent - 1);
  }

  // Multiplies packets by the pipe period. On high speed the result is in microframes and is
  // rounded up to whole 8-microframe frames, so 10 packets at period 1 give (10 + 7) / 8 = 2.
  static ULONG GetTransferDuration(const D& d, ULONG packetCount, const USBD_PIPE_INFORMATION* pipe) {
    if (pipe == nullptr) return 0;
    const ULONG periods = packetCount * GetPipeInterval(d, pipe);
    return d.highSpeed ? (periods + 7) / 8 : periods;
  }

  // Any endpoint that is not isochronous passes. An isochronous bInterval is accepted below 5 at
  // high speed, which allows periods up to 2^3 = 8 microframes, and below 16 otherwise.
  static bool IsEndpointIntervalSupported(const D& d, const USB_ENDPOINT_DESCRIPTOR* endpoint) {
    if (endpoint == nullptr) return false;
    if ((endpoint->bmAttributes & 3) != USB_ENDPOINT_TYPE_ISOCHRONOUS) return true;
    return d.highSpeed ? endpoint->bInterval < 5 : endpoint->bInterval < 16;
  }

  // Returns the new count. idleEvent is cleared when the count rises to 2, and DecrementIoCount
  // sets it again when the count falls back to 1.
  static ULONG IncrementIoCount(D& d) {
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&d.ioCountLock, &handle);
    const ULONG count = ++d.ioCount;
    if (count == 2) KeClearEvent(&d.idleEvent);
    KeReleaseInStackQueuedSpinLock(&handle);
    return count;
  }

  // Returns the new count. Reaching 1 sets idleEvent, and reaching 0 sets stopEvent, which Destroy
  // waits on.
  static ULONG DecrementIoCount(D& d) {
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&d.ioCountLock, &handle);
    const ULONG count = --d.ioCount;
    if (count == 1) KeSetEvent(&d.idleEvent, IO_NO_INCREMENT, FALSE);
    if (count == 0) KeSetEvent(&d.stopEvent, IO_NO_INCREMENT, FALSE);
    KeReleaseInStackQueuedSpinLock(&handle);
    return count;
  }

  // Returns a snapshot only: the count may change as soon as the lock is released.
  static ULONG IoCount(D& d) {
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&d.ioCountLock, &handle);
    const ULONG count = d.ioCount;
    KeReleaseInStackQueuedSpinLock(&handle);
    return count;
  }

  // Takes an idle IRP from the pool, or allocates a new one when the pool is empty. Returns null
  // only when that allocation fails.
  static PIRP AllocateIrp(D& d) {
    PIRP irp = nullptr;
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&d.irpListLock, &handle);
    if (!IsListEmpty(&d.freeIrps))
      irp = CONTAINING_RECORD(RemoveHeadList(&d.freeIrps), IRP, Tail.Overlay.ListEntry);
    KeReleaseInStackQueuedSpinLock(&handle);
    if (irp != nullptr) {
      // Resets the recycled IRP, status included, to the state of a fresh one before its next
      // stack location is filled again.
      IoReuseIrp(irp, STATUS_SUCCESS);
      return irp;
    }
    // More transfers in flight than ever before: this IRP joins the pool at its first completion.
    return IoAllocateIrp(d.lowerDevice->StackSize, FALSE);
  }

  // Sends the URB without waiting. The IRP comes from AllocateIrp, and completion goes to
  // D::TransferCompletion with `context`, which is called on success, error and cancel alike.
  // Returns STATUS_INSUFFICIENT_RESOURCES only when no IRP is available.
  static NTSTATUS SendUrbAsync(D& d, PURB urb, PVOID context) {
    PIRP irp = AllocateIrp(d);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    // Counted before the call, so the count is already raised when the completion routine runs,
    // even if it runs before IofCallDriver returns.
    IncrementIoCount(d);
    IoSetCompletionRoutine(irp, D::TransferCompletion, context, TRUE, TRUE, TRUE);
    // The call's own status is not the transfer's: the completion routine reports that.
    IofCallDriver(d.lowerDevice, irp);
    return STATUS_SUCCESS;
  }
};
