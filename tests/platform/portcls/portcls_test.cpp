/*
 * Runs a test adapter driver through a simulated PnP life cycle to check port class: DriverEntry
 * calls PcInitializeAdapterDriver, AddDevice calls PcAddAdapterDevice, and the StartDevice
 * callback registers adapter power management, builds a WaveRT port around TestMiniport and
 * registers it as a subdevice. The global script steers those callbacks and records what they saw.
 * SetUp resets the script together with the registry, PnP and port class failure state before
 * installing the service. Adapter and miniport are allocated from pool, so a reference port class
 * fails to drop shows up as a leaked block at unload. Other tests call port class routines
 * directly.
 */
#include "platform/portcls/portcls.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/km/pnp.h"
#include "platform/km/registry_tree.h"
#include "platform/km/verifier_gtest.h"
#include "tests/platform/io/fake_bus.h"

using platform::verifier::ScopedCapture;
using platform::verifier::StopCode;
namespace pnp = platform::km::pnp;
namespace pc = platform::portcls;

namespace {

// Pool tag on every allocation made through PoolObject.
constexpr ULONG kTag = platform::km::pool::MakeTag("PcCr");
// Sixteen bytes of the driver's own after the area port class reserves;
// AdapterDeviceExtensionSizes expects them zeroed.
constexpr ULONG kExtensionSize = PORT_CLASS_DEVICE_EXTENSION_SIZE + 16;

// Objects of the test adapter driver live in pool, so anything port class fails to release shows up as a
// leak when the driver unloads.
struct PoolObject {
  static void* operator new(size_t size) { return ExAllocatePoolWithTag(NonPagedPoolNx, size, kTag); }
  static void operator delete(void* p) { ExFreePoolWithTag(p, kTag); }
};

// Filled in by the driver callbacks and read back by the tests. resourceCount starts at 0xFFFFFFFF
// and installStatus at STATUS_PENDING, so an expected 0 or STATUS_SUCCESS also proves StartDevice
// reached that point; events keeps the order of adds, starts, inits and destructions.
struct Script {
  std::u16string subdeviceName = u"{212EC5C4-3F85-42D1-AD5B-A2F5C8177669}_48000";
  bool miniportInitFails = false;
  std::vector<std::string> events;
  ULONG resourceCount = 0xFFFFFFFF;
  PPORTWAVERT portSeenByMiniport = nullptr;
  PDEVICE_OBJECT fdo = nullptr;
  NTSTATUS installStatus = STATUS_PENDING;
  std::vector<POWER_STATE> powerChanges;
};
Script script;

// Second category of the filter descriptor; the start test expects one interface registered under
// it as well.
const GUID kRenderCategory = {0x65E8773E, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

class TestAdapter : public IAdapterPowerManagement, public CUnknown, public PoolObject {
 public:
  TestAdapter() : CUnknown(nullptr) {}
  // Logged on the final release, so the events list shows when port class let go of the adapter.
  ~TestAdapter() override { script.events.push_back("adapter gone"); }
  DECLARE_STD_UNKNOWN()
  STDMETHODIMP_(void) PowerChangeState(POWER_STATE s) override { script.powerChanges.push_back(s); }
  STDMETHODIMP_(NTSTATUS) QueryPowerChangeState(POWER_STATE) override { return STATUS_SUCCESS; }
  STDMETHODIMP_(NTSTATUS) QueryDeviceCapabilities(PDEVICE_CAPABILITIES) override { return STATUS_SUCCESS; }
};
// Answers only IAdapterPowerManagement and IUnknown, both through the IAdapterPowerManagement
// base; it answers no miniport IID, which PortsAndMiniportsByClass counts on when it hands the
// adapter to Init as a miniport.
LONG TestAdapter::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUID(iid, IID_IAdapterPowerManagement)) {
    *object = static_cast<IAdapterPowerManagement*>(this);
    AddRef();
    return STATUS_SUCCESS;
  }
  if (IsEqualGUID(iid, IID_IUnknown)) {
    *object = static_cast<IUnknown*>(static_cast<IAdapterPowerManagement*>(this));
    AddRef();
    return STATUS_SUCCESS;
  }
  *object = nullptr;
  return STATUS_NOINTERFACE;
}

// A WaveRT miniport that keeps its port and adapter, as real miniports do.
class TestMiniport : public IMiniportWaveRT, public CUnknown, public PoolObject {
 public:
  TestMiniport() : CUnknown(nullptr) {}
  // The references taken in Init are dropped here, so the adapter cannot be destroyed before the
  // miniport, and the start test expects "miniport gone" ahead of "adapter gone".
  ~TestMiniport() override {
    if (port_) port_->Release();
    if (adapter_) adapter_->Release();
    script.events.push_back("miniport gone");
  }
  DECLARE_STD_UNKNOWN()
  STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* d) override {
    // Built once and kept static, so the pointer handed out stays valid after the call; the
    // category array is static for the same reason.
    static PCFILTER_DESCRIPTOR descriptor = [] {
      PCFILTER_DESCRIPTOR f{};
      static const GUID categories[] = {KSCATEGORY_AUDIO, kRenderCategory};
      f.CategoryCount = 2;
      f.Categories = categories;
      return f;
    }();
    *d = &descriptor;
    return STATUS_SUCCESS;
  }
  STDMETHODIMP_(NTSTATUS)
  DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
    return STATUS_NOT_IMPLEMENTED;
  }
  STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN adapter, PRESOURCELIST, PPORTWAVERT port) override {
    script.events.push_back("miniport init");
    // Fails before taking any reference, so a failed Init holds neither port nor adapter.
    if (script.miniportInitFails) return STATUS_DEVICE_DATA_ERROR;
    port_ = port;
    port_->AddRef();
    adapter_ = adapter;
    adapter_->AddRef();
    script.portSeenByMiniport = port;
    return STATUS_SUCCESS;
  }
  STDMETHODIMP_(NTSTATUS)
  NewStream(PMINIPORTWAVERTSTREAM*, PPORTWAVERTSTREAM, ULONG, BOOLEAN, PKSDATAFORMAT) override {
    return STATUS_NOT_IMPLEMENTED;
  }
  STDMETHODIMP_(NTSTATUS) GetDeviceDescription(PDEVICE_DESCRIPTION) override {
    return STATUS_NOT_IMPLEMENTED;
  }

 private:
  PPORTWAVERT port_ = nullptr;
  PUNKNOWN adapter_ = nullptr;
};
LONG TestMiniport::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniport) ||
      IsEqualGUID(iid, IID_IMiniportWaveRT)) {
    *object = static_cast<IMiniportWaveRT*>(this);
    AddRef();
    return STATUS_SUCCESS;
  }
  *object = nullptr;
  return STATUS_NOINTERFACE;
}

// Each step runs only if every earlier one succeeded, and installStatus records the status of the
// first failure, or success. This routine's own references on port, miniport and adapter are
// dropped on every path, so after a success only port class keeps them alive; the miniport is
// created even when an earlier step failed and is then released unused. The failing-init test
// expects the returned status back from DeviceArrived.
NTSTATUS StartDevice(PDEVICE_OBJECT fdo, PIRP irp, PRESOURCELIST resources) {
  script.events.push_back("start");
  script.fdo = fdo;
  script.resourceCount = resources->NumberOfEntries();
  auto* adapter = new TestAdapter();
  adapter->AddRef();
  NTSTATUS s = PcRegisterAdapterPowerManagement(static_cast<IAdapterPowerManagement*>(adapter), fdo);
  PPORT port = nullptr;
  auto* miniport = new TestMiniport();
  miniport->AddRef();
  if (NT_SUCCESS(s)) s = PcNewPort(&port, CLSID_PortWaveRT);
  if (NT_SUCCESS(s))
    s = port->Init(fdo, irp, static_cast<IMiniportWaveRT*>(miniport),
                   static_cast<IAdapterPowerManagement*>(adapter), resources);
  if (NT_SUCCESS(s)) s = PcRegisterSubdevice(fdo, script.subdeviceName.data(), port);
  script.installStatus = s;
  if (port) port->Release();
  miniport->Release();
  adapter->Release();
  return s;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  script.events.push_back("add");
  // 2 is the most subdevices the device may register, a limit the subdevice test reaches with its
  // third name.
  return PcAddAdapterDevice(driver, pdo, StartDevice, 2, kExtensionSize);
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
  return PcInitializeAdapterDriver(driver, path, AddDevice);
}

// Hardware ID that both the installed service and each arriving device carry, so arrival loads
// this driver.
const std::u16string kHwid = u"USB\\VID_1D6B&PID_0102";

class PortClass : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::registry::ResetTree();
    pnp::Reset();
    pc::ClearFailures();
    pc::ClearUnhandledRequests();
    script = Script{};
    ASSERT_EQ(pnp::InstallService(u"PcTest", {"", DriverEntry, reinterpret_cast<const void*>(&DriverEntry)},
                                  {kHwid}),
              STATUS_SUCCESS);
  }
  void TearDown() override {
    pc::ClearFailures();
    pnp::Reset();
    platform::registry::ResetTree();
  }
  // The parts of the instance path reappear, joined by # instead of \, in the interface's symbolic
  // link. The PDO is returned even when arrival fails, so the test can still remove it.
  PDEVICE_OBJECT Arrive(NTSTATUS expected = STATUS_SUCCESS) {
    PDEVICE_OBJECT pdo = bus.NewPdo();
    EXPECT_EQ(pnp::DeviceArrived(pdo, {kHwid}, u"USB\\VID_1D6B&PID_0102\\SN7"), expected);
    return pdo;
  }
  // Unplug, surprise removal, then removal: the sequence after which the tests read LastUnload.
  void Leave(PDEVICE_OBJECT pdo) {
    bus.Unplug(pdo);
    pnp::DeviceSurpriseRemoved(pdo);
    pnp::DeviceRemoved(pdo);
  }
  testing_bus::FakeBus bus;
};

TEST_F(PortClass, InitializeAdapterDriverHandsEveryRequestToTheDispatcher) {
  PDRIVER_OBJECT driver = platform::km::io::CreateDriverObject(u"Slots");
  ASSERT_EQ(PcInitializeAdapterDriver(driver, nullptr, AddDevice), STATUS_SUCCESS);
  // The bound is inclusive, so the slot for IRP_MJ_MAXIMUM_FUNCTION is checked too.
  for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major)
    EXPECT_EQ(driver->MajorFunction[major], PcDispatchIrp) << major;
  EXPECT_EQ(driver->DriverExtension->AddDevice, AddDevice);
  EXPECT_NE(driver->DriverUnload, nullptr);
  platform::km::io::DeleteDriverObject(driver);

  // A failure leaves the driver object as it was.
  driver = platform::km::io::CreateDriverObject(u"Slots");
  // FailNext makes the next PcInitializeAdapterDriver return the given status, and the slots must
  // keep InvalidDeviceRequest with no unload routine set.
  pc::FailNext(pc::Routine::InitializeAdapterDriver, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(PcInitializeAdapterDriver(driver, nullptr, AddDevice), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(driver->MajorFunction[IRP_MJ_PNP], platform::km::io::InvalidDeviceRequest);
  EXPECT_EQ(driver->DriverUnload, nullptr);
  platform::km::io::DeleteDriverObject(driver);
}

TEST_F(PortClass, StartRunsTheAdapterCallbackAndRegistersTheSubdeviceAsAnAudioInterface) {
  PDEVICE_OBJECT pdo = Arrive();
  EXPECT_EQ(script.installStatus, STATUS_SUCCESS);
  EXPECT_EQ(script.resourceCount, 0u);
  EXPECT_NE(script.portSeenByMiniport, nullptr);
  auto subdevices = pc::Subdevices(script.fdo);
  ASSERT_EQ(subdevices.size(), 1u);
  EXPECT_EQ(subdevices[0].name, script.subdeviceName);
  pc::PortView view;
  ASSERT_TRUE(pc::ViewPort(subdevices[0].port, &view));
  EXPECT_TRUE(view.initialised);
  EXPECT_EQ(view.descriptor->CategoryCount, 2u);
  EXPECT_NE(pc::PowerManagement(script.fdo), nullptr);

  auto interfaces = pc::Interfaces();
  ASSERT_EQ(interfaces.size(), 1u);
  EXPECT_EQ(interfaces[0].referenceString, script.subdeviceName);
  EXPECT_EQ(
      interfaces[0].symbolicLink,
      u"\\??\\USB#VID_1D6B&PID_0102#SN7#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\" + script.subdeviceName);
  EXPECT_EQ(platform::km::io::DeviceInterfaces(&kRenderCategory).size(), 1u);  // the filter's own category

  // User mode's path to the private channel reaches the adapter with the file name "\asio".
  std::u16string path = interfaces[0].symbolicLink;
  path = u"\\\\?\\" + path.substr(4, path.find(u"\\{212EC5C4") - 4) + u"\\asio";
  PDEVICE_OBJECT top;
  std::u16string fileName;
  ASSERT_EQ(platform::km::io::ResolveInterfacePath(path, &top, &fileName), STATUS_SUCCESS);
  EXPECT_EQ(top, script.fdo);
  EXPECT_EQ(fileName, u"\\asio");
  PFILE_OBJECT file;
  // Port class does not serve a create for "\asio" itself: it fails the request and logs it as
  // unhandled. ObDereferenceObject drops the reference that resolving the path took on top.
  EXPECT_EQ(platform::km::io::SendCreate(top, fileName, &file), STATUS_INVALID_DEVICE_REQUEST);
  ObDereferenceObject(top);
  auto unhandled = pc::UnhandledRequests();
  ASSERT_EQ(unhandled.size(), 1u);
  EXPECT_EQ(unhandled[0].majorFunction, IRP_MJ_CREATE);
  EXPECT_EQ(unhandled[0].fileName, u"\\asio");

  Leave(pdo);
  EXPECT_TRUE(pc::Interfaces().empty());
  // Port class let go of port, miniport and adapter: nothing of the driver is left in pool.
  EXPECT_EQ(script.events,
            (std::vector<std::string>{"add", "start", "miniport init", "miniport gone", "adapter gone"}));
  EXPECT_EQ(pnp::LastUnload().leakedPoolBlocks, 0u);
  EXPECT_TRUE(pnp::LastUnload().unloadRoutineCalled);
}

TEST_F(PortClass, AFailingMiniportInitLeavesNothingBehind) {
  script.miniportInitFails = true;
  // The miniport's error becomes the start status and so what DeviceArrived returns; nothing is
  // registered, and a removal without a surprise removal still leaves no leak.
  PDEVICE_OBJECT pdo = Arrive(STATUS_DEVICE_DATA_ERROR);
  EXPECT_TRUE(pc::Interfaces().empty());
  bus.Unplug(pdo);
  pnp::DeviceRemoved(pdo);
  EXPECT_EQ(pnp::LastUnload().leakedPoolBlocks, 0u);
}

// 0 is accepted, and so is any size from PORT_CLASS_DEVICE_EXTENSION_SIZE up, while one byte less
// is rejected.
TEST_F(PortClass, AdapterDeviceExtensionSizes) {
  struct Case {
    ULONG size;
    NTSTATUS status;
  } cases[] = {{0, STATUS_SUCCESS},
               {PORT_CLASS_DEVICE_EXTENSION_SIZE - 1, STATUS_INVALID_PARAMETER},
               {PORT_CLASS_DEVICE_EXTENSION_SIZE, STATUS_SUCCESS},
               {kExtensionSize, STATUS_SUCCESS}};
  for (const auto& c : cases) {
    PDRIVER_OBJECT driver = platform::km::io::CreateDriverObject(u"Ext");
    ASSERT_EQ(PcInitializeAdapterDriver(driver, nullptr, AddDevice), STATUS_SUCCESS);
    PDEVICE_OBJECT pdo = bus.NewPdo();
    EXPECT_EQ(PcAddAdapterDevice(driver, pdo, StartDevice, 1, c.size), c.status) << c.size;
    if (NT_SUCCESS(c.status)) {
      PDEVICE_OBJECT fdo = pdo->AttachedDevice;
      ASSERT_NE(fdo, nullptr);
      EXPECT_FALSE(fdo->Flags & DO_DEVICE_INITIALIZING);
      EXPECT_EQ(fdo->StackSize, 2);
      if (c.size > PORT_CLASS_DEVICE_EXTENSION_SIZE) {
        auto* own = static_cast<UCHAR*>(fdo->DeviceExtension) + PORT_CLASS_DEVICE_EXTENSION_SIZE;
        // Bytes past the reserved area belong to the driver and must start zeroed; for
        // kExtensionSize that is 16 bytes.
        for (ULONG i = 0; i < c.size - PORT_CLASS_DEVICE_EXTENSION_SIZE; ++i) EXPECT_EQ(own[i], 0);
      }
      // The removal request takes the device down. As the PnP manager does, hold the PDO meanwhile: the bus
      // deletes it before the adapter device detaches.
      ObReferenceObject(pdo);
      bus.Unplug(pdo);
      KEVENT done;
      KeInitializeEvent(&done, NotificationEvent, FALSE);
      IO_STATUS_BLOCK iosb{};
      // An IRP built as a device control request and then retargeted, through the next stack
      // location, as a PnP removal; once it completes, the driver object lists no device.
      PIRP irp = IoBuildDeviceIoControlRequest(0, fdo, nullptr, 0, nullptr, 0, FALSE, &done, &iosb);
      PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
      next->MajorFunction = IRP_MJ_PNP;
      next->MinorFunction = IRP_MN_REMOVE_DEVICE;
      IoCallDriver(fdo, irp);
      EXPECT_EQ(driver->DeviceObject, nullptr);
      ObDereferenceObject(pdo);
    }
    platform::km::io::DeleteDriverObject(driver);
  }
}

TEST_F(PortClass, WritingIntoTheReservedAreaIsCaught) {
  PDEVICE_OBJECT pdo = Arrive();
  // Offset 100 falls inside the area port class reserves, and the next create sent to the device
  // must raise exactly one verifier stop.
  static_cast<UCHAR*>(script.fdo->DeviceExtension)[100] = 1;  // a driver using offset 0 for its own fields
  ScopedCapture capture;
  PFILE_OBJECT file;
  platform::km::io::SendCreate(script.fdo, u"", &file);
  EXPECT_EQ(capture.Count(StopCode::Other), 1u);
  Leave(pdo);
}

TEST_F(PortClass, SubdevicesAreLimitedUniqueAndCanBeReplaced) {
  PDEVICE_OBJECT pdo = Arrive();
  PDEVICE_OBJECT fdo = script.fdo;
  PPORT port;
  ASSERT_EQ(PcNewPort(&port, CLSID_PortWaveRT), STATUS_SUCCESS);
  std::u16string same = script.subdeviceName, other = u"Second", third = u"Third";
  // The same name collides, a second name fits, and a third exceeds the limit of 2 passed in
  // AddDevice.
  EXPECT_EQ(PcRegisterSubdevice(fdo, same.data(), port), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(PcRegisterSubdevice(fdo, other.data(), port), STATUS_SUCCESS);
  EXPECT_EQ(PcRegisterSubdevice(fdo, third.data(), port), STATUS_INSUFFICIENT_RESOURCES);  // two at most
  // A rate change: the wave subdevice goes and comes back under the new name.
  PUNREGISTERSUBDEVICE unregister;
  ASSERT_EQ(port->QueryInterface(IID_IUnregisterSubdevice, reinterpret_cast<void**>(&unregister)),
            STATUS_SUCCESS);
  // Unregisters the subdevice registered with this port, "Second"; a second call finds nothing,
  // and the freed slot lets "Third" in.
  EXPECT_EQ(unregister->UnregisterSubdevice(fdo, port), STATUS_SUCCESS);
  EXPECT_EQ(unregister->UnregisterSubdevice(fdo, port), STATUS_NOT_FOUND);
  unregister->Release();
  EXPECT_EQ(PcRegisterSubdevice(fdo, third.data(), port), STATUS_SUCCESS);
  std::vector<std::u16string> names;
  for (const auto& i : pc::Interfaces()) names.push_back(i.referenceString);
  // After sorting, "Third" comes first, since 'T' sorts before '{'.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Third", same}));
  port->Release();
  Leave(pdo);
}

TEST_F(PortClass, PortsAndMiniportsByClass) {
  struct Case {
    const GUID* clsid;
    NTSTATUS status;
    const GUID* iid;
  } cases[] = {{&CLSID_PortWaveRT, STATUS_SUCCESS, &IID_IPortWaveRT},
               {&CLSID_PortMidi, STATUS_SUCCESS, &IID_IPortMidi},
               {&CLSID_MiniportDriverUart, STATUS_INVALID_PARAMETER, nullptr}};
  for (const auto& c : cases) {
    PPORT port = nullptr;
    EXPECT_EQ(PcNewPort(&port, *c.clsid), c.status);
    // A class that is not a port yields STATUS_INVALID_PARAMETER and no port, so the rest of the
    // case is skipped.
    if (!port) continue;
    PUNKNOWN specific;
    EXPECT_EQ(port->QueryInterface(*c.iid, reinterpret_cast<void**>(&specific)), STATUS_SUCCESS);
    specific->Release();
    // Init needs a miniport of the port's kind.
    auto* adapter = new TestAdapter();
    adapter->AddRef();
    PDEVICE_OBJECT pdo = bus.NewPdo();
    EXPECT_EQ(port->Init(pdo, nullptr, static_cast<IAdapterPowerManagement*>(adapter), nullptr, nullptr),
              STATUS_NOINTERFACE);
    adapter->Release();
    // Release returning 0 shows the failed Init left no reference on the port.
    EXPECT_EQ(port->Release(), 0u);
  }
  PMINIPORT miniport;
  EXPECT_EQ(PcNewMiniport(&miniport, CLSID_MiniportDriverUart), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(miniport, nullptr);
}

TEST_F(PortClass, ResourceListsKeepBothViewsOfEachEntry) {
  // more sits right after list, so it serves as the second entry of PartialDescriptors, which
  // Count 2 reaches past the declared array. The vectors 77 and 7 tell the translated view from
  // the raw one.
  struct TwoEntries {
    CM_RESOURCE_LIST list;
    CM_PARTIAL_RESOURCE_DESCRIPTOR more;
  } translated{}, raw{};
  for (auto* l : {&translated, &raw}) {
    l->list.Count = 1;
    l->list.List[0].PartialResourceList.Count = 2;
    l->list.List[0].PartialResourceList.PartialDescriptors[0].Type = CmResourceTypeMemory;
    l->more.Type = CmResourceTypeInterrupt;
  }
  translated.more.u.Interrupt.Vector = 77;
  raw.more.u.Interrupt.Vector = 7;
  PRESOURCELIST list;
  ASSERT_EQ(PcNewResourceList(&list, nullptr, NonPagedPoolNx, &translated.list, &raw.list), STATUS_SUCCESS);
  EXPECT_EQ(list->NumberOfEntries(), 2u);
  EXPECT_EQ(list->NumberOfEntriesOfType(CmResourceTypeInterrupt), 1u);
  EXPECT_EQ(list->FindTranslatedEntry(CmResourceTypeInterrupt, 0)->u.Interrupt.Vector, 77u);
  EXPECT_EQ(list->FindUntranslatedEntry(CmResourceTypeInterrupt, 0)->u.Interrupt.Vector, 7u);
  EXPECT_EQ(list->FindTranslatedEntry(CmResourceTypeInterrupt, 1), nullptr);
  EXPECT_EQ(list->TranslatedList()->List[0].PartialResourceList.Count, 2u);
  list->Release();
  raw.list.List[0].PartialResourceList.Count = 1;  // the two views must match
  EXPECT_EQ(PcNewResourceList(&list, nullptr, NonPagedPoolNx, &translated.list, &raw.list),
            STATUS_INVALID_PARAMETER);
}

TEST_F(PortClass, PowerRequestsReachTheRegisteredAdapter) {
  PDEVICE_OBJECT pdo = Arrive();
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  // A set-power IRP for D3, built from a device control IRP and retargeted, must reach the adapter
  // registered in StartDevice exactly once.
  PIRP irp = IoBuildDeviceIoControlRequest(0, script.fdo, nullptr, 0, nullptr, 0, FALSE, &done, &iosb);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_POWER;
  next->MinorFunction = IRP_MN_SET_POWER;
  next->Parameters.Power.Type = DevicePowerState;
  next->Parameters.Power.State.DeviceState = PowerDeviceD3;
  IoCallDriver(script.fdo, irp);
  ASSERT_EQ(script.powerChanges.size(), 1u);
  EXPECT_EQ(script.powerChanges[0].DeviceState, PowerDeviceD3);
  Leave(pdo);
}

}  // namespace
