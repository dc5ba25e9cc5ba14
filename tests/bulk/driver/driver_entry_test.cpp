// The driver's outer layer: entry and unload, the IRP hooks over port class, the PnP hook, subdevice
// installation, and start through the PnP manager as far as the driver's layers reach.
#include "drivers/bulk/driver_entry.h"

#include <cstring>
#include <memory>
#include <string>

#include "drivers/bulk/adapter_interfaces.h"
#include "drivers/bulk/irp_hooks.h"
#include "platform/km/pnp.h"
#include "platform/km/version.h"
#include "platform/portcls/portcls.h"
#include "platform/trace/etw.h"
#include "platform/usb/host_controller.h"
#include "sim/devices/fixtures.h"
#include "tests/bulk/driver/driver_fixture.h"

using namespace drivers::bulk;

namespace {

namespace fixtures = sim::devices::fixtures;
namespace pnp = platform::km::pnp;
namespace portcls = platform::portcls;

// Registry path handed to DriverEntry as the service key. The margin-table test writes its
// "\\Parameters" subkey under this same string, so the two must stay identical.
constexpr char16_t kServicePath[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\orvane_audio_blk";

// Takes the address of a driver function to stand for the driver's module. Trace registrations and
// the PnP image's moduleAddress are both looked up by this address.
const void* DriverModule() { return reinterpret_cast<const void*>(&EvaluateMarginFormula); }

// Counts trace providers registered from the driver module. TearDown expects zero, so every test
// must unload whatever it loaded.
size_t TraceRegistrations() { return platform::trace::RegistrationsAt(DriverModule()).size(); }

// A driver object loaded the way the I/O manager would, by calling DriverEntry directly.
class LoadedDriver {
 public:
  // Creates the driver object under the service name. path_ points at kServicePath, which has
  // static storage, so the UNICODE_STRING buffer stays valid for the object's whole life.
  LoadedDriver() : object_(platform::km::io::CreateDriverObject(u"orvane_audio_blk")) {
    RtlInitUnicodeString(&path_, reinterpret_cast<PCWSTR>(kServicePath));
  }
  ~LoadedDriver() {
    // Unload runs only after a successful Enter, because a failed entry gets no unload call. The
    // null check covers an entry that returned success without setting the routine.
    if (loaded_ && object_->DriverUnload != nullptr) object_->DriverUnload(object_);
    platform::km::io::DeleteDriverObject(object_);
  }
  // Records whether entry succeeded, so the destructor knows if an unload is still owed.
  NTSTATUS Enter() {
    const NTSTATUS status = DriverEntry(object_, &path_);
    loaded_ = NT_SUCCESS(status);
    return status;
  }
  void Unload() {
    // Calls the routine with no null check, so it is only valid after a successful Enter. Clearing
    // loaded_ keeps the destructor from unloading a second time.
    object_->DriverUnload(object_);
    loaded_ = false;
  }
  PDRIVER_OBJECT Object() const { return object_; }

 private:
  PDRIVER_OBJECT object_;
  UNICODE_STRING path_{};
  bool loaded_ = false;
};

// Adds two resets to DriverTest's registry, trace and pool resets: armed port class failures and
// its log of unhandled requests. Its TearDown also checks that no trace registration of the driver
// survives the test.
class DriverEntryTest : public blk_test::DriverTest {
 protected:
  void SetUp() override {
    blk_test::DriverTest::SetUp();
    // Cleared at setup so an injection armed but never fired by an earlier test cannot hit this
    // one.
    portcls::ClearFailures();
    portcls::ClearUnhandledRequests();
  }
  void TearDown() override {
    portcls::ClearFailures();
    EXPECT_EQ(TraceRegistrations(), 0u);
    blk_test::DriverTest::TearDown();
  }
};

// Versions 6.2 and later get NonPagedPoolNx and MdlMappingNoExecute. Versions 6.0 and 6.1 fall
// back to NonPagedPool with no flags. A failed version query also falls back, even though the
// reported version is 10.0.
TEST_F(DriverEntryTest, VersionChoosesPoolTypeAndMappingFlags) {
  struct Case {
    const char* what;
    ULONG major;
    ULONG minor;
    NTSTATUS versionFailure;
    POOL_TYPE pool;
    ULONG mappingFlags;
  };
  const Case cases[] = {
      {"Windows 7", 6, 1, STATUS_SUCCESS, NonPagedPool, 0},
      {"Windows 8", 6, 2, STATUS_SUCCESS, NonPagedPoolNx, MdlMappingNoExecute},
      {"Windows 8.1", 6, 3, STATUS_SUCCESS, NonPagedPoolNx, MdlMappingNoExecute},
      {"Windows 10", 10, 0, STATUS_SUCCESS, NonPagedPoolNx, MdlMappingNoExecute},
      {"Vista", 6, 0, STATUS_SUCCESS, NonPagedPool, 0},
      {"version query fails", 10, 0, STATUS_INVALID_PARAMETER, NonPagedPool, 0},
  };
  for (const auto& c : cases) {
    // The scoped version must be in place before Enter, since entry reads it. It lasts for this
    // iteration only.
    platform::km::ScopedOsVersion version(c.major, c.minor);
    // Set on every case, including STATUS_SUCCESS ones, so each case states the query's outcome
    // itself instead of inheriting the previous case's.
    platform::km::SetOsVersionFailure(c.versionFailure);
    // A fresh driver per case. It is destroyed at the end of each iteration, which unloads it and
    // keeps the trace registration count at zero between cases.
    LoadedDriver driver;
    ASSERT_EQ(driver.Enter(), STATUS_SUCCESS) << c.what;
    EXPECT_EQ(gPoolType, c.pool) << c.what;
    EXPECT_EQ(gMappingPriorityFlags, c.mappingFlags) << c.what;
  }
}

TEST_F(DriverEntryTest, HooksAreInstalledOnlyWhenPortClassInitialises) {
  struct Case {
    const char* what;
    NTSTATUS portClass;
  };
  const Case cases[] = {{"port class ready", STATUS_SUCCESS},
                        {"port class fails", STATUS_INSUFFICIENT_RESOURCES}};
  for (const auto& c : cases) {
    // Cleared per case so the DriverEntry trace check sees only this iteration's entry.
    platform::trace::Clear();
    // Arms one failure of InitializeAdapterDriver. That failure is what makes Enter return this
    // case's status.
    if (!NT_SUCCESS(c.portClass)) portcls::FailNext(portcls::Routine::InitializeAdapterDriver, c.portClass);
    LoadedDriver driver;
    PDRIVER_OBJECT object = driver.Object();
    EXPECT_EQ(driver.Enter(), c.portClass) << c.what;
    // The entry trace appears in both cases, so it is written whatever port class returns.
    EXPECT_TRUE(platform::trace::Contains("UsbAudio!DriverEntry")) << c.what;
    // The unload hook goes in either way.
    EXPECT_EQ(object->DriverUnload, &DriverUnload) << c.what;
    // Each hooked major function points at its handler from kDispatchHooks only when port class
    // succeeded. Otherwise the entry keeps the object's default InvalidDeviceRequest.
    for (const DispatchHook& hook : kDispatchHooks) {
      const PDRIVER_DISPATCH expected =
          NT_SUCCESS(c.portClass) ? hook.handler : &platform::km::io::InvalidDeviceRequest;
      EXPECT_EQ(object->MajorFunction[hook.majorFunction], expected)
          << c.what << " major " << int{hook.majorFunction};
    }
    if (NT_SUCCESS(c.portClass)) {
      // The rest keeps port class's own dispatcher.
      for (UCHAR major :
           {IRP_MJ_POWER, IRP_MJ_SYSTEM_CONTROL, IRP_MJ_INTERNAL_DEVICE_CONTROL, IRP_MJ_SHUTDOWN})
        EXPECT_EQ(object->MajorFunction[major], &PcDispatchIrp) << int{major};
      // AddDevice is registered in the driver extension only on the success path checked here.
      EXPECT_EQ(object->DriverExtension->AddDevice, &AddDevice);
      // Exactly one trace provider while the driver is loaded.
      EXPECT_EQ(TraceRegistrations(), 1u);
      // Unloaded explicitly so the unload trace and the zero count after the if can be checked.
      // The destructor then does nothing, since loaded_ is now false.
      driver.Unload();
      EXPECT_TRUE(platform::trace::Contains("UsbAudio!DriverUnload"));
    }
    // A failed entry gets no unload call: the provider must already be gone.
    EXPECT_EQ(TraceRegistrations(), 0u) << c.what;
  }
}

// The high-speed table comes from the "Margin Formula HS" value under the Parameters subkey. Super
// speed has no stored value, so it must not keep whatever an earlier load left in
// gMarginFormulaSS.
TEST_F(DriverEntryTest, EntryReadsTheMarginTablesFromTheServiceKey) {
  MarginFormulaTable stored{};
  // The expected 107 at 48000 with 50 below depends on this one stored entry. The rest of the
  // table is zero.
  stored.classes[0][0] = {100, 2, 1, 7};
  platform::registry::Key key;
  ASSERT_EQ(
      platform::registry::Tree().CreateKey(nullptr, std::u16string(kServicePath) + u"\\Parameters", &key),
      STATUS_SUCCESS);
  ASSERT_EQ(
      platform::registry::Tree().SetValue(key, u"Margin Formula HS", REG_BINARY, &stored, sizeof(stored)),
      STATUS_SUCCESS);
  // Left over from an earlier load: entry starts from the defaults.
  gMarginFormulaSS.classes[0][0] = {1, 1, 1, 1};
  LoadedDriver driver;
  ASSERT_EQ(driver.Enter(), STATUS_SUCCESS);
  // High speed answers from the stored table; super speed answers 50 for an input of 50 once the
  // stale {1, 1, 1, 1} is gone.
  EXPECT_EQ(EvaluateMarginFormula(kBusSpeedHigh, 48000, 50), 107u);
  EXPECT_EQ(EvaluateMarginFormula(kBusSpeedSuper, 48000, 50), 50u);
}

// --- IRP routing on an added (not started) device ---

// A device stack of the driver on a plugged fixture, without the PnP manager.
class AddedDevice {
 public:
  // With reportToPnp off, the PnP manager never sees the device, so AddDevice is called directly
  // and no start happens.
  explicit AddedDevice(LoadedDriver& driver) : bus_(std::make_unique<platform::usb::HostController>()) {
    device_ = fixtures::MakeBulkAudioDevice();
    platform::usb::PlugOptions options;
    options.reportToPnp = false;
    pdo_ = bus_->Plug(device_, options);
    // The instance id the PnP manager would give it: device interfaces are named after it.
    platform::km::io::SetInstanceId(pdo_, u"USB\\VID_1209&PID_7A70\\OV2024-0001");
    status_ = AddDevice(driver.Object(), pdo_);
    // fdo_ is the top of the stack after AddDevice attaches. It stays null on failure, so the
    // destructor skips removal and Send must not be used.
    fdo_ = NT_SUCCESS(status_) ? IoGetAttachedDevice(pdo_) : nullptr;
  }
  ~AddedDevice() {
    if (fdo_ != nullptr) {
      // Cleared before removal so the PnP hook cannot reach a RecordingAdapter. Tests declare that
      // adapter after the device, so it is destroyed first.
      GetDeviceExtension(fdo_)->adapterUnknown = nullptr;
      // Remove goes out only for a successful add. Pnp clears fdo_ afterwards.
      Pnp(IRP_MN_REMOVE_DEVICE);
    }
    // The bus is reset last, after removal, so the PDO outlives the FDO attached to it.
    bus_.reset();
  }
  NTSTATUS Status() const { return status_; }
  PDEVICE_OBJECT Fdo() const { return fdo_; }
  PDEVICE_OBJECT Pdo() const { return pdo_; }

  // Sends a request with a driver-made IRP through the top of the stack; returns the final status.
  NTSTATUS Send(UCHAR major, UCHAR minor = 0, ULONG ioControlCode = 0) {
    // The IRP has one stack location per device from the FDO down, and none for this caller. The
    // status is preset to STATUS_NOT_SUPPORTED, so a request that every layer passes down
    // untouched comes back with it; tests read that as "passed down unchanged".
    PIRP irp = IoAllocateIrp(fdo_->StackSize, FALSE);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->MinorFunction = minor;
    next->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
    // The routine signals the event and returns STATUS_MORE_PROCESSING_REQUIRED. That halts
    // completion, so the IRP stays valid for reading its status and for IoFreeIrp. The three TRUEs
    // make success, error and cancel all signal.
    IoSetCompletionRoutine(
        irp,
        [](PDEVICE_OBJECT, PIRP, PVOID event) -> NTSTATUS {
          KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
          return STATUS_MORE_PROCESSING_REQUIRED;
        },
        &done, TRUE, TRUE, TRUE);
    IoCallDriver(fdo_, irp);
    // Waiting on the event covers both inline completion and a pended IRP.
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    // Read before the IRP is freed on the next line.
    const NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
  }
  NTSTATUS Pnp(UCHAR minor) {
    const NTSTATUS status = Send(IRP_MJ_PNP, minor);
    // The FDO is gone after remove. Clearing fdo_ stops the destructor from sending a second
    // remove.
    if (minor == IRP_MN_REMOVE_DEVICE) fdo_ = nullptr;
    return status;
  }

 private:
  std::unique_ptr<platform::usb::HostController> bus_;
  std::shared_ptr<sim::devices::SimUsbDevice> device_;
  PDEVICE_OBJECT pdo_ = nullptr;
  PDEVICE_OBJECT fdo_ = nullptr;
  NTSTATUS status_ = STATUS_UNSUCCESSFUL;
};

// A fresh FDO extension has a null adapterUnknown and a zero midiOnly.
TEST_F(DriverEntryTest, AddDeviceGivesTheExtensionItsOwnArea) {
  LoadedDriver driver;
  ASSERT_EQ(driver.Enter(), STATUS_SUCCESS);
  AddedDevice device(driver);
  ASSERT_EQ(device.Status(), STATUS_SUCCESS);
  DeviceExtension* extension = GetDeviceExtension(device.Fdo());
  EXPECT_EQ(extension->adapterUnknown, nullptr);
  EXPECT_EQ(extension->midiOnly, 0u);
  // Writing our own area must not touch port class's reserved one (port class checks its guard).
  extension->midiOnly = 1;
  extension->midiOnly = 0;
  EXPECT_EQ(device.Send(IRP_MJ_SYSTEM_CONTROL), STATUS_NOT_SUPPORTED);  // passed down to the PDO unchanged
}

// Each request type passes through the driver's hooks into port class with its major function and
// control code intact.
TEST_F(DriverEntryTest, EveryRequestReachesPortClassUnchanged) {
  LoadedDriver driver;
  ASSERT_EQ(driver.Enter(), STATUS_SUCCESS);
  AddedDevice device(driver);
  ASSERT_EQ(device.Status(), STATUS_SUCCESS);
  struct Case {
    const char* what;
    UCHAR major;
    ULONG ioControlCode;
  };
  const Case cases[] = {
      {"create", IRP_MJ_CREATE, 0},
      {"cleanup", IRP_MJ_CLEANUP, 0},
      {"close", IRP_MJ_CLOSE, 0},
      {"read", IRP_MJ_READ, 0},
      {"write", IRP_MJ_WRITE, 0},
      {"kernel-streaming property", IRP_MJ_DEVICE_CONTROL, 0x2F0003},
      {"private-looking code", IRP_MJ_DEVICE_CONTROL, 0x222000},
      {"internal control", IRP_MJ_INTERNAL_DEVICE_CONTROL, 0x220003},
  };
  for (const auto& c : cases) {
    // Cleared per case so seen holds only this request.
    portcls::ClearUnhandledRequests();
    // Without the KS layer port class refuses what a subdevice would serve, and records it as it came.
    EXPECT_EQ(device.Send(c.major, 0, c.ioControlCode), STATUS_INVALID_DEVICE_REQUEST) << c.what;
    const auto seen = portcls::UnhandledRequests();
    ASSERT_EQ(seen.size(), 1u) << c.what;
    // The logged major function and code must equal what was sent. This shows the hooks forward
    // without rewriting.
    EXPECT_EQ(seen[0].majorFunction, c.major) << c.what;
    EXPECT_EQ(seen[0].ioControlCode, c.ioControlCode) << c.what;
  }

  // A create with a file name, the way user mode opens a filter, reaches port class with its name.
  portcls::ClearUnhandledRequests();
  // Preset to null; it must still be null because port class refuses the create.
  PFILE_OBJECT file = nullptr;
  const std::u16string name = u"\\{212EC5C4-3F85-42D1-AD5B-A2F5C8177669}_48000";
  EXPECT_EQ(platform::km::io::SendCreate(device.Fdo(), name, &file), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(file, nullptr);
  const auto seen = portcls::UnhandledRequests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].majorFunction, IRP_MJ_CREATE);
  // Compared as u16string, so the whole name, including its leading backslash, must arrive.
  EXPECT_TRUE(seen[0].fileName == name);

  // PnP requests port class passes to the bus come back with the bus's answer.
  EXPECT_EQ(device.Pnp(IRP_MN_QUERY_PNP_DEVICE_STATE), STATUS_NOT_SUPPORTED);
}

// Stands in for an adapter that has been started: counts what the PnP hook does with it.
class RecordingAdapter : public IUSBAudioDevice {
 public:
  // With refuseQuery set, QueryInterface fails for every interface id. It stands for an adapter
  // that lacks IUSBAudioDevice.
  explicit RecordingAdapter(bool refuseQuery) : refuseQuery_(refuseQuery) {}
  STDMETHODIMP QueryInterface(REFIID iid, void** object) override {
    *object = nullptr;
    // The out pointer is nulled before the check, so a refused query leaves it null with
    // STATUS_NOINTERFACE.
    if (refuseQuery_ || !(iid == IID_IUSBAudioDevice || iid == IID_IUnknown)) return STATUS_NOINTERFACE;
    *object = static_cast<IUSBAudioDevice*>(this);
    // Each successful query adds a reference. Since references starts at 1 for the test itself, a
    // final count of 1 proves the hook released what it queried.
    AddRef();
    return STATUS_SUCCESS;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++references); }
  // Release never deletes, because the adapter lives on the test's stack.
  STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(--references); }
  STDMETHODIMP_(void) SurpriseRemoval() override { ++surpriseRemovals; }

  int references = 1;
  int surpriseRemovals = 0;

 private:
  bool refuseQuery_;
};

// The adapter's SurpriseRemoval runs only once adapterUnknown is set and the query succeeds; the
// request then goes on to port class and the bus.
TEST_F(DriverEntryTest, SurpriseRemovalReachesAStartedAdapterThenPortClass) {
  struct Case {
    const char* what;
    bool started;
    bool refuseQuery;
    int surpriseRemovals;
  };
  const Case cases[] = {
      {"before a successful start", false, false, 0},
      {"started adapter", true, false, 1},
      {"adapter without the interface", true, true, 0},
  };
  for (const auto& c : cases) {
    platform::trace::Clear();
    LoadedDriver driver;
    ASSERT_EQ(driver.Enter(), STATUS_SUCCESS);
    AddedDevice device(driver);
    ASSERT_EQ(device.Status(), STATUS_SUCCESS);
    RecordingAdapter adapter(c.refuseQuery);
    // Only started cases set adapterUnknown. The first case leaves it null, so the hook must skip
    // the adapter entirely.
    if (c.started) GetDeviceExtension(device.Fdo())->adapterUnknown = &adapter;
    // Port class passes the request down; the bus's PDO answers it.
    EXPECT_EQ(device.Pnp(IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS) << c.what;
    EXPECT_EQ(adapter.surpriseRemovals, c.surpriseRemovals) << c.what;
    // One in every case: the hook leaks no reference from its query.
    EXPECT_EQ(adapter.references, 1) << c.what;
    // The failed-query trace appears exactly in the refusing case.
    EXPECT_EQ(platform::trace::Contains("adapter query failed"), c.refuseQuery) << c.what;
  }
}

// --- subdevice installation ---

// A WaveRT miniport of the test's own, enough for port class's Init and registration.
class TestMiniport : public IMiniportWaveRT {
 public:
  // initStatus is what Init returns, letting a case fail the miniport's own initialisation.
  explicit TestMiniport(NTSTATUS initStatus) : initStatus_(initStatus) {}
  STDMETHODIMP QueryInterface(REFIID iid, void** object) override {
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_IMiniport || iid == IID_IMiniportWaveRT) {
      *object = static_cast<IMiniportWaveRT*>(this);
      AddRef();
      return STATUS_SUCCESS;
    }
    return STATUS_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++references); }
  STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(--references); }
  // Hands out a zeroed descriptor owned by the miniport; the caller does not free it.
  STDMETHODIMP GetDescription(PPCFILTER_DESCRIPTOR* description) override {
    *description = &descriptor_;
    return STATUS_SUCCESS;
  }
  STDMETHODIMP DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
    return STATUS_NOT_IMPLEMENTED;
  }
  // Records the adapter so the test can prove InstallSubdevice passes its adapter into Init.
  STDMETHODIMP Init(PUNKNOWN adapter, PRESOURCELIST, PPORTWAVERT) override {
    initAdapter = adapter;
    return initStatus_;
  }
  STDMETHODIMP NewStream(PMINIPORTWAVERTSTREAM*, PPORTWAVERTSTREAM, ULONG, BOOLEAN, PKSDATAFORMAT) override {
    return STATUS_NOT_IMPLEMENTED;
  }
  STDMETHODIMP GetDeviceDescription(PDEVICE_DESCRIPTION) override { return STATUS_NOT_IMPLEMENTED; }

  int references = 1;
  PUNKNOWN initAdapter = nullptr;

 private:
  NTSTATUS initStatus_;
  PCFILTER_DESCRIPTOR descriptor_{};
};

// These globals carry state into and out of CreateTestMiniport, whose signature has no context
// pointer. They are set per case before InstallSubdevice.
TestMiniport* gNextMiniport = nullptr;
NTSTATUS gCreateStatus = STATUS_SUCCESS;
GUID gCreateClassId{};
POOL_TYPE gCreatePool = PagedPool;

// Records the requested class id and pool, then fails with *unknown null if gCreateStatus is a
// failure. Otherwise it hands out gNextMiniport with a new reference that belongs to the caller.
NTSTATUS CreateTestMiniport(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outer, POOL_TYPE poolType) {
  gCreateClassId = classId;
  gCreatePool = poolType;
  *unknown = nullptr;
  if (!NT_SUCCESS(gCreateStatus)) return gCreateStatus;
  gNextMiniport->AddRef();
  *unknown = static_cast<IMiniportWaveRT*>(gNextMiniport);
  return STATUS_SUCCESS;
}

// On success the name is registered and listed as an interface. On any failure no subdevice
// remains and every miniport reference is returned.
TEST_F(DriverEntryTest, InstallSubdeviceRegistersTheNameOrUndoesEverything) {
  struct Case {
    const char* what;
    NTSTATUS createStatus;
    NTSTATUS miniportInit;
    portcls::Routine failing;
    NTSTATUS failure;  // STATUS_SUCCESS: no injected failure
    NTSTATUS status;
  };
  // Marks rows with no injected failure; the NewPort routine in those rows is never armed.
  const NTSTATUS none = STATUS_SUCCESS;
  const Case cases[] = {
      {"installed", STATUS_SUCCESS, STATUS_SUCCESS, portcls::Routine::NewPort, none, STATUS_SUCCESS},
      {"no port", STATUS_SUCCESS, STATUS_SUCCESS, portcls::Routine::NewPort, STATUS_INSUFFICIENT_RESOURCES,
       STATUS_INSUFFICIENT_RESOURCES},
      {"miniport not created", STATUS_NO_MEMORY, STATUS_SUCCESS, portcls::Routine::NewPort, none,
       STATUS_NO_MEMORY},
      {"miniport Init fails", STATUS_SUCCESS, STATUS_DEVICE_NOT_READY, portcls::Routine::NewPort, none,
       STATUS_DEVICE_NOT_READY},
      {"port Init fails", STATUS_SUCCESS, STATUS_SUCCESS, portcls::Routine::PortInit, STATUS_UNSUCCESSFUL,
       STATUS_UNSUCCESSFUL},
      {"registration fails", STATUS_SUCCESS, STATUS_SUCCESS, portcls::Routine::RegisterSubdevice,
       STATUS_OBJECT_NAME_COLLISION, STATUS_OBJECT_NAME_COLLISION},
  };
  const std::u16string name = u"{212EC5C4-3F85-42D1-AD5B-A2F5C8177669}_96000";
  for (const auto& c : cases) {
    LoadedDriver driver;
    ASSERT_EQ(driver.Enter(), STATUS_SUCCESS);
    // Held in a unique_ptr so the device can be removed before the miniport's final reference
    // check.
    auto device = std::make_unique<AddedDevice>(driver);
    ASSERT_EQ(device->Status(), STATUS_SUCCESS);
    TestMiniport miniport(c.miniportInit);
    RecordingAdapter adapter(false);
    gNextMiniport = &miniport;
    gCreateStatus = c.createStatus;
    // Arms one failure of the case's routine only when the case has one.
    if (!NT_SUCCESS(c.failure)) portcls::FailNext(c.failing, c.failure);

    PUNKNOWN port = nullptr;
    PUNKNOWN miniportUnknown = nullptr;
    const NTSTATUS status =
        InstallSubdevice(device->Fdo(), nullptr, reinterpret_cast<PCWSTR>(name.c_str()), CLSID_PortWaveRT,
                         CreateTestMiniport, &adapter, nullptr, &port, &miniportUnknown);
    EXPECT_EQ(status, c.status) << c.what;
    const auto subdevices = portcls::Subdevices(device->Fdo());
    // On success the port and miniport come back with references the test must release.
    if (NT_SUCCESS(c.status)) {
      // The miniport was made for the port's class in the driver's pool and bound to the adapter.
      EXPECT_TRUE(gCreateClassId == CLSID_PortWaveRT) << c.what;
      EXPECT_EQ(gCreatePool, gPoolType) << c.what;
      EXPECT_EQ(miniport.initAdapter, &adapter) << c.what;
      ASSERT_EQ(subdevices.size(), 1u) << c.what;
      EXPECT_TRUE(subdevices[0].name == name) << c.what;
      bool listed = false;
      // The interface is matched by its reference string, which must equal the subdevice name.
      for (const auto& interface : portcls::Interfaces())
        listed = listed || interface.referenceString == name;
      EXPECT_TRUE(listed) << c.what;
      ASSERT_NE(port, nullptr) << c.what;
      ASSERT_NE(miniportUnknown, nullptr) << c.what;
      miniportUnknown->Release();
      port->Release();
    } else {
      EXPECT_TRUE(subdevices.empty()) << c.what;
    }
    // Cleared before removal so an injection that never fired cannot hit the remove path.
    portcls::ClearFailures();
    // Removal drops port class's own references; then nothing may still hold the test's miniport.
    device.reset();
    // Back to 1 after removal. So on success and failure paths alike, every reference taken by
    // creation, queries, the port and InstallSubdevice has been released.
    EXPECT_EQ(miniport.references, 1) << c.what;
  }
}

// --- start through the PnP manager ---

class StartTest : public DriverEntryTest {
 protected:
  // Registers the driver as a service image with DriverEntry and the module address, matching four
  // hardware ids. Plugging a fixture with one of those ids then loads the driver and starts the
  // device through the PnP manager.
  void SetUp() override {
    DriverEntryTest::SetUp();
    pnp::Reset();
    pnp::DriverImage image;
    image.entry = &DriverEntry;
    image.moduleAddress = DriverModule();
    ASSERT_EQ(pnp::InstallService(u"orvane_audio_blk", image,
                                  {u"USB\\VID_1209&PID_7A70", u"USB\\VID_3A7D&PID_0102",
                                   u"USB\\VID_3A7E&PID_0001", u"USB\\VID_3A7E&PID_1234"}),
              STATUS_SUCCESS);
    bus_ = std::make_unique<platform::usb::HostController>();
  }
  void TearDown() override {
    // The bus goes first so its devices are removed and the driver is unloaded before
    // IsDriverLoaded is checked.
    bus_.reset();
    EXPECT_FALSE(pnp::IsDriverLoaded(u"orvane_audio_blk"));
    pnp::Reset();
    DriverEntryTest::TearDown();
  }

  // Plugs, reads the start result, unplugs.
  NTSTATUS PlugAndPull(std::shared_ptr<sim::devices::SimUsbDevice> device) {
    // Default plug options report the device to PnP, and FindDevice then reads the start result
    // recorded for this PDO.
    PDEVICE_OBJECT pdo = bus_->Plug(device);
    pnp::DeviceInfo info{};
    EXPECT_TRUE(pnp::FindDevice(pdo, &info));
    // Unplugging the only device unloads the driver. LastUnload reports whether the unload routine
    // ran and whether pool blocks, IRPs or trace registrations were left.
    bus_->Unplug(device);
    const auto unload = pnp::LastUnload();
    EXPECT_TRUE(unload.unloadRoutineCalled);
    EXPECT_EQ(unload.leakedPoolBlocks, 0u);
    EXPECT_EQ(unload.leakedIrps, 0u);
    EXPECT_EQ(unload.leakedTraceRegistrations, 0u);
    // Captured before the unplug, returned after the unload checks.
    return info.startStatus;
  }

  std::unique_ptr<platform::usb::HostController> bus_;
};

// Each vendor and product pair makes start trace its own class-choice line. All four then fail
// with STATUS_UNSUCCESSFUL at the wave subdevice.
TEST_F(StartTest, StartReadsTheIdentityChoosesTheClassAndStopsCleanly) {
  struct Case {
    USHORT vendor;
    USHORT product;
    const char* line;
  };
  const Case cases[] = {
      {0x1209, 0x7A70, "device 1209:7a70 takes the generic device class"},
      {0x3A7D, 0x0102, "device 3a7d:0102 takes the model C device class"},
      {0x3A7E, 0x1234, "device 3a7e:1234 takes the model A device class"},
      {0x3A7E, 0x0001, "device 3a7e:0001 takes the model A device class and the model adapter"},
  };
  for (const auto& c : cases) {
    platform::trace::Clear();
    // Start runs to the wave subdevice; the fixture's device has no filter for the wave miniport to build,
    // so it stops there with the adapter's answer.
    EXPECT_EQ(PlugAndPull(fixtures::MakeBulkAudioDevice(c.vendor, c.product)), STATUS_UNSUCCESSFUL) << c.line;
    EXPECT_TRUE(platform::trace::Contains(c.line)) << c.line;
    EXPECT_TRUE(platform::trace::Contains("InstallSubdevices: wave subdevice")) << c.line;
  }
}

TEST_F(StartTest, StartFailuresOfTheUsbLayerAreReturned) {
  struct Case {
    const char* what;
    bool stallStrings;
    bool failPool;
    NTSTATUS status;
  };
  const Case cases[] = {
      {"device without strings", true, false, STATUS_UNSUCCESSFUL},
      {"out of pool for the USB layer", false, true, STATUS_INSUFFICIENT_RESOURCES},
  };
  for (const auto& c : cases) {
    platform::trace::Clear();
    auto device = fixtures::MakeBulkAudioDevice();
    // Stalls the string descriptor request for index 0, the language id list, so the USB layer
    // cannot read any string.
    if (c.stallStrings)
      device->AddFault(sim::devices::ControlFault::Stall(
          sim::devices::RequestMatch::GetDescriptor(USB_STRING_DESCRIPTOR_TYPE, 0)));
    platform::km::pool::ScopedFailures failures;
    // Fails allocations tagged "USBA"; ScopedFailures disarms the rule at the end of the
    // iteration.
    if (c.failPool) platform::km::pool::FailByTag(PoolTag("USBA"));
    EXPECT_EQ(PlugAndPull(device), c.status) << c.what;
    EXPECT_TRUE(platform::trace::Contains("StartDevice: USB device init failed")) << c.what;
    // No class-choice line appears, so both failures happen before the device class is chosen.
    EXPECT_FALSE(platform::trace::Contains("takes the")) << c.what;
  }
}

TEST_F(StartTest, OldWindowsStartsWithExecutablePool) {
  platform::km::ScopedOsVersion version(6, 1);
  EXPECT_EQ(PlugAndPull(fixtures::MakeBulkAudioDevice()), STATUS_UNSUCCESSFUL);
  // gPoolType is read after the driver was unloaded, so it still holds the value chosen at entry.
  EXPECT_EQ(gPoolType, NonPagedPool);
}

}  // namespace
