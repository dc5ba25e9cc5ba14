// Power as port class reports it (a query for a lower state, then the change; D0 unqueried), the wave
// miniport's power notifications and surprise removal, seen from the private channel's clients.
#include "platform/km/power.h"

#include "platform/km/device_capabilities.h"
#include "platform/km/pnp.h"
#include "tests/bulk/adapter/adapter_fixture.h"

namespace adapter_test {
namespace {

namespace power = platform::km::power;

// An IRP a client left with the driver, and how it came back.
class ClientIrp {
 public:
  ClientIrp() : irp_(IoAllocateIrp(2, FALSE)) {
    IoSetCompletionRoutine(irp_, Completed, this, TRUE, TRUE, TRUE);
    IoSetNextIrpStackLocation(irp_);  // as the I/O manager hands it to the driver
  }
  ~ClientIrp() { IoFreeIrp(irp_); }
  ClientIrp(const ClientIrp&) = delete;
  ClientIrp& operator=(const ClientIrp&) = delete;

  PIRP Irp() const { return irp_; }
  LIST_ENTRY* Link() const { return &irp_->Tail.Overlay.ListEntry; }
  std::optional<NTSTATUS> Result() const { return result_; }

 private:
  static NTSTATUS Completed(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    static_cast<ClientIrp*>(context)->result_ = irp->IoStatus.Status;
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  PIRP irp_;
  std::optional<NTSTATUS> result_;
};

// One private handle's context with a pending transfer-count request, a queued READ and a queued WRITE.
struct Client {
  AsioClientContext context;
  ClientIrp wait, read, write;
  Client() {
    InitializeAsioClientContext(&context);
    context.pendingWait = wait.Irp();
    InsertTailList(&context.readQueue, read.Link());
    InsertTailList(&context.writeQueue, write.Link());
  }
};

class PowerTest : public AdapterTest {
 protected:
  void SetUp() override {
    AdapterTest::SetUp();
    ASSERT_EQ(Start(models::MakeUac2StereoDevice()), STATUS_SUCCESS);
    adapter_ = Adapter();
    ASSERT_NE(adapter_, nullptr);
    for (Client& c : clients_) adapter_->RegisterClient(&c.context);
  }
  void TearDown() override {
    // Every request goes back before its IRP and the adapter go.
    if (adapter_ != nullptr) {
      adapter_->CancelClientIrps(nullptr, kCancelReadQueue | kCancelWriteQueue);
      for (Client& c : clients_) {
        CompleteTransferCountIrp(&c.context);
        adapter_->UnregisterClient(&c.context);
      }
    }
    AdapterTest::TearDown();
  }
  void ExpectClients(bool suspended, bool requestsBack) {
    for (const Client& c : clients_) {
      EXPECT_EQ(c.context.suspended, suspended ? 1 : 0);
      EXPECT_EQ(c.wait.Result(), requestsBack ? std::optional<NTSTATUS>(STATUS_SUCCESS) : std::nullopt);
      EXPECT_EQ(c.read.Result(), requestsBack ? std::optional<NTSTATUS>(STATUS_CANCELLED) : std::nullopt);
      EXPECT_EQ(c.write.Result(), requestsBack ? std::optional<NTSTATUS>(STATUS_CANCELLED) : std::nullopt);
      if (requestsBack) {
        EXPECT_EQ(c.context.pendingWait, nullptr);
        EXPECT_TRUE(IsListEmpty(&c.context.readQueue));
        EXPECT_TRUE(IsListEmpty(&c.context.writeQueue));
      }
    }
  }

  CUSBAudioAdapter* adapter_ = nullptr;
  Client clients_[2];
};

TEST_F(PowerTest, AQueryForD3SuspendsTheClientsEvenWhenTheChangeNeverComes) {
  EXPECT_EQ(power::SendDevicePowerIrp(Pdo(), IRP_MN_QUERY_POWER, PowerDeviceD3), STATUS_SUCCESS);
  ExpectClients(true, true);
  EXPECT_EQ(adapter_->powerDownPending, 1);
  EXPECT_EQ(adapter_->devicePowerState, 1u);

  // The change is vetoed elsewhere: nothing comes, and the adapter stays as the query left it.
  EXPECT_EQ(adapter_->powerDownPending, 1);
  // The next change ends the pending state.
  EXPECT_EQ(power::ChangeDevicePowerState(Pdo(), PowerDeviceD3), STATUS_SUCCESS);
  EXPECT_EQ(adapter_->devicePowerState, 4u);
  EXPECT_EQ(adapter_->powerDownPending, 0);
  EXPECT_EQ(adapter_->clockResumePending, 0);
}

TEST_F(PowerTest, BackToD0IdlesTheInterfacesAndResumesTheClients) {
  // Render was streaming when the device went down.
  adapter_->renderRequested = {1, 2, 24, 44100, 6};
  ASSERT_EQ(adapter_->ApplyStreamFormat(kDirectionRender), STATUS_SUCCESS);
  ASSERT_EQ(power::ChangeDevicePowerState(Pdo(), PowerDeviceD3), STATUS_SUCCESS);
  ExpectClients(true, true);
  ClearWire();
  EXPECT_EQ(power::ChangeDevicePowerState(Pdo(), PowerDeviceD0), STATUS_SUCCESS);
  EXPECT_EQ(adapter_->devicePowerState, 1u);
  EXPECT_EQ(adapter_->powerDownPending, 0);
  EXPECT_EQ(adapter_->clockResumePending, 1);
  for (const Client& c : clients_) EXPECT_EQ(c.context.suspended, 0);
  // Every interface back to its zero-bandwidth setting (capture already was); a return to D0 is not queried.
  std::vector<SetupPacket> selections;
  for (const SetupPacket& s : Wire())
    if (s.bmRequestType == 0x01 && s.bRequest == 0x0B) selections.push_back(s);
  EXPECT_EQ(selections, std::vector<SetupPacket>{SetInterfaceRequest(1, 0)});
  EXPECT_EQ(Function().CurrentAlternate(models::kRenderInterface), 0);

  // The same state again changes nothing.
  ClearWire();
  adapter_->clockResumePending = 0;
  EXPECT_EQ(power::ChangeDevicePowerState(Pdo(), PowerDeviceD0), STATUS_SUCCESS);
  EXPECT_TRUE(Wire().empty());
  EXPECT_EQ(adapter_->clockResumePending, 0);
}

TEST_F(PowerTest, TheWaveMiniportsNotificationsSuspendAndResume) {
  struct Case {
    DEVICE_POWER_STATE state;
    bool suspended;
  };
  const Case cases[] = {
      {PowerDeviceD2, true}, {PowerDeviceD0, false}, {PowerDeviceD3, true}, {PowerDeviceD0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    adapter_->NotifyPowerState(c.state);
    for (const Client& cl : clients_) EXPECT_EQ(cl.context.suspended, c.suspended ? 1 : 0);
  }
  // The first suspension gave the requests back; the device power state is port class's business.
  ExpectClients(false, true);
  EXPECT_EQ(adapter_->devicePowerState, 1u);
}

TEST_F(PowerTest, SurpriseRemovalMarksTheAdapterRemoved) {
  EXPECT_EQ(adapter_->removed, 0);
  EXPECT_EQ(platform::km::pnp::DeviceSurpriseRemoved(Pdo()), STATUS_SUCCESS);
  EXPECT_EQ(adapter_->removed, 1);
  ExpectClients(true, true);
}

TEST_F(PowerTest, CapabilitiesAllowSurpriseRemoval) {
  DEVICE_CAPABILITIES capabilities{};
  capabilities.Size = sizeof(capabilities);
  capabilities.Version = 1;
  EXPECT_EQ(adapter_->QueryDeviceCapabilities(&capabilities), STATUS_SUCCESS);
  EXPECT_EQ(capabilities.SurpriseRemovalOK, 1u);
  EXPECT_EQ(adapter_->QueryDeviceCapabilities(nullptr), STATUS_SUCCESS);
}

TEST_F(PowerTest, OnlyContextsOfThePrivateChannelJoinTheClientList) {
  AsioClientContext foreign;
  InitializeAsioClientContext(&foreign);
  foreign.tag = 0;
  adapter_->RegisterClient(&foreign);
  adapter_->RegisterClient(nullptr);
  // Registered twice, listed once.
  adapter_->RegisterClient(&clients_[0].context);
  ULONG listed = 0;
  for (LIST_ENTRY* link = adapter_->clientList.Flink; link != &adapter_->clientList; link = link->Flink)
    ++listed;
  EXPECT_EQ(listed, 2u);
  // Cancelling for one handle empties only that handle's queues.
  FILE_OBJECT file{};
  file.FsContext2 = &clients_[1].context;
  adapter_->CancelClientIrps(&file, kCancelReadQueue);
  EXPECT_EQ(clients_[1].read.Result(), std::optional<NTSTATUS>(STATUS_CANCELLED));
  EXPECT_EQ(clients_[1].write.Result(), std::nullopt);
  EXPECT_EQ(clients_[0].read.Result(), std::nullopt);
  adapter_->CancelClientIrps(nullptr, kCancelWriteQueue);
  EXPECT_EQ(clients_[0].write.Result(), std::optional<NTSTATUS>(STATUS_CANCELLED));
  EXPECT_EQ(clients_[1].write.Result(), std::optional<NTSTATUS>(STATUS_CANCELLED));
}

}  // namespace
}  // namespace adapter_test
