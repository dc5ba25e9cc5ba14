// Streaming transfers through the bound pipes: what reaches the device's endpoints, what the callbacks
// report, the refusals without a pipe, the DRM forwarding record, and the bulk packet size by bus speed.
#include <condition_variable>
#include <mutex>

#include "tests/bulk/uac/uac_fixture.h"

namespace uac_test {
namespace {

// Callback results, waited for by count (never by time).
class Callbacks {
 public:
  // Drives render and capture transfers through CUSBAudioCL against a simulated UAC device and
  // checks what lands on the device's endpoints and what the completion callbacks report.
  // Callbacks records each completion under a mutex and lets a test block until a given number
  // have arrived, so the device side can be completed first and the results read after. Before a
  // streaming format is selected the transfer calls and GetPipeInfo are refused; after
  // SelectStreamingFormat in both directions they succeed. The last test plugs one configuration
  // at three bus speeds and compares the descriptor's packet size with GetBulkMaxPacketSize.
  static void Callback(NTSTATUS status, ULONG bytes, PVOID context, ULONG duration) {
    auto* self = static_cast<Callbacks*>(context);
    std::lock_guard guard(self->lock_);
    self->calls_.push_back({status, bytes, duration});
    self->changed_.notify_all();
  }
  struct Call {
    NTSTATUS status;
    ULONG bytes;
    ULONG duration;
  };
  // Blocks until at least count completions are recorded and returns a copy of all of them, so
  // more than count can come back if further callbacks arrived first.
  std::vector<Call> WaitFor(size_t count) {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return calls_.size() >= count; });
    return calls_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
};

class TransferTest : public UacTest {};

TEST_F(TransferTest, RenderAndCaptureTransfersOnTheSelectedSettings) {
  Plug(models::MakeUac2StereoDevice());
  Ready();
  std::vector<UCHAR> render(1024), capture(512);
  Callbacks callbacks;
  // Zero bandwidth: no pipe yet.
  EXPECT_EQ(Audio().SubmitRenderTransfer(render.data(), nullptr, 1024, &Callbacks::Callback, &callbacks),
            STATUS_NOT_SUPPORTED);
  EXPECT_EQ(Audio().SubmitCaptureTransfer(capture.data(), 512, &Callbacks::Callback, &callbacks),
            STATUS_NOT_SUPPORTED);
  DRMFORWARD forward = {};
  EXPECT_EQ(Audio().GetPipeInfo(0, &forward), STATUS_UNSUCCESSFUL);

  // Builds the format list and selects 2-channel, 32-bit, 48 kHz PCM in both directions; only
  // after this do the submits below succeed.
  for (UCHAR direction : {0, 1}) {
    ASSERT_EQ(Audio().BuildFormatList(Audio().GetInterface(direction)), STATUS_SUCCESS);
    ULONG frame = 0, container = 0, bytes = 0;
    ASSERT_EQ(Audio().SelectStreamingFormat(direction, WAVE_FORMAT_PCM, 2, 32, 48000, 2, &frame, &container,
                                            &bytes),
              STATUS_SUCCESS);
  }
  // The pattern i * 7 wraps at 256, so the compare at the far end catches a shifted or reordered
  // buffer and not just a wrong length.
  for (size_t i = 0; i < render.size(); ++i) render[i] = static_cast<UCHAR>(i * 7);
  ASSERT_EQ(Audio().SubmitRenderTransfer(render.data(), nullptr, 1024, &Callbacks::Callback, &callbacks),
            STATUS_SUCCESS);
  ASSERT_EQ(Audio().SubmitCaptureTransfer(capture.data(), 512, &Callbacks::Callback, &callbacks),
            STATUS_SUCCESS);
  // Each submit is still pending as a single transfer of the full requested length on its own
  // endpoint.
  ASSERT_EQ(Device().PendingLengths(models::kRenderEndpoint), std::vector<ULONG>{1024});
  ASSERT_EQ(Device().PendingLengths(models::kCaptureEndpoint), std::vector<ULONG>{512});

  const std::optional<std::vector<UCHAR>> sent = Device().CompleteOut(models::kRenderEndpoint);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, render);
  const std::vector<UCHAR> recorded(300, 0x5A);  // capture may come back short
  ASSERT_TRUE(Device().CompleteIn(models::kCaptureEndpoint, recorded));
  // The order of the two completions is not fixed, so the byte counts are checked as a sum below:
  // 1024 sent plus 300 recorded is 1324.
  const auto calls = callbacks.WaitFor(2);
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.status, STATUS_SUCCESS);
    EXPECT_EQ(call.duration, 0u);
  }
  EXPECT_EQ(calls[0].bytes + calls[1].bytes, 1024u + 300u);
  // Only the first 300 bytes are compared; the rest of the 512-byte buffer is not checked.
  EXPECT_EQ(std::vector<UCHAR>(capture.begin(), capture.begin() + 300), recorded);

  // With the capture pipe bound, direction 1 yields a forwarding record naming the PDO and that
  // pipe's handle.
  ASSERT_EQ(Audio().GetPipeInfo(1, &forward), STATUS_SUCCESS);
  EXPECT_EQ(forward.Flags, 0u);
  EXPECT_EQ(forward.DeviceObject, bus_->Pdo(device_));
  EXPECT_EQ(forward.FileObject, nullptr);
  EXPECT_EQ(forward.Context, LoadPipe(Audio().GetInterface(1))->PipeHandle);
  // A null output record is refused even with a bound pipe.
  EXPECT_EQ(Audio().GetPipeInfo(1, nullptr), STATUS_UNSUCCESSFUL);
}

TEST_F(TransferTest, CaptureWithoutACaptureInterfaceIsRefused) {
  Plug(models::MakeUac2RenderOnlyDevice());
  Ready();
  UCHAR buffer[64];
  // On a render-only device capture fails with STATUS_INVALID_PARAMETER, not the
  // STATUS_NOT_SUPPORTED of an unbound pipe; no callback is passed.
  EXPECT_EQ(Audio().SubmitCaptureTransfer(buffer, sizeof(buffer), nullptr, nullptr),
            STATUS_INVALID_PARAMETER);
  DRMFORWARD forward;
  EXPECT_EQ(Audio().GetPipeInfo(1, &forward), STATUS_UNSUCCESSFUL);
}

TEST_F(TransferTest, BulkPacketSizeFollowsTheBusSpeedNotTheEndpoint) {
  // Endpoints described with full-speed 64-byte packets, the device plugged at each speed.
  UacFunctionBuilder f(UacVersion::k20, UsbSpeed::Full);
  f.ClockSource(0x10, sim::uac::Rates({48000}))
      .InputTerminal(1, sim::uac::tt::kUsbStreaming, 2, 0x10)
      .OutputTerminal(2, sim::uac::tt::kSpeaker, 1, 0x10);
  f.Streaming(1, 1, 0x01).Alt(sim::uac::Pcm(2, 16, 2));
  const Bytes configuration = f.Configuration();
  struct Case {
    UsbSpeed speed;
    USHORT packet;
  };
  // Expected bulk packet sizes are 64 at full speed, 512 at high speed and 1024 at SuperSpeed, all
  // from the same 64-byte descriptor.
  for (const Case c : {Case{UsbSpeed::Full, 64}, Case{UsbSpeed::High, 512}, Case{UsbSpeed::Super, 1024}}) {
    SCOPED_TRACE(platform::usb::SpeedName(c.speed));
    // Each Plug replaces the bus and the driver object, so every case starts fresh.
    Plug(RawDevice(configuration, c.speed));
    ASSERT_EQ(Init(), STATUS_SUCCESS);
    // The endpoint of alts[1] keeps the 64 the descriptor gave, whatever the speed.
    EXPECT_EQ(Audio().GetInterface(0)->alts[1].dataEndpoint->wMaxPacketSize, 64);
    EXPECT_EQ(Audio().GetBulkMaxPacketSize(), c.packet);
  }
}

}  // namespace
}  // namespace uac_test
