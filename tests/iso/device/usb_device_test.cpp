// CUSBCL of the isochronous driver: the isochronous request it builds (packet count and table), what
// it refuses before touching its pools, and what a failed transfer reports.
#include "tests/iso/device/iso_fixture.h"

#include "platform/km/clock.h"

namespace iso_test {
namespace {

struct Packet {
  ULONG offset;
  ULONG length;
  bool operator==(const Packet&) const = default;
};

// Keeps what each completed isochronous request carried.
class Recorder : public TestAudio {
 public:
  NTSTATUS OnTransferComplete(NTSTATUS irpStatus, PURB urb, UsbTransferContext* context) override {
    const _URB_ISOCH_TRANSFER& iso = urb->UrbIsochronousTransfer;
    flags = iso.TransferFlags;
    length = iso.Hdr.Length;
    packets.clear();
    for (ULONG i = 0; i < iso.NumberOfPackets; ++i)
      packets.push_back({iso.IsoPacket[i].Offset, iso.IsoPacket[i].Length});
    return CUSBAudioCL::OnTransferComplete(irpStatus, urb, context);
  }
  ULONG flags = 0;
  ULONG length = 0;
  std::vector<Packet> packets;
};

struct Completion {
  int calls = 0;
  NTSTATUS status = STATUS_PENDING;
  ULONG bytes = 99;
  ULONG frame = 99;
};

void Record(NTSTATUS status, ULONG bytes, ULONG frame, PVOID context, ULONG) {
  auto* c = static_cast<Completion*>(context);
  ++c->calls;
  c->status = status;
  c->bytes = bytes;
  c->frame = frame;
}

using IsoTransfer = IsoDeviceTest;

// The bus serves isochronous packets as their (micro)frames pass: moves the manual clock a frame at a
// time until the request has completed (a refused one completes at once).
void AwaitCompletion(const Completion& done) {
  for (int frame = 0; frame < 256 && done.calls == 0; ++frame) {
    platform::km::clock::Advance(platform::km::clock::kTicksPerSecond / 1000);
    KeFlushQueuedDpcs();
  }
}

USBD_PIPE_INFORMATION IsoPipe(USHORT maxPacket, UCHAR interval, PUSBD_PIPE_INFORMATION bound) {
  USBD_PIPE_INFORMATION pipe = *bound;
  pipe.MaximumPacketSize = maxPacket;
  pipe.Interval = interval;
  return pipe;
}

TEST_F(IsoTransfer, PacketCountCoversWholeFramesAtHighSpeed) {
  struct Case {
    UsbSpeed speed;
    ULONG length;
    USHORT maxPacket;
    UCHAR interval;
    UCHAR flags;
    std::vector<Packet> packets;
  } cases[] = {
      // Inbound: every packet waits for the device, Length 0.
      {UsbSpeed::High,
       1000,
       200,
       1,
       5,
       {{0, 0}, {200, 0}, {400, 0}, {600, 0}, {800, 0}, {1000, 0}, {1200, 0}, {1400, 0}}},
      {UsbSpeed::Full, 1000, 200, 1, 5, {{0, 0}, {200, 0}, {400, 0}, {600, 0}, {800, 0}}},
      // Interval 2 at high speed: whole frames are 4 packets.
      {UsbSpeed::High,
       1000,
       200,
       2,
       5,
       {{0, 0}, {200, 0}, {400, 0}, {600, 0}, {800, 0}, {1000, 0}, {1200, 0}, {1400, 0}}},
      {UsbSpeed::High, 600, 200, 2, 5, {{0, 0}, {200, 0}, {400, 0}, {600, 0}}},
      // Outbound: lengths from the bytes left.
      {UsbSpeed::Full, 450, 200, 1, 0, {{0, 200}, {200, 200}, {400, 50}}},
      {UsbSpeed::Full, 0, 200, 1, 0, {}},
  };
  platform::km::clock::ScopedManual manual;
  for (const Case& c : cases) {
    ModelOptions o;
    o.speed = c.speed;
    Recorder& audio = Plug<Recorder>(MakeModel(o), CompletionMode::Inline);
    Ready();
    // Inbound cases on the capture interface, outbound ones on the render interface.
    StreamingInterface* capture = audio.GetInterface(c.flags != 0 ? 1 : 0);
    ASSERT_EQ(audio.SelectInterfaceAlternate(capture, 1), STATUS_SUCCESS);
    USBD_PIPE_INFORMATION pipe = IsoPipe(c.maxPacket, c.interval, LoadPipe(capture->pipe));
    static UCHAR buffer[4096];
    Completion done;
    EXPECT_EQ(audio.SubmitIsoTransfer(&pipe, buffer, c.length, c.flags, Record, &done, 0), STATUS_SUCCESS);
    AwaitCompletion(done);
    ASSERT_EQ(done.calls, 1);
    EXPECT_EQ(audio.packets, c.packets) << c.length << " bytes";
    EXPECT_EQ(audio.length, IsoUrbLength(static_cast<ULONG>(c.packets.size())));
    EXPECT_EQ(audio.flags, c.flags);
    audio.SelectInterfaceAlternate(capture, 0);
  }
}

TEST_F(IsoTransfer, FailedTransferReportsNoBytesAndFrameZeroAndReusesItsIrp) {
  platform::km::clock::ScopedManual manual;
  ModelOptions o;
  Recorder& audio = Plug<Recorder>(MakeModel(o), CompletionMode::Inline);
  Ready();
  StreamingInterface* capture = audio.GetInterface(1);
  ASSERT_EQ(audio.SelectInterfaceAlternate(capture, 1), STATUS_SUCCESS);
  // The device answers every capture packet with an error, so the whole request fails.
  Device().SetIsoInSource(LoadPipe(capture->pipe)->EndpointAddress,
                          [](const platform::usb::IsoPacket&, std::span<UCHAR>) {
                            return platform::usb::IsoInAnswer{0, USBD_STATUS_DEV_NOT_RESPONDING};
                          });
  static UCHAR buffer[1024];
  for (int round = 0; round < 3; ++round) {
    Completion done;
    ASSERT_EQ(audio.SubmitInTransfer(LoadPipe(capture->pipe), buffer, 288, Record, &done, 1234),
              STATUS_SUCCESS);
    AwaitCompletion(done);
    ASSERT_EQ(done.calls, 1);
    EXPECT_FALSE(NT_SUCCESS(done.status));
    EXPECT_EQ(done.bytes, 0u);
    EXPECT_EQ(done.frame, 0u);
  }
  EXPECT_EQ(audio.IoCount(), 0u);
}

TEST_F(IsoTransfer, RequestsAPoolEntryCannotHoldAreRefusedBeforeAnythingIsSent) {
  platform::km::clock::ScopedManual manual;
  ModelOptions o;
  o.speed = UsbSpeed::Full;
  Recorder& audio = Plug<Recorder>(MakeModel(o), CompletionMode::Inline);
  Ready();
  StreamingInterface* capture = audio.GetInterface(1);
  ASSERT_EQ(audio.SelectInterfaceAlternate(capture, 1), STATUS_SUCCESS);
  PUSBD_PIPE_INFORMATION bound = LoadPipe(capture->pipe);
  static UCHAR buffer[64 * 200 + 1];
  struct Case {
    ULONG length;
    USHORT maxPacket;
    NTSTATUS status;
  } cases[] = {
      {64 * 200, 200, STATUS_SUCCESS},                // 64 packets: a whole pool entry
      {64 * 200 + 1, 200, STATUS_INVALID_PARAMETER},  // 65 packets
      {100, 0, STATUS_INVALID_PARAMETER},             // no packet size to divide by
  };
  for (const Case& c : cases) {
    USBD_PIPE_INFORMATION pipe = IsoPipe(c.maxPacket, 1, bound);
    Completion done;
    EXPECT_EQ(audio.SubmitIsoTransfer(&pipe, buffer, c.length, 5, Record, &done, 0), c.status) << c.length;
    if (NT_SUCCESS(c.status)) AwaitCompletion(done);
    EXPECT_EQ(done.calls, NT_SUCCESS(c.status) ? 1 : 0);
  }
  EXPECT_EQ(audio.IoCount(), 0u);
}

}  // namespace
}  // namespace iso_test
