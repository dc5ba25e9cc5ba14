/*
 * Helpers that the USB tests share for sending URBs to a simulated device's PDO, either waiting
 * for each one or keeping an IRP in flight. SubmitSync builds an internal device-control IRP per
 * URB and blocks until it completes. AsyncUrb owns one IRP that it reuses for every submission,
 * with a completion routine that counts completions, records the IRQL and signals an event that
 * Wait blocks on. The builders return filled URBs by value, so the caller keeps each one alive
 * while the bus holds it. PluggedDevice plugs a model into a new host controller; Configure must
 * run before SelectAlternate, which uses the configuration handle that Configure stores.
 */
#include "usb_test_support.h"

#include <cstring>

namespace usbtest {

NTSTATUS SubmitSync(PDEVICE_OBJECT pdo, URB* urb) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  // The internal flag makes this an internal device-control IRP; the URB pointer is attached
  // afterwards in the next stack location, where the bus reads it.
  PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, pdo, nullptr, 0, nullptr, 0, TRUE,
                                           &event, &iosb);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
  NTSTATUS status = IoCallDriver(pdo, irp);
  // The event and the status block are only read when the call pends; a non-pending return is
  // already the final status.
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    status = iosb.Status;
  }
  return status;
}

NTSTATUS SelectConfiguration(PDEVICE_OBJECT pdo, Bytes configuration, USBD_CONFIGURATION_HANDLE* handle) {
  auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration.data());
  std::vector<USBD_INTERFACE_LIST_ENTRY> list;
  // Alternate 0 is chosen for every interface; the streaming settings are selected afterwards with
  // SelectAlternate.
  for (UCHAR n = 0; n < config->bNumInterfaces; ++n)
    list.push_back({USBD_ParseConfigurationDescriptorEx(config, config, n, 0, -1, -1, -1), nullptr});
  list.push_back({nullptr, nullptr});
  PURB urb = USBD_CreateConfigurationRequestEx(config, list.data());
  if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
  const NTSTATUS status = SubmitSync(pdo, urb);
  *handle = urb->UrbSelectConfiguration.ConfigurationHandle;
  ExFreePool(urb);
  return status;
}

// The IRP gets as many stack locations as the PDO needs; the event is a notification event, so it
// stays signalled until Submit clears it.
AsyncUrb::AsyncUrb(PDEVICE_OBJECT pdo) : pdo_(pdo), irp_(IoAllocateIrp(pdo->StackSize, FALSE)) {
  KeInitializeEvent(&done_, NotificationEvent, FALSE);
}

AsyncUrb::~AsyncUrb() { IoFreeIrp(irp_); }

NTSTATUS AsyncUrb::Submit(URB* urb) {
  // The first submission uses the freshly allocated IRP, and every later one resets it for reuse.
  if (everSubmitted_) IoReuseIrp(irp_, STATUS_SUCCESS);
  everSubmitted_ = true;
  // Clearing the event and the count makes Wait and Completions describe only this submission.
  KeClearEvent(&done_);
  completions_ = 0;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp_);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = urb;
  // The routine runs on success, error and cancellation alike, so every outcome signals the event.
  IoSetCompletionRoutine(irp_, &AsyncUrb::OnComplete, this, TRUE, TRUE, TRUE);
  return IoCallDriver(pdo_, irp_);
}

NTSTATUS AsyncUrb::OnComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* self = static_cast<AsyncUrb*>(context);
  // Tests compare this value with DISPATCH_LEVEL in both completion modes.
  self->irql_ = KeGetCurrentIrql();
  ++self->completions_;
  KeSetEvent(&self->done_, IO_NO_INCREMENT, FALSE);
  (void)irp;
  return STATUS_MORE_PROCESSING_REQUIRED;  // the IRP stays ours for the next transfer
}

// Blocks until the current submission completes; because the event stays signalled, further calls
// return at once with the same status.
NTSTATUS AsyncUrb::Wait() {
  KeWaitForSingleObject(&done_, Executive, KernelMode, FALSE, nullptr);
  return irp_->IoStatus.Status;
}

URB DescriptorUrb(UCHAR type, UCHAR index, USHORT language, void* buffer, ULONG length) {
  URB urb{};
  UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), type, index, language, buffer,
                               nullptr, length, nullptr);
  return urb;
}

URB VendorClassUrb(USHORT function, ULONG flags, UCHAR request, USHORT value, USHORT index, void* buffer,
                   ULONG length) {
  URB urb{};
  UsbBuildVendorRequest(&urb, function, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), flags, 0, request,
                        value, index, buffer, nullptr, length, nullptr);
  return urb;
}

URB BulkUrb(USBD_PIPE_HANDLE pipe, void* buffer, ULONG length, ULONG flags) {
  URB urb{};
  UsbBuildInterruptOrBulkTransferRequest(&urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), pipe, buffer, nullptr,
                                         length, flags, nullptr);
  return urb;
}

// Fills only the header and the pipe handle, which is all the abort and reset requests carry.
URB PipeUrb(USHORT function, USBD_PIPE_HANDLE pipe) {
  URB urb{};
  urb.UrbHeader.Length = sizeof(_URB_PIPE_REQUEST);
  urb.UrbHeader.Function = function;
  urb.UrbPipeRequest.PipeHandle = pipe;
  return urb;
}

void PluggedDevice::Plug(UsbSpeed speed, CompletionMode mode) {
  Plug(sim::devices::fixtures::MakeBulkAudioDevice(speed), mode);
}

void PluggedDevice::Plug(std::shared_ptr<SimUsbDevice> model, CompletionMode mode) {
  // Each plug gets a new host controller, so no state carries over between tests.
  hc = std::make_unique<HostController>();
  device = std::move(model);
  configuration = device->ConfigurationDescriptor(0);
  PlugOptions options;
  options.completion = mode;
  // PnP is not told of the device, so no function driver is loaded and the tests talk to the PDO
  // directly.
  options.reportToPnp = false;
  pdo = hc->Plug(device, options);
  ASSERT_NE(pdo, nullptr);
}

void PluggedDevice::TearDown() {
  hc.reset();  // unplugs
}

NTSTATUS PluggedDevice::Configure() { return SelectConfiguration(pdo, configuration, &configurationHandle); }

NTSTATUS PluggedDevice::SelectAlternate(UCHAR interfaceNumber, UCHAR alternate,
                                        std::vector<USBD_PIPE_INFORMATION>* pipes) {
  auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration.data());
  PUSB_INTERFACE_DESCRIPTOR d =
      USBD_ParseConfigurationDescriptorEx(config, config, interfaceNumber, alternate, -1, -1, -1);
  // If no descriptor is found for that alternate, zero endpoints are assumed; one endpoint gives
  // 56 + 24 = 80 bytes.
  const UCHAR endpoints = d ? d->bNumEndpoints : 0;
  std::vector<UCHAR> storage(GET_SELECT_INTERFACE_REQUEST_SIZE(endpoints));
  auto* urb = reinterpret_cast<PURB>(storage.data());
  UsbBuildSelectInterfaceRequest(urb, static_cast<USHORT>(storage.size()), configurationHandle,
                                 interfaceNumber, alternate);
  const NTSTATUS status = SubmitSync(pdo, urb);
  if (pipes) {
    pipes->clear();
    PUSBD_PIPE_INFORMATION p = urb->UrbSelectInterface.Interface.Pipes;
    // Pipes are copied only on success, so a failed select leaves the list empty.
    for (ULONG i = 0; NT_SUCCESS(status) && i < urb->UrbSelectInterface.Interface.NumberOfPipes; ++i)
      pipes->push_back(p[i]);
  }
  return status;
}

std::pair<USBD_PIPE_HANDLE, USBD_PIPE_HANDLE> PluggedDevice::OpenStreamingPipes() {
  EXPECT_EQ(Configure(), STATUS_SUCCESS);
  std::vector<USBD_PIPE_INFORMATION> render, capture;
  EXPECT_EQ(SelectAlternate(1, 1, &render), STATUS_SUCCESS);
  EXPECT_EQ(SelectAlternate(2, 1, &capture), STATUS_SUCCESS);
  // Interface 1 gives the render pipe and interface 2 gives the capture pipe, each in alternate 1;
  // unless each yields exactly one pipe, both handles come back null.
  if (render.size() != 1 || capture.size() != 1) return {nullptr, nullptr};
  return {render[0].PipeHandle, capture[0].PipeHandle};
}

}  // namespace usbtest
