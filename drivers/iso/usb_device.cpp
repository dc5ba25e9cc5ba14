// CUSBCL of the isochronous driver: construction, Init with the high-speed query, the interface list of
// every interface, and the parts it shares with the bulk driver's class.
#include "drivers/iso/usb_device.h"

#include "drivers/common/usb_device_ops.h"

namespace drivers::iso {

namespace {

using Ops = UsbDeviceOps<CUSBCL>;

}  // namespace

CUSBCL::CUSBCL()
    : highSpeed(false),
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
  Ops::Construct(*this, sizeof(UsbTransferContext));
  ExInitializeNPagedLookasideList(&urbPool, nullptr, nullptr, LookasideFlags(), kIsoUrbPoolEntryBytes,
                                  kPoolTagDriver, 0);
}

CUSBCL::~CUSBCL() {
  Ops::Destroy(*this);
  ExDeleteNPagedLookasideList(&urbPool);
}

NTSTATUS CUSBCL::Init(PDEVICE_OBJECT lower, ULONG irpCount) {
  if (lower == nullptr) return STATUS_INVALID_PARAMETER;
  lowerDevice = lower;
  Ops::FillIrpPool(*this, irpCount);
  NTSTATUS status = Ops::QueryBusInterface(*this);
  if (!NT_SUCCESS(status)) {
    DriverTrace(TRACE_LEVEL_ERROR, "CUSBCL::Init: bus interface query failed 0x%08x", status);
    return status;
  }
  status = QueryHighSpeed();
  if (!NT_SUCCESS(status)) return status;
  status = Ops::ReadDeviceDescriptor(*this);
  if (!NT_SUCCESS(status)) return status;
  status = Ops::ReadConfigurationDescriptor(*this);
  if (!NT_SUCCESS(status)) return status;
  // String descriptor 0 is read and kept although nothing here asks for strings: a device without it
  // cannot be started.
  return Ops::ReadLanguages(*this);
}

NTSTATUS CUSBCL::QueryHighSpeed() {
  // A second query into a copy of our own, so that the speed comes from the routine the bus hands out now.
  USB_BUS_INTERFACE_USBDI_V1 query{};
  const USB_BUS_INTERFACE_USBDI_V1 kept = busInterface;
  NTSTATUS status = Ops::QueryBusInterface(*this);
  query = busInterface;
  busInterface = kept;
  if (!NT_SUCCESS(status)) return status;
  highSpeed = query.IsDeviceHighSpeed != nullptr && query.IsDeviceHighSpeed(query.BusContext) != FALSE;
  if (query.InterfaceDereference != nullptr) query.InterfaceDereference(query.BusContext);
  return STATUS_SUCCESS;
}

PUSBD_INTERFACE_LIST_ENTRY CUSBCL::CreateInterfaceList(PULONG entryCount) {
  if (entryCount != nullptr) *entryCount = 0;
  if (configurationDescriptor == nullptr) return nullptr;
  const ULONG interfaces = configurationDescriptor->bNumInterfaces;
  const SIZE_T bytes = sizeof(USBD_INTERFACE_LIST_ENTRY) * (interfaces + 1);
  auto* list =
      static_cast<PUSBD_INTERFACE_LIST_ENTRY>(ExAllocatePoolWithTag(gPoolType, bytes, kPoolTagDriver));
  if (list == nullptr) return nullptr;
  RtlZeroMemory(list, bytes);
  ULONG filled = 0;
  for (ULONG number = 0; number < interfaces; ++number) {
    PUSB_INTERFACE_DESCRIPTOR found = USBD_ParseConfigurationDescriptorEx(
        configurationDescriptor, configurationDescriptor, static_cast<LONG>(number), 0, -1, -1, -1);
    if (found != nullptr) list[filled++].InterfaceDescriptor = found;
  }
  if (entryCount != nullptr) *entryCount = filled;
  return list;
}

void CUSBCL::ReleaseIrp(PIRP irp) { Ops::ReleaseIrp(*this, irp); }

}  // namespace drivers::iso
