// Bulk transfers through the bus: held until the device model completes them, completed from a DPC or
// inside IoCallDriver, aborted, stalled and reset.
#include "usb_test_support.h"

namespace usbtest {
namespace {

// The device is plugged without PnP reporting, so no function driver runs and each test drives the
// pipes directly through pdo.
class Transfers : public PluggedDevice, public ::testing::WithParamInterface<CompletionMode> {
 protected:
  void SetUp() override {
    Plug(UsbSpeed::High, GetParam());
    std::tie(renderPipe, capturePipe) = OpenStreamingPipes();
    // OpenStreamingPipes returns two nulls unless both pipes were found, so this one check covers
    // the render pipe as well.
    ASSERT_NE(capturePipe, nullptr);
  }
  bool Inline() const { return GetParam() == CompletionMode::Inline; }

  USBD_PIPE_HANDLE renderPipe = nullptr;
  USBD_PIPE_HANDLE capturePipe = nullptr;
};

TEST_P(Transfers, InAndOutAreHeldUntilTheDeviceCompletesThem) {
  Bytes in(16, 0), out = {10, 20, 30, 40, 50};
  URB inUrb = BulkUrb(capturePipe, in.data(), 16, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
  URB outUrb = BulkUrb(renderPipe, out.data(), 5, 0);
  AsyncUrb inIrp(pdo), outIrp(pdo);
  EXPECT_EQ(inIrp.Submit(&inUrb), STATUS_PENDING);
  EXPECT_EQ(outIrp.Submit(&outUrb), STATUS_PENDING);
  // The model holds each transfer and reports its requested length: 16 bytes on the capture
  // endpoint and 5 on the render endpoint.
  EXPECT_EQ(device->PendingLengths(0x81), std::vector<ULONG>{16});
  EXPECT_EQ(device->PendingLengths(0x01), std::vector<ULONG>{5});
  EXPECT_EQ(hc->PendingTransfers(device), 2u);
  EXPECT_FALSE(inIrp.Completed());
  EXPECT_FALSE(outIrp.Completed());

  const Bytes answer = {1, 2, 3, 4, 5, 6, 7};
  // A 7-byte answer into a 16-byte buffer succeeds only because the URB carries the short-transfer
  // flag, and the URB length drops from 16 to 7.
  ASSERT_TRUE(device->CompleteIn(0x81, answer));
  if (Inline()) {
    EXPECT_TRUE(inIrp.Completed()) << "inline completion happens inside the model's call";
  }
  // In DPC mode the completion runs later, so the test waits in both modes rather than checking
  // Completed alone.
  EXPECT_EQ(inIrp.Wait(), STATUS_SUCCESS);
  EXPECT_EQ(inUrb.UrbHeader.Status, USBD_STATUS_SUCCESS);
  EXPECT_EQ(inUrb.UrbBulkOrInterruptTransfer.TransferBufferLength, 7u);
  EXPECT_EQ(Bytes(in.begin(), in.begin() + 7), answer);
  // Both modes complete at DISPATCH_LEVEL, even inline completion inside the model's call.
  EXPECT_EQ(inIrp.CompletionIrql(), DISPATCH_LEVEL);

  // CompleteOut returns the bytes the device received, which must equal the five bytes that were
  // sent.
  EXPECT_EQ(device->CompleteOut(0x01), out);
  EXPECT_EQ(outIrp.Wait(), STATUS_SUCCESS);
  EXPECT_EQ(outUrb.UrbBulkOrInterruptTransfer.TransferBufferLength, 5u);
  EXPECT_EQ(hc->PendingTransfers(device), 0u);
  EXPECT_EQ(inIrp.Completions() + outIrp.Completions(), 2);
}

TEST_P(Transfers, OneIrpIsReusedForTransferAfterTransfer) {
  AsyncUrb irp(pdo);
  // Each pass answers n bytes of value n; for n = 3 the model sends {3,3,3}, so the length is 3
  // and buffer[2] is 3. Later passes reuse the IRP, which Submit resets.
  for (UCHAR n = 1; n <= 4; ++n) {
    Bytes buffer(4, 0);
    URB urb = BulkUrb(capturePipe, buffer.data(), 4, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
    EXPECT_EQ(irp.Submit(&urb), STATUS_PENDING);
    const Bytes data(n, n);
    ASSERT_TRUE(device->CompleteIn(0x81, data));
    EXPECT_EQ(irp.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(urb.UrbBulkOrInterruptTransfer.TransferBufferLength, n);
    EXPECT_EQ(buffer[n - 1], n);
  }
}

TEST_P(Transfers, ShortInboundAnswerNeedsTheShortTransferFlag) {
  struct Case {
    ULONG flags;
    NTSTATUS status;
    USBD_STATUS usbd;
  };
  const Case cases[] = {
      {USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, STATUS_SUCCESS, USBD_STATUS_SUCCESS},
      // What the bulk driver's capture path sends: direction in plus the ASAP bit, plus short-OK.
      {USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP | USBD_SHORT_TRANSFER_OK, STATUS_SUCCESS,
       USBD_STATUS_SUCCESS},
      {USBD_TRANSFER_DIRECTION_IN, STATUS_UNSUCCESSFUL, USBD_STATUS_ERROR_SHORT_TRANSFER},
  };
  for (const Case& c : cases) {
    Bytes buffer(8, 0);
    URB urb = BulkUrb(capturePipe, buffer.data(), 8, c.flags);
    AsyncUrb irp(pdo);
    EXPECT_EQ(irp.Submit(&urb), STATUS_PENDING);
    const Bytes three = {1, 2, 3};
    // Three bytes answer an 8-byte request; without the short-transfer flag the transfer fails
    // with the short-transfer status but still reports the 3 bytes it moved.
    device->CompleteIn(0x81, three);
    EXPECT_EQ(irp.Wait(), c.status) << "flags " << c.flags;
    EXPECT_EQ(urb.UrbHeader.Status, c.usbd);
    EXPECT_EQ(urb.UrbBulkOrInterruptTransfer.TransferBufferLength, 3u);
  }
}

TEST_P(Transfers, ModelThatAnswersAtOnce) {
  // The source makes the model answer at submit time with as many 0x42 bytes as were requested.
  device->SetInSource(0x81, [](ULONG length) { return Bytes(length, 0x42); });
  Bytes buffer(8, 0);
  URB urb = BulkUrb(capturePipe, buffer.data(), 8, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
  AsyncUrb irp(pdo);
  const NTSTATUS returned = irp.Submit(&urb);
  if (Inline()) {
    // Completed inside IoCallDriver, which returns the final status.
    EXPECT_EQ(returned, STATUS_SUCCESS);
    EXPECT_TRUE(irp.Completed());
  } else {
    // In DPC mode the completion is queued, so the call still pends even though the data is
    // already available.
    EXPECT_EQ(returned, STATUS_PENDING);
  }
  EXPECT_EQ(irp.Wait(), STATUS_SUCCESS);
  EXPECT_EQ(buffer, Bytes(8, 0x42));
  EXPECT_EQ(irp.Completions(), 1);
}

TEST_P(Transfers, AbortCompletesEveryPendingTransferBeforeItReturns) {
  constexpr int kHeld = 3;
  std::vector<Bytes> buffers(kHeld, Bytes(8, 0));
  std::vector<URB> urbs;
  std::vector<std::unique_ptr<AsyncUrb>> irps;
  // The bus holds a pointer to each URB, so the vector must not reallocate while earlier URBs are
  // still pending.
  urbs.reserve(kHeld);
  for (int i = 0; i < kHeld; ++i) {
    urbs.push_back(
        BulkUrb(capturePipe, buffers[i].data(), 8, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK));
    irps.push_back(std::make_unique<AsyncUrb>(pdo));
    EXPECT_EQ(irps.back()->Submit(&urbs.back()), STATUS_PENDING);
  }
  Bytes out(4, 1);
  URB outUrb = BulkUrb(renderPipe, out.data(), 4, 0);
  AsyncUrb outIrp(pdo);
  EXPECT_EQ(outIrp.Submit(&outUrb), STATUS_PENDING);

  URB abort = PipeUrb(URB_FUNCTION_ABORT_PIPE, capturePipe);
  EXPECT_EQ(SubmitSync(pdo, &abort), STATUS_SUCCESS);
  for (int i = 0; i < kHeld; ++i) {
    // No waiting: by the time the abort is done, each transfer's completion has run.
    EXPECT_EQ(irps[i]->Completions(), 1) << i;
    EXPECT_EQ(irps[i]->Irp()->IoStatus.Status, STATUS_CANCELLED);
    EXPECT_EQ(urbs[i].UrbHeader.Status, USBD_STATUS_CANCELED);
    // An aborted transfer reports cancellation in both the IRP and the URB, and a length of zero.
    EXPECT_EQ(urbs[i].UrbBulkOrInterruptTransfer.TransferBufferLength, 0u);
  }
  EXPECT_EQ(device->PendingCount(0x81), 0u);
  // The other pipe is untouched; a late completion of an aborted transfer reaches nobody.
  EXPECT_FALSE(outIrp.Completed());
  // The model no longer holds any transfer on the aborted endpoint, so the late answer is refused
  // and the first buffer stays zeroed.
  EXPECT_FALSE(device->CompleteIn(0x81, Bytes(8, 9)));
  EXPECT_EQ(buffers[0], Bytes(8, 0));
  EXPECT_EQ(device->CompleteOut(0x01), out);
  EXPECT_EQ(outIrp.Wait(), STATUS_SUCCESS);
  // The pipe still works after the abort.
  Bytes again(2, 0);
  URB next = BulkUrb(capturePipe, again.data(), 2, USBD_TRANSFER_DIRECTION_IN);
  // The reused IRP sends a 2-byte request without the short-transfer flag; the 2-byte answer fills
  // it exactly, so it succeeds.
  EXPECT_EQ(irps[0]->Submit(&next), STATUS_PENDING);
  device->CompleteIn(0x81, Bytes{5, 6});
  EXPECT_EQ(irps[0]->Wait(), STATUS_SUCCESS);
}

TEST_P(Transfers, ResetClearsAStall) {
  Bytes buffer(4, 0);
  URB urb = BulkUrb(capturePipe, buffer.data(), 4, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
  AsyncUrb irp(pdo);
  EXPECT_EQ(irp.Submit(&urb), STATUS_PENDING);
  device->StallEndpoint(0x81);
  // A stall fails the pending transfer with the stall status, and the host marks the endpoint
  // halted.
  EXPECT_EQ(irp.Wait(), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_STALL_PID);

  // The host keeps the endpoint halted: the next transfer fails without reaching the device.
  URB next = BulkUrb(capturePipe, buffer.data(), 4, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
  irp.Submit(&next);
  EXPECT_EQ(irp.Wait(), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(next.UrbHeader.Status, USBD_STATUS_ENDPOINT_HALTED);
  // The halted transfer never reached the model, so nothing is pending on the endpoint.
  EXPECT_EQ(device->PendingCount(0x81), 0u);

  // The wire log is cleared so that the only setup recorded below is the one the reset sends.
  hc->WireOf(device).Clear();
  URB reset = PipeUrb(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, capturePipe);
  EXPECT_EQ(SubmitSync(pdo, &reset), STATUS_SUCCESS);
  // The reset sends exactly one control setup to the device, and the model's halt flag is cleared
  // as a result.
  EXPECT_EQ(hc->WireOf(device).Setups(), std::vector<SetupPacket>{(SetupPacket{0x02, 0x01, 0, 0x81, 0})});
  EXPECT_FALSE(device->EndpointHalted(0x81));

  URB after = BulkUrb(capturePipe, buffer.data(), 4, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
  EXPECT_EQ(irp.Submit(&after), STATUS_PENDING);
  device->CompleteIn(0x81, Bytes{7, 7, 7, 7});
  EXPECT_EQ(irp.Wait(), STATUS_SUCCESS);
}

TEST_P(Transfers, FailedTransferReportsTheDeviceStatus) {
  Bytes buffer(4, 0);
  URB urb = BulkUrb(renderPipe, buffer.data(), 4, 0);
  AsyncUrb irp(pdo);
  EXPECT_EQ(irp.Submit(&urb), STATUS_PENDING);
  // The device's status is reported unchanged in the URB, the IRP gets the generic failure status,
  // and no bytes are counted.
  device->FailNext(0x01, USBD_STATUS_XACT_ERROR);
  EXPECT_EQ(irp.Wait(), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_XACT_ERROR);
  EXPECT_EQ(urb.UrbBulkOrInterruptTransfer.TransferBufferLength, 0u);
}

TEST_P(Transfers, ZeroLengthTransferAndMissingBuffer) {
  // A null buffer is accepted when the length is zero; the device receives an empty packet.
  URB zero = BulkUrb(renderPipe, nullptr, 0, 0);
  AsyncUrb irp(pdo);
  EXPECT_EQ(irp.Submit(&zero), STATUS_PENDING);
  EXPECT_EQ(device->CompleteOut(0x01), Bytes{});
  EXPECT_EQ(irp.Wait(), STATUS_SUCCESS);

  // A null buffer with a non-zero length is rejected before it reaches the model, so the request
  // never pends and nothing is queued.
  URB missing = BulkUrb(renderPipe, nullptr, 16, 0);
  EXPECT_EQ(SubmitSync(pdo, &missing), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(device->PendingCount(0x01), 0u);
}

// Every transfer test runs in both completion modes, and the lambda names the two instances.
INSTANTIATE_TEST_SUITE_P(Modes, Transfers, ::testing::Values(CompletionMode::Dpc, CompletionMode::Inline),
                         [](const auto& info) {
                           return info.param == CompletionMode::Dpc ? "Dpc" : "Inline";
                         });

}  // namespace
}  // namespace usbtest
