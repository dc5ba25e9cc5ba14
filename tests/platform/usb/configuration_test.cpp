// Selecting the configuration and alternate settings: what the bus fills in, the packets it sends, and
// pipe handles that are fresh on every selection.
#include <set>

#include "usb_test_support.h"

namespace usbtest {
namespace {

class Configuration : public PluggedDevice, public ::testing::WithParamInterface<UsbSpeed> {
 protected:
  // Each test runs once per speed with DPC completions.
  void SetUp() override { Plug(GetParam(), CompletionMode::Dpc); }
};

TEST_P(Configuration, SelectConfigurationFillsEveryInterfaceRecord) {
  auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration.data());
  // Interface 0 and 2 at setting 0, interface 1 at setting 1; the -1 arguments match any class,
  // subclass and protocol, and the null entry ends the list.
  USBD_INTERFACE_LIST_ENTRY list[] = {
      {USBD_ParseConfigurationDescriptorEx(config, config, 0, 0, -1, -1, -1), nullptr},
      {USBD_ParseConfigurationDescriptorEx(config, config, 1, 1, -1, -1, -1), nullptr},
      {USBD_ParseConfigurationDescriptorEx(config, config, 2, 0, -1, -1, -1), nullptr},
      {nullptr, nullptr},
  };
  // The URB comes from pool and is freed with ExFreePool at the end.
  PURB urb = USBD_CreateConfigurationRequestEx(config, list);
  ASSERT_NE(urb, nullptr);
  ASSERT_EQ(SubmitSync(pdo, urb), STATUS_SUCCESS);
  EXPECT_NE(urb->UrbSelectConfiguration.ConfigurationHandle, nullptr);

  EXPECT_EQ(list[0].Interface->Class, 0xFF);
  EXPECT_EQ(list[0].Interface->SubClass, 1);
  EXPECT_EQ(list[0].Interface->NumberOfPipes, 0u);
  EXPECT_NE(list[0].Interface->InterfaceHandle, nullptr);
  ASSERT_EQ(list[1].Interface->NumberOfPipes, 1u);
  const USBD_PIPE_INFORMATION& pipe = list[1].Interface->Pipes[0];
  EXPECT_EQ(pipe.EndpointAddress, 0x01);
  EXPECT_EQ(pipe.PipeType, UsbdPipeTypeBulk);
  // The bulk packet size depends on the bus speed.
  EXPECT_EQ(pipe.MaximumPacketSize, platform::usb::BulkMaxPacketSize(GetParam()));
  EXPECT_NE(pipe.PipeHandle, nullptr);
  EXPECT_EQ(list[2].Interface->NumberOfPipes, 0u);

  // SET_CONFIGURATION, then SET_INTERFACE for the one interface not at alternate setting 0.
  EXPECT_EQ(hc->WireOf(device).Setups(),
            (std::vector<SetupPacket>{{0x00, 0x09, 1, 0, 0}, {0x01, 0x0B, 1, 1, 0}}));
  // The device itself now reports configuration 1 and interface 1 at setting 1, matching the two
  // packets.
  EXPECT_EQ(device->Configuration(), 1);
  EXPECT_EQ(device->AlternateSetting(1), 1);
  // The bus returned the interface records inside this URB, so they are read before it is freed.
  ExFreePool(urb);
}

TEST_P(Configuration, EverySelectionGivesFreshPipeHandlesAndStaleOnesFail) {
  ASSERT_EQ(Configure(), STATUS_SUCCESS);
  std::set<USBD_PIPE_HANDLE> seen;
  std::vector<USBD_PIPE_INFORMATION> pipes;
  for (int round = 0; round < 3; ++round) {
    // The same alternate is selected three times, and each time must produce a handle not seen
    // before.
    ASSERT_EQ(SelectAlternate(2, 1, &pipes), STATUS_SUCCESS);
    ASSERT_EQ(pipes.size(), 1u);
    EXPECT_EQ(pipes[0].EndpointAddress, 0x81);
    EXPECT_TRUE(seen.insert(pipes[0].PipeHandle).second) << "handle reused in round " << round;
  }
  const USBD_PIPE_HANDLE current = pipes[0].PipeHandle;
  // Every handle except the latest is stale; both transfers and aborts on it must fail without
  // reaching the device.
  for (USBD_PIPE_HANDLE stale : seen) {
    if (stale == current) continue;
    UCHAR buffer[8];
    URB bulk = BulkUrb(stale, buffer, sizeof buffer, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
    EXPECT_EQ(SubmitSync(pdo, &bulk), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(bulk.UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
    URB abort = PipeUrb(URB_FUNCTION_ABORT_PIPE, stale);
    EXPECT_EQ(SubmitSync(pdo, &abort), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(abort.UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
  }
  // Back at alternate setting 0 the interface has no pipe at all; a new configuration drops every pipe.
  ASSERT_EQ(SelectAlternate(2, 0, &pipes), STATUS_SUCCESS);
  EXPECT_TRUE(pipes.empty());
  UCHAR buffer[8];
  // The interface no longer has this pipe, so even the handle that was current is now refused.
  URB bulk = BulkUrb(current, buffer, sizeof buffer, USBD_TRANSFER_DIRECTION_IN);
  EXPECT_EQ(SubmitSync(pdo, &bulk), STATUS_INVALID_PARAMETER);
}

TEST_P(Configuration, SelectInterfaceRefusals) {
  ASSERT_EQ(Configure(), STATUS_SUCCESS);
  struct Case {
    const char* name;
    UCHAR interfaceNumber, alternate;
    USHORT interfaceLength;  // of the interface record; the URB length follows it
    bool staleConfiguration;
    NTSTATUS status;
    USBD_STATUS usbd;
  };
  const Case cases[] = {
      {"good", 1, 1, 48, false, STATUS_SUCCESS, USBD_STATUS_SUCCESS},
      {"no such interface", 7, 0, 24, false, STATUS_INVALID_PARAMETER, USBD_STATUS_INTERFACE_NOT_FOUND},
      {"no such alternate setting", 1, 5, 48, false, STATUS_INVALID_PARAMETER,
       USBD_STATUS_INTERFACE_NOT_FOUND},
      {"no room for the pipe", 1, 1, 24, false, STATUS_BUFFER_TOO_SMALL, USBD_STATUS_BUFFER_TOO_SMALL},
      {"record shorter than a header", 1, 0, 16, false, STATUS_INVALID_PARAMETER,
       USBD_STATUS_INVALID_PARAMETER},
      {"stale configuration handle", 1, 1, 48, true, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The wire log is cleared per case, so the size check counts only this case's packets.
    hc->WireOf(device).Clear();
    // The buffer is at least one full interface record long, so the builder stays in bounds even
    // when the declared length is shorter; the URB then claims 32 plus the record length.
    std::vector<UCHAR> storage(32 + std::max<size_t>(c.interfaceLength, sizeof(USBD_INTERFACE_INFORMATION)));
    auto* urb = reinterpret_cast<PURB>(storage.data());
    UsbBuildSelectInterfaceRequest(
        urb, static_cast<USHORT>(32 + c.interfaceLength),
        c.staleConfiguration ? reinterpret_cast<PVOID>(0x1234) : configurationHandle, c.interfaceNumber,
        c.alternate);
    EXPECT_EQ(SubmitSync(pdo, urb), c.status);
    EXPECT_EQ(urb->UrbHeader.Status, c.usbd);
    // A successful selection sends exactly one SET_INTERFACE packet.
    EXPECT_EQ(hc->WireOf(device).Size(), NT_SUCCESS(c.status) ? 1u : 0u)
        << "a refused selection sends nothing";
  }
}

TEST_P(Configuration, DeviceThatStallsSetInterfaceKeepsTheOldPipes) {
  ASSERT_EQ(Configure(), STATUS_SUCCESS);
  std::vector<USBD_PIPE_INFORMATION> pipes, none;
  ASSERT_EQ(SelectAlternate(1, 1, &pipes), STATUS_SUCCESS);
  // Stalls every SET_INTERFACE aimed at an interface (bmRequestType 0x01), so the device never
  // leaves setting 1.
  device->AddFault(sim::devices::ControlFault::Stall(
      sim::devices::RequestMatch::Request(0x01, USB_REQUEST_SET_INTERFACE)));
  EXPECT_EQ(SelectAlternate(1, 0, &none), STATUS_UNSUCCESSFUL);
  // The old pipe still carries transfers.
  UCHAR buffer[4] = {1, 2, 3, 4};
  URB bulk = BulkUrb(pipes[0].PipeHandle, buffer, sizeof buffer, 0);
  AsyncUrb transfer(pdo);
  // The OUT transfer stays pending until the device side takes its data.
  EXPECT_EQ(transfer.Submit(&bulk), STATUS_PENDING);
  // The device receives the four bytes through the old pipe, which shows the failed selection kept
  // it.
  EXPECT_EQ(device->CompleteOut(0x01), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(transfer.Wait(), STATUS_SUCCESS);
}

TEST_P(Configuration, UnknownConfigurationValueIsRefused) {
  Bytes wrong = configuration;
  wrong[5] = 9;  // bConfigurationValue the device does not have
  auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(wrong.data());
  USBD_INTERFACE_LIST_ENTRY list[] = {
      {USBD_ParseConfigurationDescriptorEx(config, config, 0, 0, -1, -1, -1), nullptr}, {nullptr, nullptr}};
  PURB urb = USBD_CreateConfigurationRequestEx(config, list);
  ASSERT_NE(urb, nullptr);
  // The value is checked against the device before anything is sent, so no packet goes on the
  // wire.
  EXPECT_EQ(SubmitSync(pdo, urb), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR);
  EXPECT_EQ(hc->WireOf(device).Size(), 0u);
  ExFreePool(urb);
}

INSTANTIATE_TEST_SUITE_P(Speeds, Configuration,
                         ::testing::Values(UsbSpeed::Full, UsbSpeed::High, UsbSpeed::Super),
                         [](const auto& info) { return platform::usb::SpeedName(info.param); });

}  // namespace
}  // namespace usbtest
