/*
 * Drives the PnP manager emulation with a small function driver whose entry, AddDevice, dispatch
 * and unload routines log events into the global script. A FakeBus supplies PDOs and records the
 * minor PnP codes passed down to it. Tests set script flags, report an arrival, then unplug and
 * remove the device. They compare the event order, registry contents, loaded-driver list and
 * unload leak reports. SetUp resets the registry tree, the PnP state and script, then installs
 * service PnpTest for kHwid and one compatible id; TearDown resets both again.
 */
#include "platform/km/pnp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/km/registry_tree.h"
#include "platform/km/verifier_gtest.h"
#include "platform/km/wdm.h"
#include "tests/platform/io/fake_bus.h"

using platform::verifier::ScopedCapture;
using platform::verifier::StopCode;
namespace pnp = platform::km::pnp;
namespace reg = platform::registry;

namespace {

// Tag of the block AddDevice leaks; the leak stop text shows it as 'Leak'.
constexpr ULONG kLeakTag = platform::km::pool::MakeTag("Leak");
// Provider id that DriverEntry registers for tracing.
constexpr GUID kProvider = {0x1234, 0x5678, 0x9ABC, {1, 2, 3, 4, 5, 6, 7, 8}};

// A small function driver linked into this program: it records what the PnP manager makes it do.
struct Script {
  // A failing value makes DriverEntry return it before setting any dispatch routines.
  NTSTATUS entryStatus = STATUS_SUCCESS;
  bool registerTraceAndForget = false;  // registers a provider and leaves it registered
  bool leakInAddDevice = false;
  bool writeDeviceKey = false;
  std::vector<std::string> events;
  std::u16string registryPath;
  // Stays 0xFFFFFFFF when the start IRP carried no resource list.
  ULONG startResources = 0xFFFFFFFF;
  // The block leaked in AddDevice; tests free it themselves after checking the report.
  void* leaked = nullptr;
};
// Global because driver routines get no test context; SetUp and some loops reset it.
Script script;

struct Extension {
  // The device returned when attaching; every PnP IRP this driver passes on goes there.
  PDEVICE_OBJECT lower;
};

NTSTATUS DispatchPnp(PDEVICE_OBJECT fdo, PIRP irp) {
  auto* ext = static_cast<Extension*>(fdo->DeviceExtension);
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  switch (s->MinorFunction) {
    case IRP_MN_START_DEVICE: {
      script.events.push_back("start");
      PCM_RESOURCE_LIST resources = s->Parameters.StartDevice.AllocatedResources;
      script.startResources = resources ? resources->Count : 0xFFFFFFFF;
      // Start waits for the lower stack first, so this driver's work runs only after the bus has
      // started. It then completes the IRP itself with the lower status, or with the registry
      // write's status.
      NTSTATUS status = testing_bus::PassDownAndWait(ext->lower, irp);
      if (NT_SUCCESS(status) && script.writeDeviceKey) {
        HANDLE key;
        status = IoOpenDeviceRegistryKey(fdo, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key);
        if (NT_SUCCESS(status)) {
          std::u16string name = u"sampling_rate";
          // Lengths are in bytes: 13 characters give 26.
          UNICODE_STRING n{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2),
                           name.data()};
          ULONG rate = 48000;
          status = ZwSetValueKey(key, &n, 0, REG_DWORD, &rate, 4);
          ZwClose(key);
        }
      }
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return status;
    }
    // The surprise, query-remove and cancel-remove cases set success and break, falling through to
    // the pass-down at the end.
    case IRP_MN_SURPRISE_REMOVAL:
      script.events.push_back("surprise");
      irp->IoStatus.Status = STATUS_SUCCESS;
      break;
    case IRP_MN_QUERY_REMOVE_DEVICE:
      script.events.push_back("query-remove");
      irp->IoStatus.Status = STATUS_SUCCESS;
      break;
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      script.events.push_back("cancel-remove");
      irp->IoStatus.Status = STATUS_SUCCESS;
      break;
    case IRP_MN_REMOVE_DEVICE: {
      script.events.push_back("remove");
      irp->IoStatus.Status = STATUS_SUCCESS;
      IoSkipCurrentIrpStackLocation(irp);
      // The IRP is passed down while ext is still valid; IoDeleteDevice below frees the extension.
      NTSTATUS status = IoCallDriver(ext->lower, irp);
      IoDetachDevice(ext->lower);
      IoDeleteDevice(fdo);
      return status;
    }
    default:
      break;
  }
  // Minor codes this driver does not handle go down unchanged.
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(ext->lower, irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  script.events.push_back("add");
  PDEVICE_OBJECT fdo;
  NTSTATUS s = IoCreateDevice(driver, sizeof(Extension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
  if (!NT_SUCCESS(s)) return s;
  // Stacks the new FDO on the PDO's stack; the returned device is where IRPs go next.
  static_cast<Extension*>(fdo->DeviceExtension)->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
  if (script.leakInAddDevice) script.leaked = ExAllocatePoolWithTag(NonPagedPoolNx, 48, kLeakTag);
  // Clearing the initializing flag lets the FDO receive IRPs.
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

// One registration shared by every driver object made from this image; DriverEntry registers only
// while it is zero.
REGHANDLE gTrace = 0;

NTSTATUS DispatchOpenClose(PDEVICE_OBJECT, PIRP irp) {
  // CREATE logs "open"; every other major code routed here logs "close".
  script.events.push_back(IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_CREATE ? "open" : "close");
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

void DriverUnload(PDRIVER_OBJECT) {
  script.events.push_back("unload");
  // Unregisters only if the handle is still held, then clears it so a later DriverEntry registers
  // again.
  if (gTrace) EtwUnregister(gTrace);
  gTrace = 0;
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
  script.events.push_back("entry");
  // Length is in bytes, so halving it gives the UTF-16 unit count.
  script.registryPath.assign(path->Buffer, path->Length / 2);
  if (gTrace == 0) EtwRegister(&kProvider, nullptr, nullptr, &gTrace);  // one for the image's drivers
  if (script.registerTraceAndForget) gTrace = 0;  // the handle is lost: nobody unregisters
  // On failure the handle is released. With registerTraceAndForget it is already zero, so the
  // registration stays for the verifier to report.
  if (!NT_SUCCESS(script.entryStatus)) {
    if (gTrace) EtwUnregister(gTrace);
    gTrace = 0;
    return script.entryStatus;
  }
  driver->DriverExtension->AddDevice = AddDevice;
  driver->DriverUnload = DriverUnload;
  driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  driver->MajorFunction[IRP_MJ_CREATE] = DispatchOpenClose;
  driver->MajorFunction[IRP_MJ_CLOSE] = DispatchOpenClose;
  return STATUS_SUCCESS;
}

const std::u16string kHwid = u"USB\\VID_1D6B&PID_0101";

class Pnp : public ::testing::Test {
 protected:
  void SetUp() override {
    reg::ResetTree();
    pnp::Reset();
    script = Script{};
    // Installs service PnpTest backed by DriverEntry, matching kHwid and USB\Class_01.
    ASSERT_EQ(pnp::InstallService(u"PnpTest", {"", DriverEntry, reinterpret_cast<const void*>(&DriverEntry)},
                                  {kHwid, u"USB\\Class_01"}),
              STATUS_SUCCESS);
  }
  void TearDown() override {
    pnp::Reset();
    reg::ResetTree();
  }
  testing_bus::FakeBus bus;
};

TEST_F(Pnp, ADeviceLoadsItsDriverStartsAndGoesAwayWithIt) {
  PDEVICE_OBJECT pdo = bus.NewPdo();
  // The first hardware id maps to no service; the second is kHwid, so PnpTest is loaded.
  ASSERT_EQ(pnp::DeviceArrived(pdo, {u"USB\\VID_9999&PID_0001", kHwid}, u"USB\\VID_1D6B&PID_0101\\SN1"),
            STATUS_SUCCESS);
  // DriverEntry receives the service's key as its registry path.
  EXPECT_EQ(script.registryPath, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\PnpTest");
  EXPECT_EQ(script.startResources, 0u);  // a USB function has no hardware resources: an empty list
  // The lookup ignores case: the service was installed as PnpTest.
  EXPECT_TRUE(pnp::IsDriverLoaded(u"pnptest"));
  bus.Unplug(pdo);
  EXPECT_EQ(pnp::DeviceSurpriseRemoved(pdo), STATUS_SUCCESS);
  EXPECT_EQ(pnp::DeviceRemoved(pdo), STATUS_SUCCESS);
  EXPECT_EQ(script.events,
            (std::vector<std::string>{"entry", "add", "start", "surprise", "remove", "unload"}));
  // The bus sees only the IRPs DispatchPnp passes down: start, surprise removal and remove.
  EXPECT_EQ(bus.Seen(),
            (std::vector<UCHAR>{IRP_MN_START_DEVICE, IRP_MN_SURPRISE_REMOVAL, IRP_MN_REMOVE_DEVICE}));
  EXPECT_FALSE(pnp::IsDriverLoaded(u"PnpTest"));
  auto report = pnp::LastUnload();
  EXPECT_TRUE(report.unloadRoutineCalled);
  EXPECT_EQ(report.leakedPoolBlocks + report.leakedIrps + report.leakedTraceRegistrations, 0u);
  EXPECT_TRUE(pnp::Devices().empty());
}

// A device pulled while a file is open on it keeps its stack and its driver until that file's close; only then
// comes the removal, and the bus driver's part of it.
TEST_F(Pnp, APulledDeviceIsRemovedAtTheCloseOfItsLastFile) {
  PDEVICE_OBJECT pdo = bus.NewPdo();
  ASSERT_EQ(pnp::DeviceArrived(pdo, {kHwid}, u"USB\\VID_1D6B&PID_0101\\SN1"), STATUS_SUCCESS);
  PFILE_OBJECT first = nullptr, second = nullptr;
  // Two opens on the PDO reach this driver's create handler, giving two "open" events.
  ASSERT_EQ(platform::km::io::SendCreate(pdo, u"", &first), STATUS_SUCCESS);
  ASSERT_EQ(platform::km::io::SendCreate(pdo, u"", &second), STATUS_SUCCESS);
  bus.Unplug(pdo);
  EXPECT_EQ(pnp::DeviceSurpriseRemoved(pdo), STATUS_SUCCESS);
  bool busPartDone = false;
  // Removal waits on the open files; the callback marks when the bus driver's part of the removal
  // has run.
  EXPECT_EQ(pnp::DeviceRemoved(pdo, [&] { busPartDone = true; }), STATUS_PENDING);
  EXPECT_TRUE(pnp::IsDriverLoaded(u"PnpTest"));
  platform::km::io::SendCleanup(first);
  platform::km::io::SendClose(first);
  // One file is still open, so removal has not finished.
  EXPECT_FALSE(busPartDone);
  platform::km::io::SendCleanup(second);
  platform::km::io::SendClose(second);
  EXPECT_TRUE(busPartDone);
  EXPECT_EQ(script.events, (std::vector<std::string>{"entry", "add", "start", "open", "open", "surprise", "close",
                                                     "close", "remove", "unload"}));
  EXPECT_FALSE(pnp::IsDriverLoaded(u"PnpTest"));
  EXPECT_TRUE(pnp::Devices().empty());
}

TEST_F(Pnp, TheServiceAndTheDeviceAreInTheRegistry) {
  PDEVICE_OBJECT pdo = bus.NewPdo();
  script.writeDeviceKey = true;
  ASSERT_EQ(pnp::DeviceArrived(pdo, {kHwid}, u"USB\\VID_1D6B&PID_0101\\SN1"), STATUS_SUCCESS);
  reg::Key service, device, parameters;
  ASSERT_EQ(reg::Tree().OpenKey(nullptr, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\PnpTest",
                                &service),
            STATUS_SUCCESS);
  reg::Value v;
  ASSERT_EQ(reg::Tree().QueryValue(service, u"Start", &v), STATUS_SUCCESS);
  // Only the first byte is compared.
  EXPECT_EQ(v.data[0], 3);
  ASSERT_EQ(reg::Tree().QueryValue(service, u"ImagePath", &v), STATUS_SUCCESS);
  EXPECT_EQ(v.type, REG_EXPAND_SZ);
  ASSERT_EQ(reg::Tree().OpenKey(
                nullptr, u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\USB\\VID_1D6B&PID_0101\\SN1",
                &device),
            STATUS_SUCCESS);
  ASSERT_EQ(reg::Tree().QueryValue(device, u"HardwareID", &v), STATUS_SUCCESS);
  EXPECT_EQ(v.type, REG_MULTI_SZ);
  ASSERT_EQ(reg::Tree().QueryValue(device, u"Driver", &v), STATUS_SUCCESS);
  // The driver's write through IoOpenDeviceRegistryKey landed in the hardware key.
  ASSERT_EQ(reg::Tree().OpenKey(device, u"Device Parameters", &parameters), STATUS_SUCCESS);
  ASSERT_EQ(reg::Tree().QueryValue(parameters, u"sampling_rate", &v), STATUS_SUCCESS);
  EXPECT_EQ(v.data, (std::vector<UCHAR>{0x80, 0xBB, 0, 0}));
  HANDLE software;
  // The software key is opened through the PDO; its path ends in instance 0000 under the class
  // key.
  ASSERT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &software), STATUS_SUCCESS);
  EXPECT_EQ(reg::Tree().PathOf(platform::km::registry::KeyFromHandle(software)),
            u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{4d36e96c-e325-11ce-bfc1-"
            u"08002be10318}\\0000");
  ZwClose(software);
  bus.Unplug(pdo);
  pnp::DeviceSurpriseRemoved(pdo);
  pnp::DeviceRemoved(pdo);
  // The device's keys stay for its next arrival.
  EXPECT_EQ(reg::Tree().OpenKey(parameters, u"", &device), STATUS_SUCCESS);
}

TEST_F(Pnp, TwoDevicesShareOneLoadAndAnOrderlyRemovalIsQueriedFirst) {
  PDEVICE_OBJECT a = bus.NewPdo(), b = bus.NewPdo();
  ASSERT_EQ(pnp::DeviceArrived(a, {kHwid}, u"USB\\A\\1"), STATUS_SUCCESS);
  // b matches only through the compatible id, yet PnpTest's entry runs once for both devices.
  ASSERT_EQ(pnp::DeviceArrived(b, {u"USB\\Class_01"}, u"USB\\B\\1"), STATUS_SUCCESS);
  // A device still on the bus gets query-remove before remove.
  EXPECT_EQ(pnp::DeviceRemoved(a), STATUS_SUCCESS);  // no surprise removal: the stack is asked first
  // b still uses the driver, so removing a does not unload it.
  EXPECT_TRUE(pnp::IsDriverLoaded(u"PnpTest"));
  bus.Unplug(b);
  pnp::DeviceSurpriseRemoved(b);
  pnp::DeviceRemoved(b);
  EXPECT_EQ(script.events, (std::vector<std::string>{"entry", "add", "start", "add", "start", "query-remove",
                                                     "remove", "surprise", "remove", "unload"}));
  bus.Unplug(a);  // still on the bus after its orderly removal: the bus deletes it at its destruction
}

// Hardware ids outrank compatible ids; within each list the first mapped id wins.
TEST_F(Pnp, HardwareIdsThenCompatibleIds) {
  ASSERT_EQ(pnp::InstallService(u"OtherTest", {"", DriverEntry, reinterpret_cast<const void*>(&DriverEntry)},
                                {u"USB\\VID_7777&PID_0001", u"USB\\Class_FF"}),
            STATUS_SUCCESS);
  const struct {
    std::vector<std::u16string> hardware;
    std::vector<std::u16string> compatible;
    const char16_t* service;
  } cases[] = {
      {{u"USB\\VID_7777&PID_0001"}, {u"USB\\Class_01"}, u"OtherTest"},
      {{u"USB\\VID_1234&PID_0001"}, {u"USB\\Class_01&SubClass_01", u"USB\\Class_01", u"USB\\Class_FF"}, u"PnpTest"},
      {{u"USB\\VID_1234&PID_0001"}, {u"USB\\Class_FF", u"USB\\Class_01"}, u"OtherTest"},
      {{u"USB\\VID_1234&PID_0001"}, {u"USB\\COMPOSITE"}, u""},
  };
  int n = 0;
  for (const auto& c : cases) {
    PDEVICE_OBJECT pdo = bus.NewPdo();
    // Builds instance ids USB\IDS\0 to USB\IDS\3 from the case count.
    const std::u16string instance = u"USB\\IDS\\" + std::u16string(1, static_cast<char16_t>(u'0' + n++));
    pnp::DeviceArrived(pdo, c.hardware, instance, c.compatible);
    pnp::DeviceInfo info{};
    ASSERT_TRUE(pnp::FindDevice(pdo, &info));
    EXPECT_EQ(info.service, c.service);
    EXPECT_EQ(info.compatibleIds, c.compatible);
    bus.Unplug(pdo);
    pnp::DeviceSurpriseRemoved(pdo);
    pnp::DeviceRemoved(pdo);
  }
  // Every device was removed, so no driver stays loaded.
  EXPECT_TRUE(pnp::LoadedDrivers().empty());
}

// An eject: the stack is asked; a veto by another party cancels it and the device stays started.
TEST_F(Pnp, QueryRemoveVetoedThenAccepted) {
  PDEVICE_OBJECT pdo = bus.NewPdo();
  ASSERT_EQ(pnp::DeviceArrived(pdo, {kHwid}, u"USB\\VETO\\1"), STATUS_SUCCESS);
  pnp::SetRemovalVeto(pdo, true);
  // The veto makes the query fail; the driver logs query-remove and then cancel-remove.
  EXPECT_EQ(pnp::QueryRemoveDevice(pdo), STATUS_DEVICE_BUSY);
  pnp::DeviceInfo info{};
  ASSERT_TRUE(pnp::FindDevice(pdo, &info));
  EXPECT_EQ(info.state, pnp::DeviceState::Started);
  pnp::SetRemovalVeto(pdo, false);
  // An accepted query removes the stack and, with its last device gone, unloads the driver.
  EXPECT_EQ(pnp::QueryRemoveDevice(pdo), STATUS_SUCCESS);
  EXPECT_FALSE(pnp::IsDriverLoaded(u"PnpTest"));
  EXPECT_EQ(script.events, (std::vector<std::string>{"entry", "add", "start", "query-remove", "cancel-remove",
                                                     "query-remove", "remove", "unload"}));
  bus.Unplug(pdo);
}

TEST_F(Pnp, ALeakAtUnloadIsReportedWithTagAndSize) {
  script.leakInAddDevice = true;
  PDEVICE_OBJECT pdo = bus.NewPdo();
  ASSERT_EQ(pnp::DeviceArrived(pdo, {kHwid}, u"USB\\X\\1"), STATUS_SUCCESS);
  bus.Unplug(pdo);
  pnp::DeviceSurpriseRemoved(pdo);
  // Started after the surprise removal, so only stops raised by the removal and unload are
  // counted.
  ScopedCapture capture;
  pnp::DeviceRemoved(pdo);
  ASSERT_EQ(capture.Count(StopCode::PoolLeak), 1u);
  std::string text = capture.Stops()[0].text;
  EXPECT_NE(text.find("PnpTest"), std::string::npos) << text;
  EXPECT_NE(text.find("tag 'Leak' 48 bytes"), std::string::npos) << text;
  EXPECT_EQ(pnp::LastUnload().leakedPoolBlocks, 1u);
  // Freed by the test once the leak report has been checked.
  ExFreePoolWithTag(script.leaked, kLeakTag);
}

// One image installed under two services: while one of its drivers is loaded, what the image holds may be
// that driver's, so the other's unload reports nothing; the image's leaks are reported when its last
// driver goes.
TEST_F(Pnp, OneImageUnderTwoServicesIsCheckedWhenItsLastDriverGoes) {
  ASSERT_EQ(pnp::InstallService(u"OtherTest", {"", DriverEntry, reinterpret_cast<const void*>(&DriverEntry)},
                                {u"USB\\VID_7777&PID_0001"}),
            STATUS_SUCCESS);
  const struct {
    const char* what;
    int leaker;  // device that leaves a pool block from its AddDevice: 0, 1, or -1 for none
    int firstOut;
    size_t stopsAfterFirst, stopsAfterLast;
  } cases[] = {
      {"the driver still loaded holds a block", 1, 0, 0, 1},
      {"the driver going first left a block", 0, 0, 0, 1},
      {"neither leaks, second service first", -1, 1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the script is reset per case; the PnP state carries over, and each case removes both of
    // its devices.
    script = Script{};
    const std::u16string ids[] = {kHwid, u"USB\\VID_7777&PID_0001"};
    const char16_t* services[] = {u"PnpTest", u"OtherTest"};
    PDEVICE_OBJECT pdos[2];
    void* leaked = nullptr;
    for (int i = 0; i < 2; ++i) {
      script.leakInAddDevice = i == c.leaker;
      pdos[i] = bus.NewPdo();
      ASSERT_EQ(pnp::DeviceArrived(pdos[i], {ids[i]},
                                   u"USB\\TWO\\" + std::u16string(1, static_cast<char16_t>(u'0' + i))),
                STATUS_SUCCESS);
      if (i == c.leaker) leaked = script.leaked;
    }
    ScopedCapture capture;
    for (int step = 0; step < 2; ++step) {
      // step 0 removes firstOut, step 1 the other device.
      const int i = step == 0 ? c.firstOut : 1 - c.firstOut;
      bus.Unplug(pdos[i]);
      pnp::DeviceSurpriseRemoved(pdos[i]);
      pnp::DeviceRemoved(pdos[i]);
      EXPECT_FALSE(pnp::IsDriverLoaded(services[i]));
      EXPECT_EQ(pnp::LastUnload().service, services[i]);
      const size_t expected = step == 0 ? c.stopsAfterFirst : c.stopsAfterLast;
      EXPECT_EQ(capture.Count(StopCode::PoolLeak), expected) << "after unloading service " << i;
      // Counts only this unload's blocks. At the last step that is the total stops minus those
      // already reported at the first.
      EXPECT_EQ(pnp::LastUnload().leakedPoolBlocks,
                step == 0 ? c.stopsAfterFirst : c.stopsAfterLast - c.stopsAfterFirst);
      // No stop of any other kind was raised.
      EXPECT_EQ(capture.Stops().size(), capture.Count(StopCode::PoolLeak));
    }
    if (leaked != nullptr) ExFreePoolWithTag(leaked, kLeakTag);
  }
}

TEST_F(Pnp, AFailedEntryGetsNoUnloadButTheSameChecks) {
  script.entryStatus = STATUS_INSUFFICIENT_RESOURCES;
  script.registerTraceAndForget = true;
  PDEVICE_OBJECT pdo = bus.NewPdo();
  ScopedCapture capture;
  // Arrival fails with DriverEntry's status, and no AddDevice runs.
  EXPECT_EQ(pnp::DeviceArrived(pdo, {kHwid}, u"USB\\X\\1"), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(script.events, (std::vector<std::string>{"entry"}));
  // The forgotten trace registration is reported even though no unload routine runs.
  EXPECT_EQ(capture.Count(StopCode::TraceRegistrationLeak), 1u);
  EXPECT_FALSE(pnp::IsDriverLoaded(u"PnpTest"));
  EXPECT_FALSE(pnp::LastUnload().unloadRoutineCalled);
  // The test releases what DriverEntry's image still has registered, so nothing outlives the test.
  for (const auto& r : platform::trace::RegistrationsAt(reinterpret_cast<const void*>(&DriverEntry)))
    EtwUnregister(r.handle);
  bus.Unplug(pdo);
  // The PDO got no driver but still gets its removal.
  pnp::DeviceRemoved(pdo);
}

TEST_F(Pnp, AStackThatFailsToStartIsTornDownAndItsDriverUnloaded) {
  // The bus fails the start, so DispatchPnp completes it with this status.
  bus.startStatus = STATUS_DEVICE_NOT_READY;
  PDEVICE_OBJECT pdo = bus.NewPdo();
  EXPECT_EQ(pnp::DeviceArrived(pdo, {kHwid}, u"USB\\X\\1"), STATUS_DEVICE_NOT_READY);
  EXPECT_EQ(script.events, (std::vector<std::string>{"entry", "add", "start", "remove", "unload"}));
  // The failed stack is torn down and the driver unloaded, but the PDO stays listed, in state
  // StartFailed, until its removal.
  ASSERT_EQ(pnp::Devices().size(), 1u);
  EXPECT_EQ(pnp::Devices()[0].state, pnp::DeviceState::StartFailed);
  bus.Unplug(pdo);
  EXPECT_EQ(pnp::DeviceRemoved(pdo), STATUS_SUCCESS);  // the bare PDO gets its removal
  EXPECT_TRUE(pnp::Devices().empty());
}

TEST_F(Pnp, ADeviceNoServiceServesWaitsWithoutADriver) {
  PDEVICE_OBJECT pdo = bus.NewPdo();
  // No service matches: arrival fails and no driver code runs.
  EXPECT_EQ(pnp::DeviceArrived(pdo, {u"USB\\VID_0000&PID_0000"}, u"USB\\Y\\1"), STATUS_NOT_FOUND);
  EXPECT_TRUE(script.events.empty());
  // A second arrival for the same PDO and instance is refused even though the id now matches.
  EXPECT_EQ(pnp::DeviceArrived(pdo, {kHwid}, u"USB\\Y\\1"), STATUS_OBJECT_NAME_COLLISION);
  bus.Unplug(pdo);
  EXPECT_EQ(pnp::DeviceRemoved(pdo), STATUS_SUCCESS);
  // No FDO was ever stacked, so the bus sees only the remove.
  EXPECT_EQ(bus.Seen(), (std::vector<UCHAR>{IRP_MN_REMOVE_DEVICE}));
}

TEST_F(Pnp, ADriverLibraryIsLoadedFromItsImagePathAndClosedAfterItsLastDevice) {
  // The image is given by the test driver macro, with no linked entry point, so the driver comes
  // from that image.
  ASSERT_EQ(pnp::InstallService(u"LibDriver", {ORVANE_PNP_TEST_DRIVER, nullptr, nullptr}, {u"USB\\LIB"}),
            STATUS_SUCCESS);
  PDEVICE_OBJECT pdo = bus.NewPdo();
  ASSERT_EQ(pnp::DeviceArrived(pdo, {u"USB\\LIB"}, u"USB\\LIB\\1"), STATUS_SUCCESS);
  auto drivers = pnp::LoadedDrivers();
  ASSERT_EQ(drivers.size(), 1u);
  EXPECT_EQ(drivers[0].service, u"LibDriver");
  EXPECT_EQ(std::u16string(drivers[0].driverObject->DriverName.Buffer,
                           drivers[0].driverObject->DriverName.Length / 2),
            u"\\Driver\\LibDriver");
  EXPECT_EQ(drivers[0].devices, 1u);
  bus.Unplug(pdo);
  pnp::DeviceSurpriseRemoved(pdo);
  EXPECT_EQ(pnp::DeviceRemoved(pdo), STATUS_SUCCESS);
  EXPECT_FALSE(pnp::IsDriverLoaded(u"LibDriver"));
  EXPECT_TRUE(pnp::LastUnload().unloadRoutineCalled);
  // The unload routine ran and nothing was left in pool.
  EXPECT_EQ(pnp::LastUnload().leakedPoolBlocks, 0u);
}

}  // namespace
