// Pulling a device out under a function driver: the transfer it has in flight fails with the device-loss
// statuses, every later request fails the same way, and the driver hears of surprise removal, then removal.
#include <mutex>
#include <string>

#include "platform/km/pnp.h"
#include "platform/km/registry_tree.h"
#include "usb_test_support.h"

namespace usbtest {
namespace {

// A minimal USB function driver: at start it configures the device, selects the capture interface's
// streaming setting and keeps one inbound transfer in flight; on surprise removal it tries one more
// descriptor read. It records what it saw.
struct Observed {
  // Guards only the events list; the status fields below are written without it.
  std::mutex lock;
  std::vector<std::string> events;
  // Every status starts as pending, so a test can tell whether the matching step ever happened.
  NTSTATUS transferStatus = STATUS_PENDING;
  USBD_STATUS transferUsbd = USBD_STATUS_PENDING;
  NTSTATUS laterStatus = STATUS_PENDING;
  USBD_STATUS laterUsbd = USBD_STATUS_PENDING;
  void Add(std::string e) {
    std::lock_guard g(lock);
    events.push_back(std::move(e));
  }
};
// Set in SetUp and cleared in TearDown; every driver callback dereferences it, so the driver may
// run only between the two.
Observed* gObserved = nullptr;

struct FdoExtension {
  PDEVICE_OBJECT lower;
  PIRP transferIrp;
  URB transferUrb;
  UCHAR buffer[64];
};

// Records the IRP and URB statuses of the in-flight transfer, then returns
// STATUS_MORE_PROCESSING_REQUIRED so the IRP stays with this driver until the remove branch frees
// it.
NTSTATUS TransferDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* ext = static_cast<FdoExtension*>(context);
  gObserved->transferStatus = irp->IoStatus.Status;
  gObserved->transferUsbd = ext->transferUrb.UrbHeader.Status;
  gObserved->Add("transfer done");
  return STATUS_MORE_PROCESSING_REQUIRED;
}

void StartStreaming(FdoExtension* ext) {
  UCHAR head[9];
  URB read = DescriptorUrb(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, head, sizeof head);
  ASSERT_EQ(SubmitSync(ext->lower, &read), STATUS_SUCCESS);
  // Reads only the 9-byte configuration header first, so the full length can be taken from its
  // bytes 2 and 3 (low byte first); for example 0x22 and 0x01 give 0x22 | 0x0100 = 290 bytes for
  // the second read.
  std::vector<UCHAR> config(head[2] | head[3] << 8);
  read = DescriptorUrb(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, config.data(),
                       static_cast<ULONG>(config.size()));
  ASSERT_EQ(SubmitSync(ext->lower, &read), STATUS_SUCCESS);

  auto* cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
  // Interfaces 0 and 1 get alternate 0 and interface 2 gets alternate 1, so only the third entry's
  // pipes are used for streaming; the final null entry ends the list.
  USBD_INTERFACE_LIST_ENTRY list[] = {
      {USBD_ParseConfigurationDescriptorEx(cd, cd, 0, 0, -1, -1, -1), nullptr},
      {USBD_ParseConfigurationDescriptorEx(cd, cd, 1, 0, -1, -1, -1), nullptr},
      {USBD_ParseConfigurationDescriptorEx(cd, cd, 2, 1, -1, -1, -1), nullptr},
      {nullptr, nullptr}};
  PURB select = USBD_CreateConfigurationRequestEx(cd, list);
  ASSERT_NE(select, nullptr);
  ASSERT_EQ(SubmitSync(ext->lower, select), STATUS_SUCCESS);
  // The handle is read through the list entry, which the select request filled in, and it is read
  // before the request URB is freed.
  const USBD_PIPE_HANDLE pipe = list[2].Interface->Pipes[0].PipeHandle;
  ExFreePool(select);

  // The IRP and its URB live in the device extension because the transfer stays in flight after
  // this function returns; the IRP is freed in the remove branch.
  ext->transferIrp = IoAllocateIrp(ext->lower->StackSize, FALSE);
  // These are the same flags the bulk driver's capture path sends; short-OK lets a smaller answer
  // than 64 bytes succeed.
  ext->transferUrb =
      BulkUrb(pipe, ext->buffer, sizeof ext->buffer,
              USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP | USBD_SHORT_TRANSFER_OK);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(ext->transferIrp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = &ext->transferUrb;
  IoSetCompletionRoutine(ext->transferIrp, &TransferDone, ext, TRUE, TRUE, TRUE);
  // The device model holds inbound transfers until it is told to answer, so the call must pend
  // here; the removal test depends on it still being in flight.
  EXPECT_EQ(IoCallDriver(ext->lower, ext->transferIrp), STATUS_PENDING);
}

NTSTATUS TestPnp(PDEVICE_OBJECT fdo, PIRP irp) {
  auto* ext = static_cast<FdoExtension*>(fdo->DeviceExtension);
  // Start, surprise removal and remove are handled; every other minor code is passed down
  // unchanged.
  const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  PDEVICE_OBJECT lower = ext->lower;
  switch (minor) {
    case IRP_MN_START_DEVICE: {
      // The start IRP is forwarded before streaming begins, because the lower device must be
      // started before it accepts URBs.
      IoSkipCurrentIrpStackLocation(irp);
      const NTSTATUS status = IoCallDriver(lower, irp);  // the PDO completes at once
      gObserved->Add("start");
      StartStreaming(ext);
      return status;
    }
    case IRP_MN_SURPRISE_REMOVAL: {
      gObserved->Add("surprise removal");
      // Sends one more descriptor read after surprise removal; the test expects it to fail with
      // the same device-loss statuses as the pending transfer. The IRP is then passed down below
      // the switch.
      UCHAR device[18];
      URB later = DescriptorUrb(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, device, sizeof device);
      gObserved->laterStatus = SubmitSync(lower, &later);
      gObserved->laterUsbd = later.UrbHeader.Status;
      break;
    }
    case IRP_MN_REMOVE_DEVICE: {
      gObserved->Add("remove");
      // The transfer IRP is null only if start never ran, since AddDevice zeroes the extension; in
      // the expected order the transfer has already completed before remove arrives.
      if (ext->transferIrp) IoFreeIrp(ext->transferIrp);
      // The remove IRP is forwarded before the detach, which needs the lower pointer, and before
      // the delete, which frees the extension that holds it.
      IoSkipCurrentIrpStackLocation(irp);
      const NTSTATUS status = IoCallDriver(lower, irp);
      IoDetachDevice(lower);
      IoDeleteDevice(fdo);
      return status;
    }
    default:
      break;
  }
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(lower, irp);
}

NTSTATUS TestAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT fdo;
  NTSTATUS status =
      IoCreateDevice(driver, sizeof(FdoExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
  if (!NT_SUCCESS(status)) return status;
  auto* ext = static_cast<FdoExtension*>(fdo->DeviceExtension);
  *ext = {};
  ext->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
  // Clears the initializing flag so the device can be started once AddDevice returns.
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

void TestUnload(PDRIVER_OBJECT) { gObserved->Add("unload"); }

NTSTATUS TestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->DriverExtension->AddDevice = &TestAddDevice;
  driver->MajorFunction[IRP_MJ_PNP] = &TestPnp;
  driver->DriverUnload = &TestUnload;
  return STATUS_SUCCESS;
}

// Runs each test once per completion mode; the driver callbacks report into the observed member
// through gObserved.
class Removal : public ::testing::TestWithParam<CompletionMode> {
 protected:
  void SetUp() override {
    // The registry tree and PnP state are reset so that services and devices from an earlier test
    // do not match this one.
    platform::registry::ResetTree();
    platform::km::pnp::Reset();
    gObserved = &observed;
    device = sim::devices::fixtures::MakeBulkAudioDevice(UsbSpeed::High);
    const auto ids = HostController::HardwareIds(
        *reinterpret_cast<const USB_DEVICE_DESCRIPTOR*>(device->DeviceDescriptor().data()));
    platform::km::pnp::DriverImage image;
    image.entry = &TestDriverEntry;
    // Installs the test driver for the second hardware ID the host controller derives from the
    // device descriptor, so plugging the device loads it.
    ASSERT_EQ(platform::km::pnp::InstallService(u"usbtestfn", image, {ids[1]}), STATUS_SUCCESS);
  }
  void TearDown() override {
    // The host controller is destroyed first, while gObserved still points at observed and can
    // record events raised during that teardown.
    hc.reset();
    platform::km::pnp::Reset();
    gObserved = nullptr;
  }

  Observed observed;
  std::shared_ptr<SimUsbDevice> device;
  std::unique_ptr<HostController> hc = std::make_unique<HostController>();
};

TEST_P(Removal, UnplugMidTransferFailsThePendingAndEveryLaterRequest) {
  PlugOptions options;
  options.completion = GetParam();
  PDEVICE_OBJECT pdo = hc->Plug(device, options);
  ASSERT_NE(pdo, nullptr);
  ASSERT_TRUE(platform::km::pnp::IsDriverLoaded(u"usbtestfn"));
  // The start routine's transfer is held by the model on endpoint 0x81 and has not completed yet.
  EXPECT_EQ(device->PendingCount(0x81), 1u);
  EXPECT_EQ(observed.transferStatus, STATUS_PENDING);

  hc->Unplug(device);

  EXPECT_EQ(observed.transferStatus, STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(observed.transferUsbd, USBD_STATUS_DEVICE_GONE);
  EXPECT_EQ(observed.laterStatus, STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(observed.laterUsbd, USBD_STATUS_DEVICE_GONE);
  // The transfer is completed before surprise removal is sent, and remove comes before the driver
  // unloads.
  EXPECT_EQ(observed.events,
            (std::vector<std::string>{"start", "transfer done", "surprise removal", "remove", "unload"}));
  EXPECT_FALSE(platform::km::pnp::IsDriverLoaded(u"usbtestfn"));
  const auto report = platform::km::pnp::LastUnload();
  // The unload report counts pool blocks and IRPs left behind; the remove branch frees the
  // transfer IRP, which keeps the IRP count at zero.
  EXPECT_EQ(report.leakedPoolBlocks, 0u);
  EXPECT_EQ(report.leakedIrps, 0u);
  EXPECT_EQ(hc->Pdo(device), nullptr);
  EXPECT_FALSE(device->IsPlugged());
}

TEST_P(Removal, DeviceWithoutDriverComesAndGoes) {
  // With the service removed, no driver matches the device, so the PnP record keeps an empty
  // service name and the test driver never runs.
  ASSERT_EQ(platform::km::pnp::UninstallService(u"usbtestfn"), STATUS_SUCCESS);  // no driver for it
  PlugOptions options;
  options.completion = GetParam();
  PDEVICE_OBJECT pdo = hc->Plug(device, options);
  ASSERT_NE(pdo, nullptr);
  platform::km::pnp::DeviceInfo info;
  ASSERT_TRUE(platform::km::pnp::FindDevice(pdo, &info));
  EXPECT_TRUE(info.service.empty());
  EXPECT_EQ(info.instanceId, u"USB\\VID_1209&PID_7A70\\OV2024-0001");
  hc->Unplug(device);
  // Unplugging a device that has no driver still removes its PnP record.
  EXPECT_TRUE(platform::km::pnp::Devices().empty());
  EXPECT_TRUE(observed.events.empty());
}

// Each test runs once with DPC completion and once with inline completion; the lambda gives the
// two instances readable names.
INSTANTIATE_TEST_SUITE_P(Modes, Removal, ::testing::Values(CompletionMode::Dpc, CompletionMode::Inline),
                         [](const auto& info) {
                           return info.param == CompletionMode::Dpc ? "Dpc" : "Inline";
                         });

}  // namespace
}  // namespace usbtest
