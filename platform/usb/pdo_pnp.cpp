// Plug and Play on the PDO, and the USBDI bus interface it hands out.
#include <cstring>

#include "platform/usb/bus_interface.h"
#include "platform/usb/usb_port.h"

namespace platform::usb {

namespace {

// BusContext is the PDO, so a client holding the interface after the device left finds no port.
std::shared_ptr<UsbPort> PortOf(PVOID busContext) {
  return UsbPort::FromPdo(static_cast<PDEVICE_OBJECT>(busContext));
}

void GetUsbdiVersion(PVOID busContext, PUSBD_VERSION_INFORMATION version, PULONG hcdCapabilities) {
  auto port = PortOf(busContext);
  if (version) {
    version->USBDI_Version = USBDI_VERSION;
    version->Supported_USB_Version = port && port->Model()->Speed() == UsbSpeed::Super ? 0x0300 : 0x0200;
  }
  if (hcdCapabilities) *hcdCapabilities = 0;
}

NTSTATUS QueryBusTime(PVOID busContext, PULONG currentUsbFrame) {
  if (!PortOf(busContext)) return STATUS_NO_SUCH_DEVICE;
  if (currentUsbFrame) *currentUsbFrame = CurrentFrameNumber();
  return STATUS_SUCCESS;
}

NTSTATUS SubmitIsoOutUrb(PVOID, PURB) { return STATUS_NOT_SUPPORTED; }

NTSTATUS QueryBusInformation(PVOID, ULONG, PVOID, PULONG, PULONG) { return STATUS_NOT_SUPPORTED; }

BOOLEAN IsDeviceHighSpeed(PVOID busContext) {
  auto port = PortOf(busContext);
  return port && port->Model()->Speed() >= UsbSpeed::High;
}

}  // namespace

void UsbBusInterfaceReference(PVOID context) {
  if (auto port = PortOf(context)) ++port->busInterfaceReferences_;
}

void UsbBusInterfaceDereference(PVOID context) {
  if (auto port = PortOf(context)) --port->busInterfaceReferences_;
}

NTSTATUS UsbBusInterfaceQuery(UsbPort* port, PIRP irp) {
  auto& q = IoGetCurrentIrpStackLocation(irp)->Parameters.QueryInterface;
  if (!q.InterfaceType || !IsEqualGUID(*q.InterfaceType, USB_BUS_INTERFACE_USBDI_GUID))
    return irp->IoStatus.Status;  // not ours: the status stays as the sender preset it
  if (!q.Interface || q.Version > USB_BUSIF_USBDI_VERSION_1) return STATUS_NOT_SUPPORTED;
  const size_t needed = q.Version == USB_BUSIF_USBDI_VERSION_1 ? sizeof(USB_BUS_INTERFACE_USBDI_V1)
                                                               : sizeof(USB_BUS_INTERFACE_USBDI_V0);
  if (q.Size < needed) return STATUS_INVALID_PARAMETER;

  // V0 is the first 64 bytes of V1.
  USB_BUS_INTERFACE_USBDI_V1 bus{};
  bus.Size = static_cast<USHORT>(needed);
  bus.Version = q.Version;
  bus.BusContext = port->Pdo();
  bus.InterfaceReference = &UsbBusInterfaceReference;
  bus.InterfaceDereference = &UsbBusInterfaceDereference;
  bus.GetUSBDIVersion = &GetUsbdiVersion;
  bus.QueryBusTime = &QueryBusTime;
  bus.SubmitIsoOutUrb = &SubmitIsoOutUrb;
  bus.QueryBusInformation = &QueryBusInformation;
  bus.IsDeviceHighSpeed = &IsDeviceHighSpeed;
  std::memcpy(q.Interface, &bus, needed);
  // Handed out referenced, as every query-interface answer is.
  ++port->busInterfaceReferences_;
  return STATUS_SUCCESS;
}

NTSTATUS UsbPort::DispatchPnp(PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status = irp->IoStatus.Status;
  TakenBack held;
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
      std::lock_guard guard(lock_);
      removed_ = false;
      status = STATUS_SUCCESS;
      break;
    }
    case IRP_MN_QUERY_INTERFACE:
      status = UsbBusInterfaceQuery(this, irp);
      break;
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
      status = STATUS_SUCCESS;
      break;
    case IRP_MN_REMOVE_DEVICE: {
      // The function driver is gone: the hub deconfigures the device and takes back what it still held.
      // The PDO itself goes when the device leaves the port.
      std::lock_guard guard(lock_);
      removed_ = true;
      DropPipesLocked(std::nullopt, held);
      interfaces_.clear();
      configuration_.clear();
      configurationHandle_ = nullptr;
      status = STATUS_SUCCESS;
      break;
    }
    default:
      break;
  }
  CancelAll(held, IsGone() ? USBD_STATUS_DEVICE_GONE : USBD_STATUS_CANCELED);
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

}  // namespace platform::usb
