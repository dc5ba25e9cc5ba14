/*
 * Sets up the bus-facing base device. Init stores the lower device, fills the IRP pool and then
 * queries the bus interface, the bus speed, the device and configuration descriptors and the
 * language list, returning the first failure. QueryBusSpeed sets the speed flags that the speed
 * trace and packet sizing read. GetStringDescriptor checks a language against the cached string
 * descriptor 0 and then fetches the serial-number string.
 */
#include "drivers/bulk/usb_device.h"

#include "drivers/bulk/driver.h"
#include "drivers/bulk/trace.h"
#include "drivers/common/usb_device_ops.h"

namespace drivers::bulk {

namespace {

using Ops = UsbDeviceOps<CUSBCL>;
constexpr ULONG kClientContractVersion = 0x602;

// Super is tested before high, so a super-speed device is labelled super, not high.
const char* SpeedName(bool superSpeed, bool highSpeed) {
  return superSpeed ? "super" : highSpeed ? "high" : "full";
}

}  // namespace

// Members start empty. Ops::Construct receives the size of one UsbTransferContext for the rest of
// the set-up.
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
  // Stored first: the IRP pool and every query below go through the lower device.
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

// If handle creation fails, that status is returned and the flags keep their old values. Super
// speed is asked only after high speed succeeds, so superSpeed implies highSpeed. High succeeding
// and super failing gives high speed: 512-byte bulk packets.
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
  // Language IDs follow the 2-byte header. A 6-byte descriptor holds (6 - 2) / 2 = 2 IDs, copied
  // byte-wise because they need not be aligned.
  const UCHAR* ids = reinterpret_cast<const UCHAR*>(languages) + 2;
  const ULONG idCount = (languagesLength - 2) / 2;
  auto idAt = [ids](ULONG i) {
    USHORT id;
    RtlCopyMemory(&id, ids + 2 * i, sizeof(id));
    return id;
  };
  // 0 takes the first listed language; any other ID must appear in the list, or the request fails
  // without touching the bus.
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

}  // namespace drivers::bulk
