#include "drivers/bulk/usb_device.h"

#include "drivers/common/copy_checked.h"
#include "drivers/common/descriptor_walk.h"
#include "drivers/bulk/driver.h"
#include "drivers/bulk/trace.h"

namespace {

constexpr ULONG kDefaultIrpCount = 10;
constexpr ULONG kClientContractVersion = 0x602;

// URB function of a class or vendor request, by recipient (bmRequestType & 0x1F) and type.
enum ControlRequestType { kClassRequest, kVendorRequest };
constexpr USHORT kControlRequestFunctions[4][2] = {
    /* device    */ {URB_FUNCTION_CLASS_DEVICE, URB_FUNCTION_VENDOR_DEVICE},
    /* interface */ {URB_FUNCTION_CLASS_INTERFACE, URB_FUNCTION_VENDOR_INTERFACE},
    /* endpoint  */ {URB_FUNCTION_CLASS_ENDPOINT, URB_FUNCTION_VENDOR_ENDPOINT},
    /* other     */ {URB_FUNCTION_CLASS_OTHER, URB_FUNCTION_VENDOR_OTHER},
};
constexpr UCHAR kRequestTypeMask = 0x60;
constexpr UCHAR kRequestTypeClass = 0x20;
constexpr UCHAR kRequestTypeVendor = 0x40;
constexpr UCHAR kRecipientMask = 0x1F;
constexpr UCHAR kDirectionIn = 0x80;

// USBD_INTERFACE_INFORMATION: a 24-byte header and 24 bytes per pipe.
constexpr ULONG kInterfaceInfoHeaderSize = offsetof(USBD_INTERFACE_INFORMATION, Pipes);
constexpr ULONG kSelectInterfaceHeaderSize =
    offsetof(_URB_SELECT_INTERFACE, Interface) + kInterfaceInfoHeaderSize;
static_assert(kInterfaceInfoHeaderSize == 24 && sizeof(USBD_PIPE_INFORMATION) == 24);
static_assert(kSelectInterfaceHeaderSize == 56);

PURB AllocateUrb(ULONG size) {
  auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(gPoolType, size, kPoolTagDriver));
  if (urb != nullptr) RtlZeroMemory(urb, size);
  return urb;
}

void FreeUrb(PURB urb) { ExFreePoolWithTag(urb, kPoolTagDriver); }

NTSTATUS QueryInterfaceCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  if (irp->PendingReturned) KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

const char* SpeedName(bool superSpeed, bool highSpeed) {
  return superSpeed ? "super" : highSpeed ? "high" : "full";
}

}  // namespace

CUSBCL::CUSBCL()
    : superSpeed(false),
      highSpeed(false),
      deviceDescriptor{},
      configurationDescriptor(nullptr),
      lowerDevice(nullptr),
      remoteWakeup(0),
      configurationHandle(nullptr),
      interfaceCount(0),
      interfaceInfos(nullptr),
      languages(nullptr),
      languagesLength(0),
      busInterface{},
      ioCount(0) {
  KeInitializeEvent(&idleEvent, NotificationEvent, FALSE);
  KeInitializeEvent(&stopEvent, NotificationEvent, FALSE);
  ExInitializeNPagedLookasideList(&transferContextPool, nullptr, nullptr,
                                  gPoolType == NonPagedPoolNx ? POOL_NX_ALLOCATION : 0,
                                  sizeof(UsbTransferContext), kPoolTagDriver, 0);
  KeInitializeSpinLock(&irpListLock);
  InitializeListHead(&freeIrps);
  KeInitializeMutex(&interfaceLock, 0);
  KeInitializeSpinLock(&ioCountLock);
}

CUSBCL::~CUSBCL() {
  // Transfers still in flight would complete into freed memory: let them finish first. Nothing waits on
  // the stop event otherwise, so it is rearmed here under the count's lock.
  if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
    for (;;) {
      KLOCK_QUEUE_HANDLE handle;
      KeAcquireInStackQueuedSpinLock(&ioCountLock, &handle);
      const ULONG outstanding = ioCount;
      if (outstanding != 0) KeClearEvent(&stopEvent);
      KeReleaseInStackQueuedSpinLock(&handle);
      if (outstanding == 0) break;
      BlkTrace(TRACE_LEVEL_WARNING, "CUSBCL: waiting for %u requests before teardown", outstanding);
      KeWaitForSingleObject(&stopEvent, Executive, KernelMode, FALSE, nullptr);
    }
  }
  while (!IsListEmpty(&freeIrps)) {
    PLIST_ENTRY entry = RemoveHeadList(&freeIrps);
    IoFreeIrp(CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry));
  }
  FreeInterfaceInfosLocked();
  if (configurationDescriptor != nullptr) ExFreePoolWithTag(configurationDescriptor, kPoolTagDriver);
  if (languages != nullptr) ExFreePoolWithTag(languages, kPoolTagDriver);
  if (busInterface.InterfaceDereference != nullptr)
    busInterface.InterfaceDereference(busInterface.BusContext);
  ExDeleteNPagedLookasideList(&transferContextPool);
}

NTSTATUS CUSBCL::OnTransferComplete(NTSTATUS, PURB, UsbTransferContext*) { return STATUS_SUCCESS; }

void CUSBCL::LockInterfaces() {
  KeWaitForSingleObject(&interfaceLock, Executive, KernelMode, FALSE, nullptr);
}

void CUSBCL::UnlockInterfaces() { KeReleaseMutex(&interfaceLock, FALSE); }

void CUSBCL::FreeInterfaceInfosLocked() {
  if (interfaceInfos != nullptr) {
    for (LONG i = 0; i < interfaceCount; ++i)
      if (interfaceInfos[i] != nullptr) ExFreePoolWithTag(interfaceInfos[i], kPoolTagDriver);
    ExFreePoolWithTag(interfaceInfos, kPoolTagDriver);
  }
  interfaceInfos = nullptr;
  interfaceCount = 0;
}

// --- start-up: bus interface, speed, descriptors ---

NTSTATUS CUSBCL::Init(PDEVICE_OBJECT lower, ULONG irpCount) {
  if (lower == nullptr) return STATUS_INVALID_PARAMETER;
  lowerDevice = lower;
  if (irpCount == 0) irpCount = kDefaultIrpCount;
  for (ULONG i = 0; i < irpCount; ++i) {
    PIRP irp = IoAllocateIrp(lowerDevice->StackSize, FALSE);
    if (irp == nullptr) continue;  // the pool grows on demand later
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&irpListLock, &handle);
    InsertTailList(&freeIrps, &irp->Tail.Overlay.ListEntry);
    KeReleaseInStackQueuedSpinLock(&handle);
  }

  NTSTATUS status = QueryBusInterface();
  if (!NT_SUCCESS(status)) {
    BlkTrace(TRACE_LEVEL_ERROR, "CUSBCL::Init: bus interface query failed 0x%08x", status);
    return status;
  }
  status = QueryBusSpeed();
  if (!NT_SUCCESS(status)) {
    BlkTrace(TRACE_LEVEL_ERROR, "CUSBCL::Init: bus speed query failed 0x%08x", status);
    return status;
  }

  ULONG transferred = 0;
  status = GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, &deviceDescriptor, sizeof(deviceDescriptor),
                         &transferred);
  if (!NT_SUCCESS(status)) {
    BlkTrace(TRACE_LEVEL_ERROR, "CUSBCL::Init: device descriptor read failed 0x%08x", status);
    return status;
  }
  if (transferred != sizeof(deviceDescriptor)) {
    BlkTrace(TRACE_LEVEL_ERROR, "CUSBCL::Init: device descriptor short (%u bytes)", transferred);
    return STATUS_NOT_SUPPORTED;
  }
  BlkTrace(TRACE_LEVEL_INFORMATION, "CUSBCL::Init: device %04x:%04x bcdUSB %04x bcdDevice %04x, %s speed",
           deviceDescriptor.idVendor, deviceDescriptor.idProduct, deviceDescriptor.bcdUSB,
           deviceDescriptor.bcdDevice, SpeedName(superSpeed, highSpeed));

  status = ReadConfigurationDescriptor();
  if (!NT_SUCCESS(status)) return status;
  // A device without string descriptors cannot be started.
  return ReadLanguages();
}

NTSTATUS CUSBCL::QueryBusInterface() {
  PIRP irp = IoAllocateIrp(lowerDevice->StackSize, FALSE);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;  // what a stack that does not know the request leaves
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_PNP;
  next->MinorFunction = IRP_MN_QUERY_INTERFACE;
  next->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
  next->Parameters.QueryInterface.Size = sizeof(busInterface);
  next->Parameters.QueryInterface.Version = USB_BUSIF_USBDI_VERSION_1;
  next->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&busInterface);
  next->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
  IoSetCompletionRoutine(irp, QueryInterfaceCompletion, &event, TRUE, TRUE, TRUE);

  IncrementIoCount();
  NTSTATUS status = IofCallDriver(lowerDevice, irp);
  if (status == STATUS_PENDING) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  status = irp->IoStatus.Status;
  DecrementIoCount();
  IoFreeIrp(irp);
  return status;
}

NTSTATUS CUSBCL::QueryBusSpeed() {
  USBD_HANDLE handle = nullptr;
  NTSTATUS status =
      USBD_CreateHandle(lowerDevice, lowerDevice, kClientContractVersion, kPoolTagDriver, &handle);
  if (!NT_SUCCESS(status)) return status;
  superSpeed = false;
  highSpeed = false;
  // A failed query means "not high-speed compatible": full speed, and still success.
  status = USBD_QueryUsbCapability(handle, &GUID_USB_CAPABILITY_DEVICE_CONNECTION_HIGH_SPEED_COMPATIBLE, 0,
                                   nullptr, nullptr);
  if (NT_SUCCESS(status)) {
    highSpeed = true;
    status = USBD_QueryUsbCapability(handle, &GUID_USB_CAPABILITY_DEVICE_CONNECTION_SUPER_SPEED_COMPATIBLE, 0,
                                     nullptr, nullptr);
    if (NT_SUCCESS(status)) superSpeed = true;
  }
  USBD_CloseHandle(handle);
  return STATUS_SUCCESS;
}

NTSTATUS CUSBCL::GetDescriptor(UCHAR descriptorType, UCHAR index, USHORT languageId, PVOID buffer,
                               ULONG length, ULONG* bytesTransferred) {
  if (bytesTransferred != nullptr) *bytesTransferred = 0;
  PURB urb = AllocateUrb(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST));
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
  const NTSTATUS status = SubmitUrbSync(urb);
  if (NT_SUCCESS(status) && bytesTransferred != nullptr) {
    const ULONG answered = urb->UrbControlDescriptorRequest.TransferBufferLength;
    *bytesTransferred = answered < length ? answered : length;
  }
  FreeUrb(urb);
  return status;
}

NTSTATUS CUSBCL::ReadConfigurationDescriptor() {
  USB_CONFIGURATION_DESCRIPTOR header{};
  ULONG transferred = 0;
  NTSTATUS status =
      GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, &header, sizeof(header), &transferred);
  if (!NT_SUCCESS(status)) {
    BlkTrace(TRACE_LEVEL_ERROR, "CUSBCL::Init: configuration header read failed 0x%08x", status);
    return status;
  }
  if (transferred != sizeof(header)) {
    BlkTrace(TRACE_LEVEL_ERROR, "CUSBCL::Init: configuration header short (%u bytes)", transferred);
    return STATUS_NOT_SUPPORTED;
  }
  const USHORT totalLength = header.wTotalLength;
  if (totalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
    BlkTrace(TRACE_LEVEL_ERROR, "CUSBCL::Init: configuration wTotalLength %u below its own header",
             totalLength);
    return STATUS_NOT_SUPPORTED;
  }

  auto* full = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(
      ExAllocatePoolWithTag(gPoolType, totalLength, kPoolTagDriver));
  if (full == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(full, totalLength);
  status = GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, full, totalLength, &transferred);
  if (NT_SUCCESS(status) && transferred != totalLength) {
    BlkTrace(TRACE_LEVEL_ERROR, "CUSBCL::Init: configuration read %u of %u bytes", transferred, totalLength);
    status = STATUS_NOT_SUPPORTED;
  }
  // Every later walk is bounded by wTotalLength, so it must be the length that was read.
  if (NT_SUCCESS(status) && full->wTotalLength != totalLength) {
    BlkTrace(TRACE_LEVEL_ERROR,
             "CUSBCL::Init: configuration wTotalLength changed from %u to %u between reads", totalLength,
             full->wTotalLength);
    status = STATUS_NOT_SUPPORTED;
  }
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(full, kPoolTagDriver);
    return status;
  }
  configurationDescriptor = full;
  remoteWakeup = (full->bmAttributes >> 5) & 1;

  ULONG interfaces = 0;
  ULONG endpoints = 0;
  for (DescriptorWalk walk(full, totalLength); const USB_COMMON_DESCRIPTOR* d = walk.Next();) {
    if (d->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE) ++interfaces;
    if (d->bDescriptorType == USB_ENDPOINT_DESCRIPTOR_TYPE) ++endpoints;
  }
  BlkTrace(TRACE_LEVEL_INFORMATION,
           "CUSBCL::Init: configuration %u, %u bytes, %u interfaces in %u alternate settings, %u endpoints, "
           "bmAttributes 0x%02x, MaxPower %u mA",
           full->bConfigurationValue, totalLength, full->bNumInterfaces, interfaces, endpoints,
           full->bmAttributes, full->MaxPower * 2u);
  return STATUS_SUCCESS;
}

NTSTATUS CUSBCL::ReadLanguages() {
  UCHAR head[4] = {};
  ULONG transferred = 0;
  NTSTATUS status = GetDescriptor(USB_STRING_DESCRIPTOR_TYPE, 0, 0, head, sizeof(head), &transferred);
  if (!NT_SUCCESS(status)) {
    BlkTrace(TRACE_LEVEL_ERROR, "CUSBCL::Init: no string descriptor 0 (0x%08x)", status);
    return status;
  }
  if (transferred != sizeof(head)) {
    BlkTrace(TRACE_LEVEL_ERROR, "CUSBCL::Init: string descriptor 0 short (%u bytes)", transferred);
    return STATUS_NOT_SUPPORTED;
  }
  // Header plus whole 16-bit language identifiers, at least one.
  const UCHAR length = head[0];
  if (length < 4 || (length & 1) != 0) {
    BlkTrace(TRACE_LEVEL_ERROR, "CUSBCL::Init: string descriptor 0 with bLength %u", length);
    return STATUS_NOT_SUPPORTED;
  }
  auto* table = static_cast<PUSB_STRING_DESCRIPTOR>(ExAllocatePoolWithTag(gPoolType, length, kPoolTagDriver));
  if (table == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(table, length);
  status = GetDescriptor(USB_STRING_DESCRIPTOR_TYPE, 0, 0, table, length, &transferred);
  if (!NT_SUCCESS(status)) {
    ExFreePoolWithTag(table, kPoolTagDriver);
    BlkTrace(TRACE_LEVEL_ERROR, "CUSBCL::Init: string descriptor 0 read failed 0x%08x", status);
    return status;
  }
  // Only what this read returned, and only as far as it says it reaches, is a language.
  ULONG usable = transferred < table->bLength ? transferred : table->bLength;
  usable &= ~1u;
  if (usable < 4) {
    ExFreePoolWithTag(table, kPoolTagDriver);
    BlkTrace(TRACE_LEVEL_ERROR, "CUSBCL::Init: string descriptor 0 second read holds no language");
    return STATUS_NOT_SUPPORTED;
  }
  languages = table;
  languagesLength = usable;
  WCHAR first = 0;
  RtlCopyMemory(&first, reinterpret_cast<const UCHAR*>(table) + 2, sizeof(first));
  BlkTrace(TRACE_LEVEL_INFORMATION,
           "CUSBCL::Init: string languages %u, first 0x%04x, serial number string index %u", (usable - 2) / 2,
           first, deviceDescriptor.iSerialNumber);
  return STATUS_SUCCESS;
}

NTSTATUS CUSBCL::GetStringDescriptor(USHORT languageId, PVOID buffer, ULONG length) {
  if (buffer == nullptr || length < 4) return STATUS_UNSUCCESSFUL;
  if (languages == nullptr || languagesLength < 4) return STATUS_UNSUCCESSFUL;
  const UCHAR* ids = reinterpret_cast<const UCHAR*>(languages) + 2;
  const ULONG idCount = (languagesLength - 2) / 2;
  auto idAt = [ids](ULONG i) {
    USHORT id;
    RtlCopyMemory(&id, ids + 2 * i, sizeof(id));
    return id;
  };
  if (languageId == 0) {
    languageId = idAt(0);
  } else {
    bool listed = false;
    for (ULONG i = 0; i < idCount && !listed; ++i) listed = idAt(i) == languageId;
    if (!listed) return STATUS_UNSUCCESSFUL;
  }
  // wLength is 16 bits on the wire; a larger buffer must not wrap into a small request.
  if (length > 0xFFFF) length = 0xFFFF;
  return GetDescriptor(USB_STRING_DESCRIPTOR_TYPE, deviceDescriptor.iSerialNumber, languageId, buffer, length,
                       nullptr);
}

// --- configuration and alternate settings ---

NTSTATUS CUSBCL::ConfigurationRequest(PUSBD_INTERFACE_LIST_ENTRY interfaceList, ULONG entryCount) {
  if (configurationDescriptor == nullptr || interfaceList == nullptr) return STATUS_UNSUCCESSFUL;
  PURB urb = USBD_CreateConfigurationRequestEx(configurationDescriptor, interfaceList);
  if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = SubmitUrbSync(urb);
  if (!NT_SUCCESS(status)) {
    BlkTrace(TRACE_LEVEL_ERROR, "CUSBCL::ConfigurationRequest: select configuration failed 0x%08x", status);
    ExFreePoolWithTag(urb, 0);
    return status;
  }
  configurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;

  LockInterfaces();
  FreeInterfaceInfosLocked();  // a second selection replaces what the first stored
  if (entryCount != 0) {
    const SIZE_T arrayBytes = SIZE_T{entryCount} * sizeof(PUSBD_INTERFACE_INFORMATION);
    interfaceInfos = static_cast<PUSBD_INTERFACE_INFORMATION*>(
        ExAllocatePoolWithTag(gPoolType, arrayBytes, kPoolTagDriver));
    if (interfaceInfos == nullptr) {
      status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
      RtlZeroMemory(interfaceInfos, arrayBytes);
      interfaceCount = static_cast<LONG>(entryCount);
    }
  }
  UnlockInterfaces();

  for (ULONG i = 0; i < entryCount && NT_SUCCESS(status); ++i)
    status = StoreInterfaceInfo(i, interfaceList[i].Interface);

  if (!NT_SUCCESS(status)) {
    LockInterfaces();
    FreeInterfaceInfosLocked();
    UnlockInterfaces();
  }
  ExFreePoolWithTag(urb, 0);
  return status;
}

NTSTATUS CUSBCL::StoreInterfaceInfo(ULONG slot, const USBD_INTERFACE_INFORMATION* interfaceInfo) {
  if (interfaceInfo == nullptr) return STATUS_INVALID_PARAMETER;
  // The copy must hold every pipe it claims, or FindPipe would read past it.
  const ULONG length = interfaceInfo->Length;
  if (length < kInterfaceInfoHeaderSize + interfaceInfo->NumberOfPipes * sizeof(USBD_PIPE_INFORMATION))
    return STATUS_INVALID_PARAMETER;

  NTSTATUS status = STATUS_SUCCESS;
  LockInterfaces();
  if (interfaceInfos == nullptr) {
    status = STATUS_UNSUCCESSFUL;
  } else if (slot >= static_cast<ULONG>(interfaceCount)) {
    status = STATUS_INVALID_PARAMETER;
  } else {
    if (interfaceInfos[slot] != nullptr) ExFreePoolWithTag(interfaceInfos[slot], kPoolTagDriver);
    auto* copy =
        static_cast<PUSBD_INTERFACE_INFORMATION>(ExAllocatePoolWithTag(gPoolType, length, kPoolTagDriver));
    interfaceInfos[slot] = copy;
    if (copy == nullptr)
      status = STATUS_INSUFFICIENT_RESOURCES;
    else
      CopyMemoryChecked(copy, length, interfaceInfo, length);
  }
  UnlockInterfaces();
  return status;
}

NTSTATUS CUSBCL::SelectAlternate(UCHAR interfaceNumber, UCHAR alternateSetting) {
  if (configurationDescriptor == nullptr) return STATUS_UNSUCCESSFUL;

  NTSTATUS status = STATUS_INVALID_PARAMETER;
  ULONG slot = 0;
  LockInterfaces();
  for (LONG i = 0; i < interfaceCount; ++i) {
    if (interfaceInfos[i] == nullptr) {
      status = STATUS_UNSUCCESSFUL;
      break;
    }
    if (interfaceInfos[i]->InterfaceNumber == interfaceNumber) {
      slot = static_cast<ULONG>(i);
      status = STATUS_SUCCESS;
      break;
    }
  }
  UnlockInterfaces();
  if (!NT_SUCCESS(status)) return status;

  PUSB_INTERFACE_DESCRIPTOR interface = USBD_ParseConfigurationDescriptorEx(
      configurationDescriptor, configurationDescriptor, interfaceNumber, alternateSetting, -1, -1, -1);
  if (interface == nullptr || !DescriptorFits(configurationDescriptor, configurationDescriptor->wTotalLength,
                                              interface, sizeof(USB_INTERFACE_DESCRIPTOR)))
    return STATUS_INVALID_PARAMETER;

  const ULONG endpoints = interface->bNumEndpoints;
  const ULONG urbSize = kSelectInterfaceHeaderSize + endpoints * sizeof(USBD_PIPE_INFORMATION);
  PURB urb = AllocateUrb(urbSize);
  if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  urb->UrbHeader.Length = static_cast<USHORT>(urbSize);
  urb->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
  urb->UrbSelectInterface.ConfigurationHandle = configurationHandle;
  urb->UrbSelectInterface.Interface.Length =
      static_cast<USHORT>(kInterfaceInfoHeaderSize + endpoints * sizeof(USBD_PIPE_INFORMATION));
  urb->UrbSelectInterface.Interface.InterfaceNumber = interfaceNumber;
  urb->UrbSelectInterface.Interface.AlternateSetting = alternateSetting;
  status = SubmitUrbSync(urb);
  if (NT_SUCCESS(status))
    status = StoreInterfaceInfo(slot, &urb->UrbSelectInterface.Interface);
  else
    BlkTrace(TRACE_LEVEL_ERROR, "CUSBCL::SelectAlternate: interface %u alternate %u failed 0x%08x",
             interfaceNumber, alternateSetting, status);
  FreeUrb(urb);
  return status;
}

PUSBD_PIPE_INFORMATION CUSBCL::FindPipe(UCHAR endpointAddress) {
  PUSBD_PIPE_INFORMATION found = nullptr;
  LockInterfaces();
  for (LONG i = 0; i < interfaceCount && found == nullptr; ++i) {
    PUSBD_INTERFACE_INFORMATION info = interfaceInfos[i];
    if (info == nullptr) continue;
    for (ULONG p = 0; p < info->NumberOfPipes; ++p) {
      if (info->Pipes[p].EndpointAddress == endpointAddress) {
        found = &info->Pipes[p];
        break;
      }
    }
  }
  UnlockInterfaces();
  return found;
}

// --- synchronous requests ---

NTSTATUS CUSBCL::SubmitUrbSync(PURB urb) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK ioStatus{};
  PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, lowerDevice, nullptr, 0, nullptr, 0,
                                           TRUE, &event, &ioStatus);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
  IncrementIoCount();
  NTSTATUS status = IofCallDriver(lowerDevice, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    status = ioStatus.Status;
  }
  DecrementIoCount();
  return status;
}

NTSTATUS CUSBCL::BuildControlRequest(UCHAR bmRequestType, UCHAR bRequest, USHORT wValue, USHORT wIndex,
                                     USHORT wLength, PVOID data, ULONG* bytesTransferred) {
  if (bytesTransferred != nullptr) *bytesTransferred = 0;
  const UCHAR type = bmRequestType & kRequestTypeMask;
  const UCHAR recipient = bmRequestType & kRecipientMask;
  if (type != kRequestTypeClass && type != kRequestTypeVendor) return STATUS_INVALID_PARAMETER;
  if (recipient >= RTL_NUMBER_OF(kControlRequestFunctions)) return STATUS_INVALID_PARAMETER;
  if (wLength != 0 && data == nullptr) return STATUS_INVALID_PARAMETER;

  PURB urb = AllocateUrb(sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
  if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  urb->UrbHeader.Length = sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
  urb->UrbHeader.Function =
      kControlRequestFunctions[recipient][type == kRequestTypeClass ? kClassRequest : kVendorRequest];
  // Exact lengths only: a short answer is reported through bytesTransferred, not hidden by the bus.
  urb->UrbControlVendorClassRequest.TransferFlags =
      (bmRequestType & kDirectionIn) ? USBD_TRANSFER_DIRECTION_IN : 0;
  urb->UrbControlVendorClassRequest.TransferBufferLength = wLength;
  urb->UrbControlVendorClassRequest.TransferBuffer = wLength != 0 ? data : nullptr;
  urb->UrbControlVendorClassRequest.TransferBufferMDL = nullptr;
  urb->UrbControlVendorClassRequest.UrbLink = nullptr;
  urb->UrbControlVendorClassRequest.RequestTypeReservedBits = 0;
  urb->UrbControlVendorClassRequest.Request = bRequest;
  urb->UrbControlVendorClassRequest.Value = wValue;
  urb->UrbControlVendorClassRequest.Index = wIndex;
  const NTSTATUS status = SubmitUrbSync(urb);
  if (NT_SUCCESS(status) && bytesTransferred != nullptr) {
    const ULONG answered = urb->UrbControlVendorClassRequest.TransferBufferLength;
    *bytesTransferred = answered < wLength ? answered : wLength;
  }
  FreeUrb(urb);
  return status;
}

NTSTATUS CUSBCL::PipeRequest(USHORT function, PUSBD_PIPE_INFORMATION pipe) {
  if (pipe == nullptr || pipe->PipeHandle == nullptr) return STATUS_INVALID_PARAMETER;
  if (KeGetCurrentIrql() > PASSIVE_LEVEL) return STATUS_UNSUCCESSFUL;
  PURB urb = AllocateUrb(sizeof(_URB_PIPE_REQUEST));
  if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  urb->UrbHeader.Length = sizeof(_URB_PIPE_REQUEST);
  urb->UrbHeader.Function = function;
  urb->UrbPipeRequest.PipeHandle = pipe->PipeHandle;
  const NTSTATUS status = SubmitUrbSync(urb);
  FreeUrb(urb);
  return status;
}

NTSTATUS CUSBCL::AbortPipe(PUSBD_PIPE_INFORMATION pipe) { return PipeRequest(URB_FUNCTION_ABORT_PIPE, pipe); }

NTSTATUS CUSBCL::ResetPipe(PUSBD_PIPE_INFORMATION pipe) {
  return PipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, pipe);
}

// --- pipe timing ---

ULONG CUSBCL::GetPipeInterval(const USBD_PIPE_INFORMATION* pipe) const {
  if (pipe == nullptr || pipe->PipeType != UsbdPipeTypeIsochronous) return 0;
  if (deviceDescriptor.bcdUSB < 0x0200) return pipe->Interval;
  // 2^(Interval-1) microframes. Interval 0 is not a legal period (treated as 1) and anything past 32
  // cannot be represented; neither may become an out-of-range shift.
  ULONG exponent = pipe->Interval;
  if (exponent == 0) exponent = 1;
  if (exponent > 32) exponent = 32;
  return 1u << (exponent - 1);
}

ULONG CUSBCL::GetTransferDuration(ULONG packetCount, const USBD_PIPE_INFORMATION* pipe) const {
  if (pipe == nullptr) return 0;
  const ULONG periods = packetCount * GetPipeInterval(pipe);
  return highSpeed ? (periods + 7) / 8 : periods;
}

bool CUSBCL::IsEndpointIntervalSupported(const USB_ENDPOINT_DESCRIPTOR* endpoint) const {
  if (endpoint == nullptr) return false;
  if ((endpoint->bmAttributes & 3) != USB_ENDPOINT_TYPE_ISOCHRONOUS) return true;
  return highSpeed ? endpoint->bInterval < 5 : endpoint->bInterval < 16;
}

// --- I/O count ---

ULONG CUSBCL::IncrementIoCount() {
  KLOCK_QUEUE_HANDLE handle;
  KeAcquireInStackQueuedSpinLock(&ioCountLock, &handle);
  const ULONG count = ++ioCount;
  if (count == 2) KeClearEvent(&idleEvent);
  KeReleaseInStackQueuedSpinLock(&handle);
  return count;
}

ULONG CUSBCL::DecrementIoCount() {
  KLOCK_QUEUE_HANDLE handle;
  KeAcquireInStackQueuedSpinLock(&ioCountLock, &handle);
  const ULONG count = --ioCount;
  if (count == 1) KeSetEvent(&idleEvent, IO_NO_INCREMENT, FALSE);
  if (count == 0) KeSetEvent(&stopEvent, IO_NO_INCREMENT, FALSE);
  KeReleaseInStackQueuedSpinLock(&handle);
  return count;
}

ULONG CUSBCL::IoCount() {
  KLOCK_QUEUE_HANDLE handle;
  KeAcquireInStackQueuedSpinLock(&ioCountLock, &handle);
  const ULONG count = ioCount;
  KeReleaseInStackQueuedSpinLock(&handle);
  return count;
}
