// The bus under concurrent use: submissions from several threads, completions from DPCs and from the
// device's own thread, aborts and unplugs racing completions. Every IRP completes exactly once.
#include <thread>

#include "usb_test_support.h"

namespace usbtest {
namespace {

class Concurrency : public PluggedDevice, public ::testing::WithParamInterface<CompletionMode> {
 protected:
  void SetUp() override {
    // Every test runs at high speed, once for each completion mode.
    Plug(UsbSpeed::High, GetParam());
    std::tie(renderPipe, capturePipe) = OpenStreamingPipes();
    ASSERT_NE(capturePipe, nullptr);
  }
  USBD_PIPE_HANDLE renderPipe = nullptr;
  USBD_PIPE_HANDLE capturePipe = nullptr;
};

TEST_P(Concurrency, SubmittersOnSeveralThreadsEachGetTheirOwnData) {
  // The device answers each IN transfer with its length, the OUT side takes everything.
  device->SetInSource(0x81, [](ULONG length) { return Bytes(length, static_cast<UCHAR>(length)); });
  device->SetOutSink(0x01, [](std::span<const UCHAR>) {});
  constexpr int kThreads = 4, kRounds = 200;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; ++t) {
    // Thread t always uses length 8 + t, giving 8 to 11, so a buffer filled with another thread's
    // length fails the check.
    threads.emplace_back([&, t] {
      AsyncUrb irp(pdo);
      const ULONG length = 8 + t;
      for (int round = 0; round < kRounds; ++round) {
        Bytes buffer(length, 0);
        // Direction alternates by round and thread parity, so in each round half the threads send
        // and half receive.
        const bool in = (round + t) % 2 == 0;
        URB urb = in ? BulkUrb(capturePipe, buffer.data(), length,
                               USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK)
                     : BulkUrb(renderPipe, buffer.data(), length, 0);
        irp.Submit(&urb);
        // Any bad status, wrong transferred length, wrong data or a completion count other than 1
        // counts as one failure.
        if (irp.Wait() != STATUS_SUCCESS || urb.UrbBulkOrInterruptTransfer.TransferBufferLength != length ||
            (in && buffer != Bytes(length, static_cast<UCHAR>(length))) || irp.Completions() != 1)
          ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
  // After all threads have joined, the bus must hold no transfer for the device.
  EXPECT_EQ(hc->PendingTransfers(device), 0u);
}

TEST_P(Concurrency, AbortRacingTheDeviceCompletesEachTransferOnce) {
  constexpr int kTransfers = 64;
  std::vector<Bytes> buffers(kTransfers, Bytes(4, 0));
  std::vector<URB> urbs(kTransfers);
  std::vector<std::unique_ptr<AsyncUrb>> irps;
  for (int i = 0; i < kTransfers; ++i) {
    // Each transfer has its own buffer, URB and IRP, so the results can be checked one by one
    // after the race.
    urbs[i] = BulkUrb(capturePipe, buffers[i].data(), 4, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
    irps.push_back(std::make_unique<AsyncUrb>(pdo));
    irps.back()->Submit(&urbs[i]);
  }
  std::thread deviceSide([&] {
    // The device thread keeps completing IN transfers until CompleteIn returns false, while the
    // abort below cancels what is still queued.
    while (device->CompleteIn(0x81, Bytes{1, 2, 3, 4})) {
    }
  });
  URB abort = PipeUrb(URB_FUNCTION_ABORT_PIPE, capturePipe);
  EXPECT_EQ(SubmitSync(pdo, &abort), STATUS_SUCCESS);
  deviceSide.join();
  int completed = 0, cancelled = 0;
  for (int i = 0; i < kTransfers; ++i) {
    const NTSTATUS status = irps[i]->Wait();
    EXPECT_EQ(irps[i]->Completions(), 1);
    // Each transfer either got the device's data or was cancelled by the abort, and never both.
    if (status == STATUS_SUCCESS) {
      ++completed;
      EXPECT_EQ(buffers[i], (Bytes{1, 2, 3, 4}));
    } else {
      ++cancelled;
      EXPECT_EQ(status, STATUS_CANCELLED);
    }
  }
  EXPECT_EQ(completed + cancelled, kTransfers);
  EXPECT_EQ(hc->PendingTransfers(device), 0u);
}

TEST_P(Concurrency, UnplugRacingTheDeviceCompletesEachTransferOnce) {
  constexpr int kTransfers = 64;
  std::vector<Bytes> buffers(kTransfers, Bytes(4, 0));
  std::vector<URB> urbs(kTransfers);
  std::vector<std::unique_ptr<AsyncUrb>> irps;
  for (int i = 0; i < kTransfers; ++i) {
    urbs[i] = BulkUrb(renderPipe, buffers[i].data(), 4, 0);
    irps.push_back(std::make_unique<AsyncUrb>(pdo));
    irps.back()->Submit(&urbs[i]);
  }
  std::thread deviceSide([&] {
    while (device->CompleteOut(0x01)) {
    }
  });
  // Unplugging runs while the device thread is still completing OUT transfers.
  hc->Unplug(device);
  deviceSide.join();
  for (int i = 0; i < kTransfers; ++i) {
    const NTSTATUS status = irps[i]->Wait();
    EXPECT_EQ(irps[i]->Completions(), 1);
    // The status is printed in hex when it is neither of the two allowed results.
    EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_NO_SUCH_DEVICE) << std::hex << status;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, Concurrency, ::testing::Values(CompletionMode::Dpc, CompletionMode::Inline),
                         [](const auto& info) {
                           // The test name is the mode name.
                           return info.param == CompletionMode::Dpc ? "Dpc" : "Inline";
                         });

}  // namespace
}  // namespace usbtest
