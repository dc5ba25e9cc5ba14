#include "drivers/bulk/usb_device.h"

#include "drivers/bulk/driver.h"
#include "drivers/bulk/trace.h"
#include "drivers/common/usb_device_ops.h"

namespace {

using Ops = UsbDeviceOps<CUSBCL>;
constexpr ULONG kClientContractVersion = 0x602;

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
  Ops::Construct(*this, sizeof(UsbTransferContext));
}

CUSBCL::~CUSBCL() { Ops::Destroy(*this); }

NTSTATUS CUSBCL::OnTransferComplete(NTSTATUS, PURB, UsbTransferContext*) { return STATUS_SUCCESS; }

// --- start-up: bus interface, speed, descriptors ---

NTSTATUS CUSBCL::Init(PDEVICE_OBJECT lower, ULONG irpCount) {
  if (lower == nullptr) return STATUS_INVALID_PARAMETER;
  lowerDevice = lower;
  Ops::FillIrpPool(*this, irpCount);

  NTSTATUS status = Ops::QueryBusInterface(*this);
  if (!NT_SUCCESS(status)) {
    BlkTrace(TRACE_LEVEL_ERROR, "CUSBCL::Init: bus interface query failed 0x%08x", status);
    return status;
  }
  status = QueryBusSpeed();
  if (!NT_SUCCESS(status)) {
    BlkTrace(TRACE_LEVEL_ERROR, "CUSBCL::Init: bus speed query failed 0x%08x", status);
    return status;
  }

  status = Ops::ReadDeviceDescriptor(*this);
  if (!NT_SUCCESS(status)) return status;
  BlkTrace(TRACE_LEVEL_INFORMATION, "CUSBCL::Init: %s speed", SpeedName(superSpeed, highSpeed));

  status = Ops::ReadConfigurationDescriptor(*this);
  if (!NT_SUCCESS(status)) return status;
  // A device without string descriptors cannot be started.
  return Ops::ReadLanguages(*this);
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

NTSTATUS CUSBCL::GetStringDescriptor(USHORT languageId, PVOID buffer, ULONG length, PULONG received) {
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
  return Ops::GetDescriptor(*this, USB_STRING_DESCRIPTOR_TYPE, deviceDescriptor.iSerialNumber, languageId,
                            buffer, length, received);
}

// --- the parts both drivers share ---

NTSTATUS CUSBCL::ConfigurationRequest(PUSBD_INTERFACE_LIST_ENTRY interfaceList, ULONG entryCount) {
  return Ops::ConfigurationRequest(*this, interfaceList, entryCount);
}
NTSTATUS CUSBCL::StoreInterfaceInfo(ULONG slot, const USBD_INTERFACE_INFORMATION* interfaceInfo) {
  return Ops::StoreInterfaceInfo(*this, slot, interfaceInfo);
}
NTSTATUS CUSBCL::SelectAlternate(UCHAR interfaceNumber, UCHAR alternateSetting) {
  return Ops::SelectAlternate(*this, interfaceNumber, alternateSetting);
}
PUSBD_PIPE_INFORMATION CUSBCL::FindPipe(UCHAR endpointAddress) {
  return Ops::FindPipe(*this, endpointAddress);
}
NTSTATUS CUSBCL::SubmitUrbSync(PURB urb) { return Ops::SubmitUrbSync(*this, urb); }
NTSTATUS CUSBCL::BuildControlRequest(UCHAR bmRequestType, UCHAR bRequest, USHORT wValue, USHORT wIndex,
                                     USHORT wLength, PVOID data, ULONG* bytesTransferred) {
  return Ops::BuildControlRequest(*this, bmRequestType, bRequest, wValue, wIndex, wLength, data,
                                  bytesTransferred);
}
NTSTATUS CUSBCL::AbortPipe(PUSBD_PIPE_INFORMATION pipe) {
  return Ops::PipeRequest(*this, URB_FUNCTION_ABORT_PIPE, pipe);
}
NTSTATUS CUSBCL::ResetPipe(PUSBD_PIPE_INFORMATION pipe) {
  return Ops::PipeRequest(*this, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, pipe);
}
ULONG CUSBCL::GetPipeInterval(const USBD_PIPE_INFORMATION* pipe) const {
  return Ops::GetPipeInterval(*this, pipe);
}
ULONG CUSBCL::GetTransferDuration(ULONG packetCount, const USBD_PIPE_INFORMATION* pipe) const {
  return Ops::GetTransferDuration(*this, packetCount, pipe);
}
bool CUSBCL::IsEndpointIntervalSupported(const USB_ENDPOINT_DESCRIPTOR* endpoint) const {
  return Ops::IsEndpointIntervalSupported(*this, endpoint);
}
ULONG CUSBCL::IncrementIoCount() { return Ops::IncrementIoCount(*this); }
ULONG CUSBCL::DecrementIoCount() { return Ops::DecrementIoCount(*this); }
ULONG CUSBCL::IoCount() { return Ops::IoCount(*this); }
