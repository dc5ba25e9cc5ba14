// The power manager's sequence as port class passes it to a registered adapter (a query before a change
// to a lower state, no change after a veto, D0 unqueried), and miniport classes the machine provides.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/km/pnp.h"
#include "platform/km/power.h"
#include "platform/km/registry_tree.h"
#include "platform/portcls/miniport_classes.h"
#include "platform/portcls/portcls.h"
#include "tests/platform/io/fake_bus.h"

namespace {

namespace pnp = platform::km::pnp;
namespace power = platform::km::power;

// State shared between the adapter callbacks and the test body, since port class creates the
// adapter itself and the test cannot reach it; SetUp replaces it with a fresh Record so each test
// starts with no calls, a succeeding query and no FDO.
struct Record {
  std::vector<std::string> calls;
  // What the adapter returns from each query; setting it to a failure status makes the adapter
  // veto the change that follows.
  NTSTATUS queryAnswer = STATUS_SUCCESS;
  PDEVICE_OBJECT fdo = nullptr;
};
Record record;

// DEVICE_POWER_STATE counts from PowerDeviceUnspecified at 0, so subtracting 1 gives the D number:
// PowerDeviceD3 is 4, which prints as "D3".
std::string Name(POWER_STATE state) { return "D" + std::to_string(static_cast<int>(state.DeviceState) - 1); }

class Adapter : public IAdapterPowerManagement, public CUnknown {
 public:
  Adapter() : CUnknown(nullptr) {}
  DECLARE_STD_UNKNOWN()
  STDMETHODIMP_(void) PowerChangeState(POWER_STATE state) override {
    // A change is recorded and never refused, so any veto can only come from
    // QueryPowerChangeState.
    record.calls.push_back("change " + Name(state));
  }
  STDMETHODIMP_(NTSTATUS) QueryPowerChangeState(POWER_STATE state) override {
    record.calls.push_back("query " + Name(state));
    return record.queryAnswer;
  }
  STDMETHODIMP_(NTSTATUS) QueryDeviceCapabilities(PDEVICE_CAPABILITIES) override { return STATUS_SUCCESS; }
};
// Hands out the IAdapterPowerManagement view for both that IID and IUnknown, adding one reference
// per successful request; any other IID clears the output and fails.
LONG Adapter::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUID(iid, IID_IAdapterPowerManagement) || IsEqualGUID(iid, IID_IUnknown)) {
    *object = static_cast<IAdapterPowerManagement*>(this);
    AddRef();
    return STATUS_SUCCESS;
  }
  *object = nullptr;
  return STATUS_NOINTERFACE;
}

// Port class calls this when the device starts; it remembers the FDO and registers a new adapter
// for power callbacks.
NTSTATUS StartDevice(PDEVICE_OBJECT fdo, PIRP, PRESOURCELIST) {
  record.fdo = fdo;
  auto* adapter = new Adapter();
  // Holds a reference of its own across registration and drops it afterwards, so the adapter then
  // lives only on whatever references registration kept.
  adapter->AddRef();
  const NTSTATUS status =
      PcRegisterAdapterPowerManagement(static_cast<IAdapterPowerManagement*>(adapter), fdo);
  adapter->Release();
  return status;
}
NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  // Passes StartDevice as the start routine, with at most 1 subdevice and no extra device
  // extension.
  return PcAddAdapterDevice(driver, pdo, StartDevice, 1, 0);
}
NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
  return PcInitializeAdapterDriver(driver, path, AddDevice);
}

const std::u16string kHwid = u"USB\\VID_1D6B&PID_0105";

// The bus's part of a power request: as the USB hub does for its children, it succeeds query and set.
NTSTATUS BusPower(PDEVICE_OBJECT, PIRP irp) {
  // Only query and set are answered; any other power minor keeps whatever status the IRP already
  // carries.
  const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  if (minor == IRP_MN_QUERY_POWER || minor == IRP_MN_SET_POWER) irp->IoStatus.Status = STATUS_SUCCESS;
  const NTSTATUS status = irp->IoStatus.Status;
  // The IRP is completed here at the bottom of the stack, so a power request sent down by the
  // driver finishes instead of staying pending.
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

class PowerSequence : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registry and PnP state are global, so both are reset before the service is installed again.
    platform::registry::ResetTree();
    pnp::Reset();
    record = Record{};
    // Binds DriverEntry to the hardware id, so the arrival below loads this driver on top of the
    // new PDO.
    ASSERT_EQ(pnp::InstallService(u"PowerTest",
                                  {"", DriverEntry, reinterpret_cast<const void*>(&DriverEntry)}, {kHwid}),
              STATUS_SUCCESS);
    pdo_ = bus_.NewPdo();
    // Without this the PDO would have no power handler, and power requests passed down by port
    // class would have nowhere to finish.
    pdo_->DriverObject->MajorFunction[IRP_MJ_POWER] = BusPower;
    ASSERT_EQ(pnp::DeviceArrived(pdo_, {kHwid}, u"USB\\VID_1D6B&PID_0105\\P1"), STATUS_SUCCESS);
    // Arrival and start may already have sent the adapter power calls; clearing them leaves only
    // what each test causes.
    record.calls.clear();
  }
  void TearDown() override {
    // The device is unplugged, then reported surprise-removed and removed, the same order a real
    // unplug takes, before PnP is reset.
    bus_.Unplug(pdo_);
    pnp::DeviceSurpriseRemoved(pdo_);
    pnp::DeviceRemoved(pdo_);
    pnp::Reset();
  }
  testing_bus::FakeBus bus_;
  PDEVICE_OBJECT pdo_ = nullptr;
};

TEST_F(PowerSequence, ALowerStateIsQueriedFirstAndAVetoEndsIt) {
  struct Case {
    const char* what;
    DEVICE_POWER_STATE state;
    NTSTATUS answer;
    NTSTATUS status;
    std::vector<std::string> calls;
  };
  // The cases run in order on one device: the vetoed D2 request leaves it in D3, and the return to
  // D0 goes to the adapter without a query.
  const Case cases[] = {
      {"to D3", PowerDeviceD3, STATUS_SUCCESS, STATUS_SUCCESS, {"query D3", "change D3"}},
      {"to D2, vetoed", PowerDeviceD2, STATUS_DEVICE_BUSY, STATUS_DEVICE_BUSY, {"query D2"}},
      {"back to D0", PowerDeviceD0, STATUS_SUCCESS, STATUS_SUCCESS, {"change D0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The list is cleared per case so each case compares only the calls its own request caused.
    record.calls.clear();
    record.queryAnswer = c.answer;
    EXPECT_EQ(power::ChangeDevicePowerState(pdo_, c.state), c.status);
    EXPECT_EQ(record.calls, c.calls);
  }
  // A single request reaches the adapter alone.
  record.calls.clear();
  record.queryAnswer = STATUS_SUCCESS;
  EXPECT_EQ(power::SendDevicePowerIrp(pdo_, IRP_MN_QUERY_POWER, PowerDeviceD1), STATUS_SUCCESS);
  EXPECT_EQ(record.calls, std::vector<std::string>{"query D1"});
  // IRP_MN_START_DEVICE is not a power minor code, so the request is refused before it reaches the
  // adapter.
  EXPECT_EQ(power::SendDevicePowerIrp(pdo_, IRP_MN_START_DEVICE, PowerDeviceD1), STATUS_INVALID_PARAMETER);
}

class ProvidedMiniport : public IMiniport, public CUnknown {
 public:
  // alive counts live instances, so the test can see when the last reference goes away and the
  // destructor runs.
  ProvidedMiniport() : CUnknown(nullptr) { ++alive; }
  ~ProvidedMiniport() override { --alive; }
  DECLARE_STD_UNKNOWN()
  STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR*) override { return STATUS_NOT_IMPLEMENTED; }
  STDMETHODIMP_(NTSTATUS)
  DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override {
    return STATUS_NOT_IMPLEMENTED;
  }
  static inline int alive = 0;
};
// Answers IMiniport and IUnknown with the same IMiniport pointer and adds a reference; every other
// IID fails with a null output.
LONG ProvidedMiniport::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (IsEqualGUID(iid, IID_IMiniport) || IsEqualGUID(iid, IID_IUnknown)) {
    *object = static_cast<IMiniport*>(this);
    AddRef();
    return STATUS_SUCCESS;
  }
  *object = nullptr;
  return STATUS_NOINTERFACE;
}

// Global knob for the factory; a failing value makes MakeMiniport return before anything is
// allocated.
NTSTATUS factoryStatus = STATUS_SUCCESS;
NTSTATUS MakeMiniport(PUNKNOWN* miniport, REFCLSID) {
  if (!NT_SUCCESS(factoryStatus)) return factoryStatus;
  auto* m = new ProvidedMiniport();
  // The reference added by the query is the only one taken after construction, so the caller owns
  // the sole reference the test counts on.
  return m->NonDelegatingQueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(miniport));
}

TEST(ProvidedMiniports, PcNewMiniportServesAProvidedClassUntilItIsWithdrawn) {
  PMINIPORT miniport = nullptr;
  // No class is provided yet, so this fails before any miniport is made.
  EXPECT_EQ(PcNewMiniport(&miniport, CLSID_PortWaveRT), STATUS_INVALID_PARAMETER);
  platform::portcls::ProvideMiniportClass(CLSID_PortWaveRT, MakeMiniport);
  ASSERT_EQ(PcNewMiniport(&miniport, CLSID_PortWaveRT), STATUS_SUCCESS);
  ASSERT_NE(miniport, nullptr);
  EXPECT_EQ(ProvidedMiniport::alive, 1);
  // Dropping the single returned reference destroys the instance, which shows PcNewMiniport keeps
  // no reference of its own.
  miniport->Release();
  EXPECT_EQ(ProvidedMiniport::alive, 0);
  // Only the provided class; a failing factory's status comes back.
  EXPECT_EQ(PcNewMiniport(&miniport, CLSID_PortMidi), STATUS_INVALID_PARAMETER);
  factoryStatus = STATUS_INSUFFICIENT_RESOURCES;
  EXPECT_EQ(PcNewMiniport(&miniport, CLSID_PortWaveRT), STATUS_INSUFFICIENT_RESOURCES);
  // The factory failed before writing its output, so the pointer comes back null.
  EXPECT_EQ(miniport, nullptr);
  // The knob is restored before the class is withdrawn, so a later test does not start with a
  // failing factory.
  factoryStatus = STATUS_SUCCESS;
  // A null factory withdraws the class, and requests fail again as they did before it was
  // provided.
  platform::portcls::ProvideMiniportClass(CLSID_PortWaveRT, nullptr);
  EXPECT_EQ(PcNewMiniport(&miniport, CLSID_PortWaveRT), STATUS_INVALID_PARAMETER);
}

}  // namespace
