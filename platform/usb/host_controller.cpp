#include "platform/usb/host_controller.h"

#include <algorithm>
#include <cstdio>

#include "platform/km/pnp.h"
#include "platform/km/registry_tree.h"
#include "platform/usb/usb_ioctl.h"
#include "platform/usb/usb_port.h"

namespace platform::usb {

namespace {

NTSTATUS PdoInternalDeviceControl(PDEVICE_OBJECT pdo, PIRP irp) {
  UsbPort* port = PortOfDispatch(pdo);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status;
  switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_INTERNAL_USB_SUBMIT_URB:
      return port->SubmitUrb(irp, static_cast<PURB>(stack->Parameters.Others.Argument1));
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS:
      if (auto* portStatus = static_cast<PULONG>(stack->Parameters.Others.Argument1))
        *portStatus = port->IsGone() ? 0 : USBD_PORT_ENABLED | USBD_PORT_CONNECTED;
      status = STATUS_SUCCESS;
      break;
    case IOCTL_INTERNAL_USB_RESET_PORT:
      status = port->IsGone() ? STATUS_NO_SUCH_DEVICE : STATUS_SUCCESS;
      break;
    default:
      status = STATUS_INVALID_DEVICE_REQUEST;
      break;
  }
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS PdoPnp(PDEVICE_OBJECT pdo, PIRP irp) { return PortOfDispatch(pdo)->DispatchPnp(irp); }

NTSTATUS PdoPower(PDEVICE_OBJECT, PIRP irp) {
  const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  if (minor == IRP_MN_SET_POWER || minor == IRP_MN_QUERY_POWER) irp->IoStatus.Status = STATUS_SUCCESS;
  const NTSTATUS status = irp->IoStatus.Status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS PdoLeaveAsIs(PDEVICE_OBJECT, PIRP irp) {
  const NTSTATUS status = irp->IoStatus.Status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

std::u16string Ascii(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// "USB\Class_cc&SubClass_ss&Prot_pp", "USB\Class_cc&SubClass_ss", "USB\Class_cc".
std::vector<std::u16string> ClassIds(UCHAR cls, UCHAR sub, UCHAR protocol) {
  char full[64], pair[64], single[64];
  std::snprintf(full, sizeof full, "USB\\Class_%02X&SubClass_%02X&Prot_%02X", cls, sub, protocol);
  std::snprintf(pair, sizeof pair, "USB\\Class_%02X&SubClass_%02X", cls, sub);
  std::snprintf(single, sizeof single, "USB\\Class_%02X", cls);
  std::vector<std::u16string> ids;
  for (const char* id : {full, pair, single}) ids.push_back(Ascii(id));
  return ids;
}

}  // namespace

HostController::HostController() {
  busDriver_ = platform::km::io::CreateDriverObject(u"usbhub");
  busDriver_->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = &PdoInternalDeviceControl;
  busDriver_->MajorFunction[IRP_MJ_PNP] = &PdoPnp;
  busDriver_->MajorFunction[IRP_MJ_POWER] = &PdoPower;
  busDriver_->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = &PdoLeaveAsIs;
}

HostController::~HostController() {
  std::vector<std::shared_ptr<UsbPort>> ports;
  {
    std::lock_guard guard(lock_);
    ports = ports_;
  }
  for (auto& port : ports) Unplug(port->Model());
  platform::km::io::DeleteDriverObject(busDriver_);
}

namespace {
// The text of string descriptor `index` in the device's first language; empty when it has none.
std::u16string StringText(const UsbDeviceModel& device, UCHAR index) {
  if (!index) return {};
  const std::vector<UCHAR> languages = device.StringDescriptor(0, 0);
  if (languages.size() < 4) return {};
  const std::vector<UCHAR> s =
      device.StringDescriptor(index, static_cast<USHORT>(languages[2] | languages[3] << 8));
  if (s.size() < 4 || s[1] != USB_STRING_DESCRIPTOR_TYPE) return {};
  std::u16string text;
  for (size_t i = 2; i + 1 < std::min<size_t>(s.size(), s[0]); i += 2)
    text.push_back(static_cast<char16_t>(s[i] | s[i + 1] << 8));
  return text;
}
}  // namespace

// The serial number string, when it can name a device instance (printable, no separators).
std::u16string HostController::SerialNumber(const UsbDeviceModel& device, const USB_DEVICE_DESCRIPTOR& d) {
  std::u16string text = StringText(device, d.iSerialNumber);
  for (char16_t c : text)
    if (c <= 0x20 || c >= 0x7F || c == u',' || c == u'\\') return {};
  return text;
}

std::vector<std::u16string> HostController::HardwareIds(const USB_DEVICE_DESCRIPTOR& d) {
  char full[64], brief[64];
  std::snprintf(full, sizeof full, "USB\\VID_%04X&PID_%04X&REV_%04X", d.idVendor, d.idProduct, d.bcdDevice);
  std::snprintf(brief, sizeof brief, "USB\\VID_%04X&PID_%04X", d.idVendor, d.idProduct);
  return {Ascii(full), Ascii(brief)};
}

std::vector<std::u16string> HostController::CompatibleIds(const UsbDeviceModel& device,
                                                         const USB_DEVICE_DESCRIPTOR& d) {
  // A class named by the device descriptor (but the ones that say "see the interfaces") is the device's.
  const bool classAtInterfaces = d.bDeviceClass == 0x00 || d.bDeviceClass == 0xEF;
  if (!classAtInterfaces) return ClassIds( d.bDeviceClass, d.bDeviceSubClass, d.bDeviceProtocol);
  // Windows gives a device of several interfaces to its generic parent driver, which makes one function of
  // each group of interfaces of a class and names it by that class. The machine has no generic parent: the
  // hub serves the device as a whole and reports the class ids of each such function, in interface order,
  // then the composite id Windows reports for the device itself.
  const std::vector<UCHAR> configuration = device.ConfigurationDescriptor(0);
  const UCHAR interfaces = configuration.size() >= 5 ? configuration[4] : 0;
  std::vector<std::u16string> ids;
  std::vector<UCHAR> classesSeen;
  for (size_t at = 0; at + 2 <= configuration.size() && configuration[at] >= 2; at += configuration[at]) {
    if (configuration[at + 1] != USB_INTERFACE_DESCRIPTOR_TYPE || at + 9 > configuration.size()) continue;
    const UCHAR* iface = &configuration[at];
    if (std::find(classesSeen.begin(), classesSeen.end(), iface[5]) != classesSeen.end()) continue;
    classesSeen.push_back(iface[5]);
    for (auto& id : ClassIds( iface[5], iface[6], iface[7])) ids.push_back(std::move(id));
  }
  if (interfaces > 1) ids.push_back(u"USB\\COMPOSITE");
  return ids;
}

std::vector<std::u16string> HostController::FunctionHardwareIds(const USB_DEVICE_DESCRIPTOR& d, UCHAR function) {
  std::vector<std::u16string> ids = HardwareIds(d);
  char suffix[8];
  std::snprintf(suffix, sizeof suffix, "&MI_%02X", function);
  for (auto& id : ids) id += Ascii(suffix);
  return ids;
}

std::vector<std::u16string> HostController::FunctionCompatibleIds(const UsbDeviceModel& device, UCHAR function) {
  const std::vector<UCHAR> configuration = device.ConfigurationDescriptor(0);
  for (size_t at = 0; at + 2 <= configuration.size() && configuration[at] >= 2; at += configuration[at]) {
    if (configuration[at + 1] != USB_INTERFACE_DESCRIPTOR_TYPE || at + 9 > configuration.size()) continue;
    const UCHAR* iface = &configuration[at];
    if (iface[2] != function) continue;
    return ClassIds(iface[5], iface[6], iface[7]);
  }
  return {};
}

std::u16string HostController::FunctionInstanceId(ULONG portNumber, UCHAR function) {
  // The generic parent names its functions after the parent's instance: one per port here.
  char text[32];
  std::snprintf(text, sizeof text, "7&%08X&0&%04X", 0x2C4A1E00u + portNumber, function);
  return Ascii(text);
}

PDEVICE_OBJECT HostController::Plug(std::shared_ptr<UsbDeviceModel> device, PlugOptions options) {
  if (!device || Find(device)) return nullptr;
  ULONG portNumber;
  {
    std::lock_guard guard(lock_);
    portNumber = nextPortNumber_++;
  }
  auto port = std::make_shared<UsbPort>(device, options, portNumber);
  if (!NT_SUCCESS(port->CreatePdo(busDriver_))) return nullptr;
  UsbPort::Register(port);
  {
    std::lock_guard guard(lock_);
    ports_.push_back(port);
  }
  device->Plugged();

  // The hub's own enumeration reads go straight to the model: the wire shows what client drivers send.
  std::vector<std::u16string> ids;
  std::vector<std::u16string> compatible;
  std::u16string instance;
  std::u16string product;
  if (USB_DEVICE_DESCRIPTOR d; ReadDeviceDescriptor(*device, &d)) {
    product = StringText(*device, d.iProduct);
    if (options.compositeFunction) {
      ids = FunctionHardwareIds(d, *options.compositeFunction);
      compatible = FunctionCompatibleIds(*device, *options.compositeFunction);
      instance = options.instanceId.empty() ? FunctionInstanceId(portNumber, *options.compositeFunction)
                                            : options.instanceId;
    } else {
      ids = HardwareIds(d);
      compatible = CompatibleIds(*device, d);
      instance = options.instanceId.empty() ? SerialNumber(*device, d) : options.instanceId;
    }
  } else {
    ids = {u"USB\\DEVICE_DESCRIPTOR_FAILURE"};  // what the hub reports for a device it cannot read
  }
  if (instance.empty()) instance = Ascii("5&0&0&" + std::to_string(portNumber));
  if (options.reportToPnp) {
    const std::u16string& id = ids.size() > 1 ? ids[1] : ids[0];
    platform::km::pnp::DeviceArrived(port->Pdo(), ids, id + u"\\" + instance, compatible);
    // The device text the hub reports (the product string) becomes the record's description, unless the
    // device installer gave it the installed driver's.
    platform::registry::Value installed;
    if (!product.empty()) {
      platform::registry::Key key;
      if (NT_SUCCESS(platform::registry::Tree().OpenKey(
              nullptr, std::u16string(platform::km::pnp::kEnumPath) + u"\\" + id + u"\\" + instance, &key)) &&
          !NT_SUCCESS(platform::registry::Tree().QueryValue(key, u"DeviceDesc", &installed)))
        platform::registry::Tree().SetValue(key, u"DeviceDesc", REG_SZ, product.c_str(),
                                            (product.size() + 1) * sizeof(char16_t));
    }
  }
  return port->Pdo();
}

void HostController::Unplug(const std::shared_ptr<UsbDeviceModel>& device) {
  std::shared_ptr<UsbPort> port = Find(device);
  if (!port) return;
  port->MarkGone();
  // Transfers failed by the loss complete before the function driver hears of it.
  KeFlushQueuedDpcs();
  // The PDO goes with the removal, which waits for the last file open on the device.
  auto deletePdo = [port] {
    KeFlushQueuedDpcs();
    port->DeletePdo();
  };
  if (port->Options().reportToPnp) {
    platform::km::pnp::DeviceSurpriseRemoved(port->Pdo());
    platform::km::pnp::DeviceRemoved(port->Pdo(), deletePdo);
  } else {
    deletePdo();
  }
  std::lock_guard guard(lock_);
  std::erase(ports_, port);
}

std::shared_ptr<UsbPort> HostController::Find(const std::shared_ptr<UsbDeviceModel>& device) const {
  std::lock_guard guard(lock_);
  for (const auto& port : ports_)
    if (port->Model() == device) return port;
  return nullptr;
}

PDEVICE_OBJECT HostController::Pdo(const std::shared_ptr<UsbDeviceModel>& device) const {
  auto port = Find(device);
  return port ? port->Pdo() : nullptr;
}

Wire& HostController::WireOf(const std::shared_ptr<UsbDeviceModel>& device) {
  static Wire none;  // a device that is not plugged has an empty wire
  auto port = Find(device);
  return port ? port->GetWire() : none;
}

void HostController::SetCompletionMode(const std::shared_ptr<UsbDeviceModel>& device, CompletionMode mode) {
  if (auto port = Find(device)) port->SetCompletionMode(mode);
}

void HostController::RefuseNextIso(const std::shared_ptr<UsbDeviceModel>& device, UCHAR endpoint,
                                   USBD_STATUS status, std::function<void()> then) {
  if (auto port = Find(device)) port->RefuseNextIso(endpoint, status, std::move(then));
}

void HostController::SetCapabilityQueriesSupported(const std::shared_ptr<UsbDeviceModel>& device,
                                                   bool supported) {
  if (auto port = Find(device)) port->SetCapabilityQueriesSupported(supported);
}

size_t HostController::PendingTransfers(const std::shared_ptr<UsbDeviceModel>& device) const {
  auto port = Find(device);
  return port ? port->PendingTransfers() : 0;
}

}  // namespace platform::usb
