// What the bus offers besides URBs: the USBDI bus interface through IRP_MN_QUERY_INTERFACE, the client
// contract handle with its speed capability queries, and the ids a plugged device reports.
#include "usb_test_support.h"

namespace usbtest {
namespace {

// Handles created below are allocated with this tag, which HandleCreationRefusals uses to make
// that allocation fail.
constexpr ULONG kTag = platform::km::pool::MakeTag("USBA");

// Sends IRP_MN_QUERY_INTERFACE to the PDO and returns its final status; on success the bus fills
// the caller's interface record.
NTSTATUS QueryInterface(PDEVICE_OBJECT pdo, const GUID& type, USHORT size, USHORT version, void* interface) {
  PIRP irp = IoAllocateIrp(pdo->StackSize, FALSE);
  // PnP IRPs start as STATUS_NOT_SUPPORTED, so a handler that ignores the request leaves that
  // status.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_PNP;
  next->MinorFunction = IRP_MN_QUERY_INTERFACE;
  next->Parameters.QueryInterface.InterfaceType = &type;
  next->Parameters.QueryInterface.Size = size;
  next->Parameters.QueryInterface.Version = version;
  next->Parameters.QueryInterface.Interface = static_cast<PINTERFACE>(interface);
  next->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  // Returning STATUS_MORE_PROCESSING_REQUIRED stops completion, so the IRP remains the caller's to
  // read and free; the routine runs on success, error and cancel alike.
  IoSetCompletionRoutine(
      irp,
      [](PDEVICE_OBJECT, PIRP, PVOID event) -> NTSTATUS {
        KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
      },
      &done, TRUE, TRUE, TRUE);
  // The wait happens only when the IRP is pending; a synchronous completion has already set the
  // status.
  if (IoCallDriver(pdo, irp) == STATUS_PENDING)
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  const NTSTATUS status = irp->IoStatus.Status;
  IoFreeIrp(irp);
  return status;
}

class BusServices : public PluggedDevice, public ::testing::WithParamInterface<UsbSpeed> {
 protected:
  // Each test runs once per speed, with completions delivered from DPCs.
  void SetUp() override { Plug(GetParam(), CompletionMode::Dpc); }
};

TEST_P(BusServices, UsbdiBusInterfaceVersion1) {
  USB_BUS_INTERFACE_USBDI_V1 bus{};
  ASSERT_EQ(QueryInterface(pdo, USB_BUS_INTERFACE_USBDI_GUID, sizeof bus, USB_BUSIF_USBDI_VERSION_1, &bus),
            STATUS_SUCCESS);
  EXPECT_EQ(bus.Size, 72);
  EXPECT_EQ(bus.Version, 1);
  ASSERT_NE(bus.IsDeviceHighSpeed, nullptr);
  // Full speed reports false; High and Super report true.
  EXPECT_EQ(bus.IsDeviceHighSpeed(bus.BusContext) != FALSE, GetParam() != UsbSpeed::Full);
  USBD_VERSION_INFORMATION version{};
  // Preset to 99 so that a capabilities value of 0 shows the call wrote it.
  ULONG capabilities = 99;
  bus.GetUSBDIVersion(bus.BusContext, &version, &capabilities);
  EXPECT_EQ(version.USBDI_Version, USBDI_VERSION);
  EXPECT_EQ(capabilities, 0u);
  ULONG frame = 0;
  EXPECT_EQ(bus.QueryBusTime(bus.BusContext, &frame), STATUS_SUCCESS);
  // Releases the reference the successful query added to the interface.
  bus.InterfaceDereference(bus.BusContext);
}

TEST_P(BusServices, QueryInterfaceRefusals) {
  struct Case {
    const char* name;
    const GUID* type;
    USHORT size, version;
    NTSTATUS status;
  };
  // A type the bus does not know, so the IRP keeps its preset status.
  const GUID other = {0x12345678, 0, 0, {0}};
  const Case cases[] = {
      {"another interface keeps the preset status", &other, 72, 1, STATUS_NOT_SUPPORTED},
      {"record too small", &USB_BUS_INTERFACE_USBDI_GUID, 64, 1, STATUS_INVALID_PARAMETER},
      {"unknown version", &USB_BUS_INTERFACE_USBDI_GUID, 72, 7, STATUS_NOT_SUPPORTED},
      {"version 0", &USB_BUS_INTERFACE_USBDI_GUID, 64, 0, STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    USB_BUS_INTERFACE_USBDI_V1 bus{};
    EXPECT_EQ(QueryInterface(pdo, *c.type, c.size, c.version, &bus), c.status) << c.name;
    if (NT_SUCCESS(c.status)) {
      EXPECT_EQ(bus.Size, 64) << c.name;
      EXPECT_EQ(bus.IsDeviceHighSpeed, nullptr) << "a version 0 record ends before this member";
      // Each successful query took a reference, so each releases one.
      bus.InterfaceDereference(bus.BusContext);
    }
  }
}

TEST_P(BusServices, CapabilityQueriesFollowTheSpeedAndTheKnob) {
  struct Case {
    bool supported;
    NTSTATUS high, super;
  };
  const UsbSpeed speed = GetParam();
  const Case cases[] = {
      {true, speed >= UsbSpeed::High ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED,
       speed == UsbSpeed::Super ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED},
      {false, STATUS_NOT_SUPPORTED, STATUS_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    hc->SetCapabilityQueriesSupported(device, c.supported);
    USBD_HANDLE handle = nullptr;
    // A new handle per case, so each query sees the knob value set just before it.
    ASSERT_EQ(USBD_CreateHandle(pdo, pdo, USBD_CLIENT_CONTRACT_VERSION_602, kTag, &handle), STATUS_SUCCESS);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(USBD_QueryUsbCapability(handle, &GUID_USB_CAPABILITY_DEVICE_CONNECTION_HIGH_SPEED_COMPATIBLE, 0,
                                      nullptr, nullptr),
              c.high);
    EXPECT_EQ(USBD_QueryUsbCapability(handle, &GUID_USB_CAPABILITY_DEVICE_CONNECTION_SUPER_SPEED_COMPATIBLE,
                                      0, nullptr, nullptr),
              c.super);
    USBD_CloseHandle(handle);
  }
}

TEST_P(BusServices, HandleCreationRefusals) {
  // Preset to a non-null value so the test can see a failed creation clear it.
  USBD_HANDLE handle = reinterpret_cast<USBD_HANDLE>(1);
  // 0x600 is not a contract version the bus accepts.
  EXPECT_EQ(USBD_CreateHandle(pdo, pdo, 0x600, kTag, &handle), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(handle, nullptr);
  // A device object that is not at the bottom of a USB stack.
  PDEVICE_OBJECT stranger;
  // A plain device object on the bus driver, which is not a USB PDO.
  ASSERT_EQ(IoCreateDevice(hc->BusDriver(), 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &stranger),
            STATUS_SUCCESS);
  EXPECT_EQ(USBD_CreateHandle(stranger, stranger, USBD_CLIENT_CONTRACT_VERSION_602, kTag, &handle),
            STATUS_NOT_SUPPORTED);
  IoDeleteDevice(stranger);
  // The handle is pool of the caller's tag: failing that pool fails the creation.
  platform::km::pool::ScopedFailures failures;
  // The following handle allocation with kTag fails, so creation reports out of resources.
  platform::km::pool::FailByTag(kTag, 1);
  EXPECT_EQ(USBD_CreateHandle(pdo, pdo, USBD_CLIENT_CONTRACT_VERSION_602, kTag, &handle),
            STATUS_INSUFFICIENT_RESOURCES);
}

TEST_P(BusServices, PortStatusAndFrameNumber) {
  ULONG portStatus = 0;
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  // Internal device control; Argument1 points at the ULONG the bus fills with the port flags.
  PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_GET_PORT_STATUS, pdo, nullptr, 0, nullptr, 0,
                                           TRUE, &event, &iosb);
  IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = &portStatus;
  if (IoCallDriver(pdo, irp) == STATUS_PENDING)
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
  EXPECT_EQ(portStatus, USBD_PORT_ENABLED | USBD_PORT_CONNECTED);

  // The manual clock moves only when Advance is called, so the two frame numbers differ by exactly
  // what is advanced.
  platform::km::clock::ScopedManual manual;
  URB urb{};
  urb.UrbHeader.Length = sizeof(_URB_GET_CURRENT_FRAME_NUMBER);
  urb.UrbHeader.Function = URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
  ASSERT_EQ(SubmitSync(pdo, &urb), STATUS_SUCCESS);
  // The same URB is submitted again below; only its FrameNumber is compared.
  const ULONG first = urb.UrbGetCurrentFrameNumber.FrameNumber;
  platform::km::clock::Advance(5 * platform::km::clock::kTicksPerMillisecond);
  ASSERT_EQ(SubmitSync(pdo, &urb), STATUS_SUCCESS);
  EXPECT_EQ(urb.UrbGetCurrentFrameNumber.FrameNumber, first + 5) << "one frame per millisecond of the clock";
}

INSTANTIATE_TEST_SUITE_P(Speeds, BusServices,
                         ::testing::Values(UsbSpeed::Full, UsbSpeed::High, UsbSpeed::Super),
                         [](const auto& info) { return platform::usb::SpeedName(info.param); });

TEST(HardwareIds, CarryVendorProductAndRevision) {
  USB_DEVICE_DESCRIPTOR d{};
  // The hex digits come out in upper case (7a70 becomes 7A70), and bcdDevice gives four digits
  // after REV_; the more specific id comes first.
  d.idVendor = 0x1209;
  d.idProduct = 0x7a70;
  d.bcdDevice = 0x0102;
  EXPECT_EQ(HostController::HardwareIds(d),
            (std::vector<std::u16string>{u"USB\\VID_1209&PID_7A70&REV_0102", u"USB\\VID_1209&PID_7A70"}));
}

}  // namespace
}  // namespace usbtest
