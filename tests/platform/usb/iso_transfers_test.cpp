// Isochronous transfers through the bus on the manual clock: the pipe's schedule (ASAP continuation, a
// given start frame, late packets, refused start frames), the high-speed packet rules, the packet table in
// both directions, and what abort, reset and device loss do to URBs the bus holds.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/km/clock.h"
#include "platform/km/timer.h"
#include "sim/devices/descriptor_builder.h"
#include "usb_test_support.h"

namespace usbtest {
namespace {

namespace clk = platform::km::clock;
using platform::usb::IsoInAnswer;
using platform::usb::IsoPacket;
using sim::devices::ConfigurationBuilder;
using sim::devices::EndpointSpec;

constexpr UCHAR kOut = 0x01;
constexpr UCHAR kIn = 0x82;
constexpr USHORT kMaxPacket = 200;
constexpr LONGLONG kFrame = clk::kTicksPerMillisecond;

// One vendor interface whose alternate setting 1 has an isochronous OUT and IN endpoint.
std::shared_ptr<SimUsbDevice> MakeIsoDevice(UsbSpeed speed, UCHAR interval) {
  ConfigurationBuilder c(1);
  c.Interface(0, 0, 0xFF, 0)
      .Interface(0, 1, 0xFF, 0)
      .Endpoint(EndpointSpec::Isochronous(kOut, 0x05, kMaxPacket, interval))
      .Endpoint(EndpointSpec::Isochronous(kIn, 0x05, kMaxPacket, interval));
  sim::devices::DeviceIdentity id;
  return std::make_shared<SimUsbDevice>(
      sim::devices::DeviceDescriptorSet{sim::devices::DeviceDescriptorBytes(id, speed), {c.Build()}}, speed);
}

ULONG CurrentFrame() { return static_cast<ULONG>(clk::Now() / kFrame); }

// What the device saw of each packet.
struct Seen {
  UCHAR endpoint;
  ULONG frame;
  UCHAR microframe;
  Bytes data;
};

class IsoTransfers : public PluggedDevice {
 protected:
  void Open(UsbSpeed speed, UCHAR interval = 1, CompletionMode mode = CompletionMode::Dpc) {
    Plug(MakeIsoDevice(speed, interval), mode);
    ASSERT_EQ(Configure(), STATUS_SUCCESS);
    std::vector<USBD_PIPE_INFORMATION> pipes;
    ASSERT_EQ(SelectAlternate(0, 1, &pipes), STATUS_SUCCESS);
    ASSERT_EQ(pipes.size(), 2u);
    outPipe = pipes[0].PipeHandle;
    inPipe = pipes[1].PipeHandle;
    device->SetIsoOutSink(kOut, [this](const IsoPacket& p, std::span<const UCHAR> data) {
      std::lock_guard guard(seenLock);
      seen.push_back({p.endpoint, p.frame, p.microframe, Bytes(data.begin(), data.end())});
      return USBD_STATUS_SUCCESS;
    });
  }
  // To the middle of the next frame, wherever the clock stood.
  void ToMidFrame() { Run(kFrame - clk::Now() % kFrame + kFrame / 2); }
  // Moves the clock and lets the bus's DPCs run.
  void Run(LONGLONG ticks) {
    clk::Advance(ticks);
    KeFlushQueuedDpcs();
  }
  std::vector<Seen> TakeSeen() {
    std::lock_guard guard(seenLock);
    return std::move(seen);
  }

  clk::ScopedManual manual;
  USBD_PIPE_HANDLE outPipe = nullptr;
  USBD_PIPE_HANDLE inPipe = nullptr;
  std::mutex seenLock;
  std::vector<Seen> seen;
};

TEST_F(IsoTransfers, AsapStartsNextFrameThenContinuesAfterThePipesLastTransfer) {
  struct Case {
    const char* name;
    UsbSpeed speed;
    UCHAR interval;
    ULONG packets;
    ULONG frames;  // each transfer covers this many frames
  };
  const Case cases[] = {
      {"full speed, a packet per frame", UsbSpeed::Full, 1, 4, 4},
      {"full speed, a packet every 2 frames", UsbSpeed::Full, 2, 3, 6},
      {"high speed, a packet per microframe", UsbSpeed::High, 1, 16, 2},
      {"high speed, a packet every 4 microframes", UsbSpeed::High, 3, 4, 2},
      {"high speed, a packet every 2 frames", UsbSpeed::High, 5, 3, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open(c.speed, c.interval);
    ToMidFrame();  // the next frame is the first the bus can still reach
    const ULONG now = CurrentFrame();
    Bytes a(c.packets * 10), b(c.packets * 10);
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<UCHAR>(i), b[i] = static_cast<UCHAR>(0x80 + i);
    IsoUrb first(outPipe, a.data(), static_cast<ULONG>(a.size()), Evenly(c.packets, 10),
                 USBD_START_ISO_TRANSFER_ASAP, 12345);
    IsoUrb second(outPipe, b.data(), static_cast<ULONG>(b.size()), Evenly(c.packets, 10),
                  USBD_START_ISO_TRANSFER_ASAP);
    AsyncUrb irpA(pdo), irpB(pdo);
    ASSERT_EQ(irpA.Submit(first.Urb()), STATUS_PENDING);
    ASSERT_EQ(irpB.Submit(second.Urb()), STATUS_PENDING);
    EXPECT_EQ(first.R().StartFrame, now + 1) << "the frame used replaces what the client wrote";
    EXPECT_EQ(second.R().StartFrame, now + 1 + c.frames);
    EXPECT_EQ(hc->PendingTransfers(device), 2u);

    // Not before its last packet's slot has passed.
    Run(kFrame / 2 + (c.frames - 1) * kFrame);
    EXPECT_FALSE(irpA.Completed());
    Run(kFrame);
    EXPECT_EQ(irpA.Wait(), STATUS_SUCCESS);
    EXPECT_FALSE(irpB.Completed());
    Run(c.frames * kFrame);
    EXPECT_EQ(irpB.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(second.R().Hdr.Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(second.R().ErrorCount, 0u);

    const std::vector<Seen> packets = TakeSeen();
    ASSERT_EQ(packets.size(), 2 * c.packets);
    const ULONG slotsPerFrame = c.speed == UsbSpeed::High ? 8 : 1;
    const ULONG period = 1u << (c.interval - 1);
    for (ULONG i = 0; i < packets.size(); ++i) {
      const ULONG slot = (now + 1) * slotsPerFrame + i * period;
      EXPECT_EQ(packets[i].frame, slot / slotsPerFrame) << i;
      EXPECT_EQ(packets[i].microframe, slot % slotsPerFrame) << i;
      const Bytes& from = i < c.packets ? a : b;
      const ULONG at = (i % c.packets) * 10;
      EXPECT_EQ(packets[i].data, Bytes(from.begin() + at, from.begin() + at + 10)) << i;
    }
    for (ULONG i = 0; i < c.packets; ++i) EXPECT_EQ(first.Packet(i).Status, USBD_STATUS_SUCCESS);
    TearDown();
  }
}

// The bus's frame timer is the bus's, whoever's submission armed it: a driver's unload, which takes out
// and reports the timers its own code set, leaves it set, and the bus completes what it holds.
TEST_F(IsoTransfers, TheBussFrameTimerIsNoSubmittersAtItsUnload) {
  Open(UsbSpeed::Full);
  ToMidFrame();
  Bytes data(4 * 10);
  IsoUrb urb(outPipe, data.data(), static_cast<ULONG>(data.size()), Evenly(4, 10), USBD_START_ISO_TRANSFER_ASAP);
  AsyncUrb irp(pdo);
  ASSERT_EQ(irp.Submit(urb.Urb()), STATUS_PENDING);
  const auto taken = platform::km::timers::CancelSetBy(reinterpret_cast<const void*>(&CurrentFrame));
  EXPECT_TRUE(taken.empty()) << taken.size() << " timer(s) taken as this program's";
  Run(5 * kFrame);
  ASSERT_TRUE(irp.Completed());
  EXPECT_EQ(irp.Wait(), STATUS_SUCCESS);
}

TEST_F(IsoTransfers, GivenStartFrameIsHonouredAndLatePacketsAreNotAccessed) {
  Open(UsbSpeed::Full);
  ToMidFrame();
  const ULONG now = CurrentFrame();
  Bytes buffer(40, 7);

  // Ahead: packets in frames now+5 ... now+8.
  IsoUrb ahead(outPipe, buffer.data(), 40, Evenly(4, 10), 0, now + 5);
  AsyncUrb irp(pdo);
  ASSERT_EQ(irp.Submit(ahead.Urb()), STATUS_PENDING);
  EXPECT_EQ(ahead.R().StartFrame, now + 5);
  Run(9 * kFrame);
  EXPECT_EQ(irp.Wait(), STATUS_SUCCESS);
  std::vector<Seen> packets = TakeSeen();
  ASSERT_EQ(packets.size(), 4u);
  EXPECT_EQ(packets[0].frame, now + 5);

  // Half late: the current frame has begun, so it and the one before are past reach.
  const ULONG later = CurrentFrame();
  IsoUrb half(outPipe, buffer.data(), 40, Evenly(4, 10), 0, later - 1);
  ASSERT_EQ(irp.Submit(half.Urb()), STATUS_PENDING);
  Run(4 * kFrame);
  EXPECT_EQ(irp.Wait(), STATUS_SUCCESS) << "a URB with packets that got through succeeds";
  EXPECT_EQ(half.Packet(0).Status, USBD_STATUS_NOT_ACCESSED);
  EXPECT_EQ(half.Packet(1).Status, USBD_STATUS_NOT_ACCESSED);
  EXPECT_EQ(half.Packet(2).Status, USBD_STATUS_SUCCESS);
  EXPECT_EQ(half.Packet(3).Status, USBD_STATUS_SUCCESS);
  EXPECT_EQ(half.R().ErrorCount, 2u);
  packets = TakeSeen();
  ASSERT_EQ(packets.size(), 2u) << "late packets never reach the device";
  EXPECT_EQ(packets[0].frame, later + 1);

  // All late: the URB fails at once.
  IsoUrb past(outPipe, buffer.data(), 40, Evenly(4, 10), 0, CurrentFrame() - 10);
  irp.Submit(past.Urb());
  EXPECT_EQ(irp.Wait(), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(past.R().Hdr.Status, USBD_STATUS_ISOCH_REQUEST_FAILED);
  EXPECT_EQ(past.R().ErrorCount, 4u);
  for (ULONG i = 0; i < 4; ++i) EXPECT_EQ(past.Packet(i).Status, USBD_STATUS_NOT_ACCESSED);
  EXPECT_TRUE(TakeSeen().empty());
}

TEST_F(IsoTransfers, StartFrameTooFarOrOverlappingTheScheduleIsRefused) {
  Open(UsbSpeed::Full);
  ToMidFrame();
  const ULONG now = CurrentFrame();
  Bytes buffer(40, 0);
  IsoUrb queued(outPipe, buffer.data(), 40, Evenly(4, 10), 0, now + 10);  // frames now+10 .. now+13
  AsyncUrb held(pdo);
  ASSERT_EQ(held.Submit(queued.Urb()), STATUS_PENDING);

  struct Case {
    const char* name;
    LONG offset;  // start frame relative to the current one
    USBD_STATUS status;
  };
  const Case cases[] = {
      {"more than 1024 frames ahead", 1025, USBD_STATUS_BAD_START_FRAME},
      {"more than 1024 frames behind", -1025, USBD_STATUS_BAD_START_FRAME},
      {"inside the queued transfer", 12, USBD_STATUS_BAD_START_FRAME},
      {"before the queued transfer, still ahead", 5, USBD_STATUS_BAD_START_FRAME},
      {"right after it", 14, USBD_STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    IsoUrb urb(outPipe, buffer.data(), 40, Evenly(4, 10), 0, static_cast<ULONG>(now + c.offset));
    AsyncUrb irp(pdo);
    irp.Submit(urb.Urb());
    if (c.status == USBD_STATUS_SUCCESS) {
      Run(20 * kFrame);
      EXPECT_EQ(irp.Wait(), STATUS_SUCCESS) << c.name;
    } else {
      EXPECT_EQ(irp.Wait(), STATUS_UNSUCCESSFUL) << c.name;
    }
    EXPECT_EQ(urb.R().Hdr.Status, c.status) << c.name;
  }
  EXPECT_EQ(held.Wait(), STATUS_SUCCESS);
}

TEST_F(IsoTransfers, PacketTableRules) {
  struct Case {
    const char* name;
    UsbSpeed speed;
    UCHAR interval;
    ULONG length;
    std::vector<ULONG> offsets;
    bool in;
    USBD_STATUS status;
  };
  const Case cases[] = {
      {"high speed, 5 packets of a microframe each", UsbSpeed::High, 1, 50, Evenly(5, 10), false,
       USBD_STATUS_INVALID_PARAMETER},
      {"high speed, 8 packets", UsbSpeed::High, 1, 80, Evenly(8, 10), false, USBD_STATUS_SUCCESS},
      {"high speed interval 2: 4 packets a frame", UsbSpeed::High, 2, 40, Evenly(4, 10), false,
       USBD_STATUS_SUCCESS},
      {"high speed interval 2: 6 packets", UsbSpeed::High, 2, 60, Evenly(6, 10), false,
       USBD_STATUS_INVALID_PARAMETER},
      {"high speed interval 4: any count", UsbSpeed::High, 4, 30, Evenly(3, 10), false, USBD_STATUS_SUCCESS},
      {"high speed interval 5: any count", UsbSpeed::High, 5, 30, Evenly(3, 10), false, USBD_STATUS_SUCCESS},
      {"full speed: any count", UsbSpeed::Full, 1, 30, Evenly(3, 10), false, USBD_STATUS_SUCCESS},
      {"OUT packet above the maximum", UsbSpeed::Full, 1, 410, {0, 201, 205}, false,
       USBD_STATUS_INVALID_PARAMETER},
      {"last OUT packet above the maximum", UsbSpeed::Full, 1, 410, {0, 200, 205}, false,
       USBD_STATUS_INVALID_PARAMETER},
      {"OUT packets of exactly the maximum", UsbSpeed::Full, 1, 400, {0, 200}, false, USBD_STATUS_SUCCESS},
      {"IN room beyond the maximum is allowed", UsbSpeed::Full, 1, 410, {0, 300}, true, USBD_STATUS_SUCCESS},
      {"offsets going back", UsbSpeed::Full, 1, 30, {0, 20, 10}, false, USBD_STATUS_INVALID_PARAMETER},
      {"offset past the buffer", UsbSpeed::Full, 1, 30, {0, 40}, true, USBD_STATUS_INVALID_PARAMETER},
      {"no packets", UsbSpeed::Full, 1, 0, {}, false, USBD_STATUS_INVALID_PARAMETER},
      {"256 packets at full speed", UsbSpeed::Full, 1, 256, Evenly(256, 1), false,
       USBD_STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open(c.speed, c.interval);
    Bytes buffer(std::max<ULONG>(c.length, 1), 0);
    IsoUrb urb(c.in ? inPipe : outPipe, buffer.data(), c.length, c.offsets,
               USBD_START_ISO_TRANSFER_ASAP | (c.in ? USBD_TRANSFER_DIRECTION_IN : 0));
    AsyncUrb irp(pdo);
    irp.Submit(urb.Urb());
    if (c.status == USBD_STATUS_SUCCESS) Run(40 * kFrame);
    EXPECT_EQ(irp.Wait(), c.status == USBD_STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
    EXPECT_EQ(urb.R().Hdr.Status, c.status);
    TearDown();
  }
}

TEST_F(IsoTransfers, InPacketsFillTheirOwnPartOfTheBufferOnly) {
  Open(UsbSpeed::Full);
  // The device answers each packet with the length it was told, filled with the packet number.
  const std::vector<ULONG> answers = {192, 0, 188, 150, 250};
  size_t next = 0;
  device->SetIsoInSource(kIn, [&](const IsoPacket&, std::span<UCHAR> out) {
    const ULONG n = answers[next];
    std::fill_n(out.begin(), n, static_cast<UCHAR>(0xA0 + next));
    ++next;
    return IsoInAnswer{n, USBD_STATUS_SUCCESS};
  });
  // Packets of 200 bytes but the fourth gets only 100 before the fifth's offset.
  Bytes buffer(800, 0xEE);
  IsoUrb urb(inPipe, buffer.data(), 800, {0, 200, 400, 600, 700},
             USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP);
  AsyncUrb irp(pdo);
  ASSERT_EQ(irp.Submit(urb.Urb()), STATUS_PENDING);
  Run(7 * kFrame);
  EXPECT_EQ(irp.Wait(), STATUS_SUCCESS);
  struct Expect {
    ULONG length;
    USBD_STATUS status;
  };
  const Expect expected[] = {{192, USBD_STATUS_SUCCESS},
                             {0, USBD_STATUS_SUCCESS},
                             {188, USBD_STATUS_SUCCESS},
                             {100, USBD_STATUS_BUFFER_OVERRUN},
                             {100, USBD_STATUS_BABBLE_DETECTED}};
  for (ULONG i = 0; i < 5; ++i) {
    EXPECT_EQ(urb.Packet(i).Length, expected[i].length) << i;
    EXPECT_EQ(urb.Packet(i).Status, expected[i].status) << i;
  }
  EXPECT_EQ(urb.R().ErrorCount, 2u);
  EXPECT_EQ(buffer[191], 0xA0);
  EXPECT_EQ(buffer[192], 0xEE) << "bytes after a short packet stay as they were";
  EXPECT_EQ(buffer[200], 0xEE);
  EXPECT_EQ(buffer[400 + 187], 0xA2);
  EXPECT_EQ(buffer[699], 0xA3);
  EXPECT_EQ(buffer[700], 0xA4) << "the fourth packet's excess never reached the fifth's part";
  EXPECT_EQ(buffer[799], 0xA4);
}

TEST_F(IsoTransfers, ModelStatusesAndALateCompletion) {
  Open(UsbSpeed::Full);
  device->SetIsoInSource(kIn, [](const IsoPacket& p, std::span<UCHAR>) {
    return IsoInAnswer{0, p.frame % 2 ? USBD_STATUS_XACT_ERROR : USBD_STATUS_SUCCESS};
  });
  device->SetIsoCompletionDelay(kIn, 3 * kFrame);
  Bytes buffer(40, 0);
  IsoUrb urb(inPipe, buffer.data(), 40, Evenly(4, 10), USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP);
  AsyncUrb irp(pdo);
  ASSERT_EQ(irp.Submit(urb.Urb()), STATUS_PENDING);
  Run(6 * kFrame);
  EXPECT_FALSE(irp.Completed()) << "the host controller completes three frames late";
  Run(3 * kFrame);
  EXPECT_EQ(irp.Wait(), STATUS_SUCCESS);
  EXPECT_EQ(urb.R().ErrorCount, 2u);
  for (ULONG i = 0; i < 4; ++i)
    EXPECT_EQ(urb.Packet(i).Status, (urb.R().StartFrame + i) % 2 ? USBD_STATUS_XACT_ERROR : USBD_STATUS_SUCCESS);

  // A transfer behind a late one waits for it: a pipe completes in order.
  ToMidFrame();
  IsoUrb a(inPipe, buffer.data(), 20, Evenly(2, 10), USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP);
  IsoUrb b(inPipe, buffer.data() + 20, 20, Evenly(2, 10),
           USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP);
  AsyncUrb irpA(pdo), irpB(pdo);
  irpA.Submit(a.Urb());
  irpB.Submit(b.Urb());
  Run(2 * kFrame + kFrame / 2);  // a's packets served: it completes three frames after its end
  device->SetIsoCompletionDelay(kIn, 0);
  Run(2 * kFrame);  // b is done on time but waits
  EXPECT_FALSE(irpA.Completed());
  EXPECT_FALSE(irpB.Completed());
  Run(kFrame);
  EXPECT_EQ(irpA.Wait(), STATUS_SUCCESS);
  EXPECT_EQ(irpB.Wait(), STATUS_SUCCESS);
}

TEST_F(IsoTransfers, AbortResetAndDeviceLoss) {
  Open(UsbSpeed::High);
  Bytes buffer(160, 0);
  IsoUrb a(outPipe, buffer.data(), 80, Evenly(8, 10), USBD_START_ISO_TRANSFER_ASAP);
  IsoUrb b(outPipe, buffer.data() + 80, 80, Evenly(8, 10), USBD_START_ISO_TRANSFER_ASAP);
  AsyncUrb irpA(pdo), irpB(pdo);
  ASSERT_EQ(irpA.Submit(a.Urb()), STATUS_PENDING);
  ASSERT_EQ(irpB.Submit(b.Urb()), STATUS_PENDING);
  const ULONG scheduledAfter = b.R().StartFrame + 1;

  URB abort = PipeUrb(URB_FUNCTION_ABORT_PIPE, outPipe);
  EXPECT_EQ(SubmitSync(pdo, &abort), STATUS_SUCCESS);
  for (auto* x : {&a, &b}) {
    EXPECT_EQ(x->R().Hdr.Status, USBD_STATUS_CANCELED);
    EXPECT_EQ(x->Packet(0).Status, USBD_STATUS_CANCELED);
  }
  EXPECT_EQ(irpA.Completions() + irpB.Completions(), 2) << "both completed before the abort returned";
  EXPECT_EQ(hc->PendingTransfers(device), 0u);

  // The aborted transfers' frames are free again: the pipe starts afresh at the next frame.
  IsoUrb c(outPipe, buffer.data(), 80, Evenly(8, 10), USBD_START_ISO_TRANSFER_ASAP);
  ASSERT_EQ(irpA.Submit(c.Urb()), STATUS_PENDING);
  EXPECT_EQ(c.R().StartFrame, CurrentFrame() + 1);
  EXPECT_LT(c.R().StartFrame, scheduledAfter);
  Run(3 * kFrame);
  EXPECT_EQ(irpA.Wait(), STATUS_SUCCESS);
  EXPECT_EQ(TakeSeen().size(), 8u) << "no packet of an aborted transfer reached the device";

  // A reset leaves a running schedule alone and an idle one starting afresh.
  URB reset = PipeUrb(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, outPipe);
  EXPECT_EQ(SubmitSync(pdo, &reset), STATUS_SUCCESS);
  IsoUrb d(outPipe, buffer.data(), 80, Evenly(8, 10), USBD_START_ISO_TRANSFER_ASAP);
  ASSERT_EQ(irpA.Submit(d.Urb()), STATUS_PENDING);
  EXPECT_EQ(d.R().StartFrame, CurrentFrame() + 1);

  // Pulled out: what the bus holds fails as gone.
  hc->Unplug(device);
  EXPECT_EQ(irpA.Wait(), STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(d.R().Hdr.Status, USBD_STATUS_DEVICE_GONE);
  EXPECT_EQ(d.Packet(7).Status, USBD_STATUS_DEVICE_GONE);
}

TEST_F(IsoTransfers, OutBeforeInWithinASlotAcrossPipes) {
  Open(UsbSpeed::Full);
  std::vector<char> order;
  std::mutex lock;
  device->SetIsoOutSink(kOut, [&](const IsoPacket&, std::span<const UCHAR>) {
    std::lock_guard guard(lock);
    order.push_back('o');
    return USBD_STATUS_SUCCESS;
  });
  device->SetIsoInSource(kIn, [&](const IsoPacket&, std::span<UCHAR>) {
    std::lock_guard guard(lock);
    order.push_back('i');
    return IsoInAnswer{};
  });
  Bytes in(30), out(30);
  // IN queued first, and for longer: the bus still serves slot by slot.
  IsoUrb inUrb(inPipe, in.data(), 30, Evenly(3, 10), USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP);
  IsoUrb outUrb(outPipe, out.data(), 20, Evenly(2, 10), USBD_START_ISO_TRANSFER_ASAP);
  AsyncUrb inIrp(pdo), outIrp(pdo);
  inIrp.Submit(inUrb.Urb());
  outIrp.Submit(outUrb.Urb());
  Run(5 * kFrame);
  EXPECT_EQ(inIrp.Wait(), STATUS_SUCCESS);
  EXPECT_EQ(outIrp.Wait(), STATUS_SUCCESS);
  EXPECT_EQ(order, (std::vector<char>{'o', 'i', 'o', 'i', 'i'}));
}

}  // namespace
}  // namespace usbtest

namespace usbtest {
namespace {

// A client that keeps two transfers queued: each completion routine takes a while (as a driver's does
// its bookkeeping) and then submits its IRP again ASAP, after the transfer still queued.
class ChainedClient {
 public:
  ChainedClient(PDEVICE_OBJECT pdo, USBD_PIPE_HANDLE pipe) : pdo_(pdo) {
    for (auto& link : links_) {
      link.irp = IoAllocateIrp(pdo->StackSize, FALSE);
      link.urb = std::make_unique<IsoUrb>(pipe, buffer_.data(), static_cast<ULONG>(buffer_.size()),
                                          Evenly(kPackets, 10), USBD_START_ISO_TRANSFER_ASAP);
      link.owner = this;
    }
  }
  ~ChainedClient() {
    for (auto& link : links_) IoFreeIrp(link.irp);
  }
  void Start() {
    for (auto& link : links_) {
      ++inFlight;
      Submit(link);
    }
  }
  void Stop() { stopping_ = true; }

  static constexpr ULONG kPackets = 2;
  std::atomic<int> completed{0}, failed{0};
  std::atomic<int> inFlight{0};  // chains still running: the client must outlive them

 private:
  struct Link {
    PIRP irp = nullptr;
    std::unique_ptr<IsoUrb> urb;
    ChainedClient* owner = nullptr;
    bool used = false;
  };
  void Submit(Link& link) {
    if (link.used) IoReuseIrp(link.irp, STATUS_SUCCESS);
    link.used = true;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(link.irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = link.urb->Urb();
    IoSetCompletionRoutine(link.irp, &ChainedClient::OnComplete, &link, TRUE, TRUE, TRUE);
    IoCallDriver(pdo_, link.irp);
  }
  static NTSTATUS OnComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto& link = *static_cast<Link*>(context);
    ChainedClient& self = *link.owner;
    ++self.completed;
    if (!NT_SUCCESS(irp->IoStatus.Status)) ++self.failed;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // real time, not the machine's
    if (!self.stopping_)
      self.Submit(link);
    else
      --self.inFlight;  // the last touch of the client
    return STATUS_MORE_PROCESSING_REQUIRED;
  }

  PDEVICE_OBJECT pdo_;
  Bytes buffer_ = Bytes(kPackets * 10);
  Link links_[2];
  std::atomic<bool> stopping_{false};
};

// The bus completes a transfer inside the DPC that served its last packet, so once a DPC flush returns,
// a completion routine that queued the next transfer has done so: moving the clock on right after the
// flush leaves the next transfer in time, however long the routine took.
TEST_F(IsoTransfers, ACompletionThatQueuesTheNextTransferHasRunWhenTheFlushReturns) {
  Open(UsbSpeed::Full);
  ToMidFrame();
  ChainedClient client(pdo, outPipe);
  client.Start();
  for (int i = 0; i < 6; ++i) Run(ChainedClient::kPackets * kFrame);
  client.Stop();
  Run(2 * ChainedClient::kPackets * kFrame);
  for (int i = 0; i < 100 && client.inFlight.load() != 0; ++i) Run(ChainedClient::kPackets * kFrame);
  ASSERT_EQ(client.inFlight.load(), 0);
  EXPECT_GE(client.completed.load(), 6);  // one a run, the first two included
  EXPECT_EQ(client.failed.load(), 0);
}

}  // namespace
}  // namespace usbtest
