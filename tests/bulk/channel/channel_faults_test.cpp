// The private channel against faulty devices and an exhausted pool: a serial string whose bLength lies,
// a capture ring that cannot be had, a handle opened on a device that has no adapter, a READ that ends in
// the capture ring's previous lap, and a handle closed, or a request's cancellation under way, while the
// removal lets go of the clients.
#include <algorithm>
#include <cstring>
#include <thread>

#include "drivers/bulk/driver.h"
#include "drivers/bulk/engine.h"
#include "platform/km/cancel_hold.h"
#include "platform/km/dispatcher.h"
#include "platform/km/system_thread.h"
#include "platform/km/pool.h"
#include "sim/devices/control_faults.h"
#include "tests/bulk/channel/channel_fixture.h"

using namespace drivers::bulk;

namespace channel_test {
namespace {

using sim::devices::ControlFault;
using sim::devices::RequestMatch;
namespace pool = platform::km::pool;

struct StringCase {
  const char* name;
  std::vector<UCHAR> sent;  // what the device answers for the serial string
  NTSTATUS status;
  ULONG information;
};

TEST_F(ChannelTest, DeviceStringTakesOnlyWhatTheDeviceSent) {
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  PFILE_OBJECT file = Open();
  ASSERT_NE(file, nullptr);
  const StringCase cases[] = {
      {"claims 40 bytes, sends 10", {40, 3, 'A', 0, 'B', 0, 'C', 0, 'D', 0}, STATUS_SUCCESS, 8},
      {"odd length", {7, 3, 'A', 0, 'B', 0, 'C'}, STATUS_SUCCESS, 4},
      {"header only", {2, 3}, STATUS_SUCCESS, 0},
      {"bLength 1", {1, 3, 'A', 0}, STATUS_DEVICE_DATA_ERROR, 0},
      {"bLength 0", {0, 3, 'A', 0}, STATUS_DEVICE_DATA_ERROR, 0},
  };
  for (const StringCase& c : cases) {
    SCOPED_TRACE(c.name);
    Device().Inner().ClearFaults();
    Device().Inner().AddFault(ControlFault::Replace(RequestMatch::GetDescriptor(USB_STRING_DESCRIPTOR_TYPE), c.sent));
    std::vector<UCHAR> out(64, 0xCC);
    const io::Completion done = Control(file, IOCTL_BLK_GET_DEVICE_STRING, nullptr, 0, out.data(), 64);
    EXPECT_EQ(done.status, c.status);
    EXPECT_EQ(done.information, c.information);
    if (c.information != 0) {
      EXPECT_EQ(std::memcmp(out.data(), c.sent.data() + 2, c.information), 0);
    }
    // Nothing past the text, no pool bytes.
    for (size_t i = c.information; i < out.size(); ++i) ASSERT_EQ(out[i], 0xCC) << i;
  }
  Device().Inner().ClearFaults();
}

TEST_F(ChannelTest, StartWithoutACaptureRingFails) {
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  PFILE_OBJECT file = Open();
  ASSERT_NE(file, nullptr);
  pool::FailBySize(kAsioCaptureRingBytes, kAsioCaptureRingBytes);
  EXPECT_EQ(Control(file, IOCTL_BLK_START).status, STATUS_INSUFFICIENT_RESOURCES);
  pool::ClearFailures();
  EXPECT_EQ(Client(file)->streaming, 0);
  EXPECT_EQ(Adapter().asioStreaming, 0);
  EXPECT_TRUE(ThreadsGone());
  // With the pool back the start succeeds.
  EXPECT_EQ(Control(file, IOCTL_BLK_START).status, STATUS_SUCCESS);
  EXPECT_EQ(Control(file, IOCTL_BLK_STOP).status, STATUS_SUCCESS);
}

size_t ClientContextBlocks() {
  size_t n = 0;
  for (const pool::Block& b : pool::OutstandingAll())
    if (b.tag == pool::MakeTag("USBA") && b.size == sizeof(AsioClientContext)) ++n;
  return n;
}

TEST_F(ChannelTest, FailedOpenFreesItsContext) {
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  DeviceExtension* extension = GetDeviceExtension(Adapter().functionalDeviceObject);
  const size_t before = ClientContextBlocks();
  // A device whose start never produced an adapter.
  PUNKNOWN adapter = extension->adapterUnknown;
  extension->adapterUnknown = nullptr;
  NTSTATUS status = STATUS_SUCCESS;
  EXPECT_EQ(Open(u"\\asio", &status), nullptr);
  extension->adapterUnknown = adapter;
  EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
  // No pool for the context.
  pool::FailBySize(sizeof(AsioClientContext), sizeof(AsioClientContext), 1);
  EXPECT_EQ(Open(u"\\asio", &status), nullptr);
  pool::ClearFailures();
  EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(ClientContextBlocks(), before);
}

TEST_F(ChannelTest, ReadEndingInThePreviousLapGetsItsFrameIndex) {
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  PFILE_OBJECT file = Open();
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(Control(file, IOCTL_BLK_START).status, STATUS_SUCCESS);
  Run(20);
  Settle();
  // Put the writer 8 frames before the ring's end: the READ's dispatch places it there, and the next
  // transfer wraps the writer past the start while the READ takes 4.
  const ULONG perTransfer = CaptureLayout(&Adapter()).FramesInBytes(Adapter().captureTransferBytes);
  ASSERT_GT(perTransfer, 8u);
  AsioCaptureRing& ring = Adapter().asioCaptureRing;
  ring.writePosition = ring.size - 8 * kClientFrameBytes;
  Pending* read = Read(file, 4 * kClientFrameBytes);
  ASSERT_TRUE(RunUntil([&] { return read->done.load(); }));
  ASSERT_EQ(read->completion.status, STATUS_SUCCESS);
  ASSERT_GT(Client(file)->captureReadPosition, ring.writePosition);
  // The READ's end lies behind every frame captured so far, and not by more than two transfers.
  const LONG64 captured = static_cast<LONG64>(Adapter().engine.captureFrameCount);
  const LONG64 position = Client(file)->captureFramePosition;
  EXPECT_LE(position, captured);
  EXPECT_GE(position, captured - 3 * static_cast<LONG64>(perTransfer));
  EXPECT_EQ(Control(file, IOCTL_BLK_STOP).status, STATUS_SUCCESS);
}

// The removal letting go of the clients on a thread of its own, as the PnP manager's remove request.
class Removal {
 public:
  explicit Removal(CUSBAudioAdapter& adapter)
      : thread_([this, &adapter] {
          PKTHREAD self = KeGetCurrentThread();
          ObReferenceObject(self);
          remover_ = self;
          adapter.DetachAsioClients();
          detached_ = true;
        }) {}
  Removal(const Removal&) = delete;
  Removal& operator=(const Removal&) = delete;
  ~Removal() {
    thread_.join();
    ObDereferenceObject(remover_.load());
  }
  bool Detached() const { return detached_.load(); }
  // Blocked in a wait right now.
  bool Waiting() const { return remover_.load() != nullptr && platform::km::ThreadWaiting(remover_.load()); }

 private:
  std::atomic<PKTHREAD> remover_{nullptr};
  std::atomic<bool> detached_{false};
  std::thread thread_;  // last: it starts with the fields above in place
};

// The removal takes the clients off the list, then waits for a dispatch that found one before. A handle
// closed in that wait finds no client: port class closes it and its file object goes. The removal, going
// on, must not touch that file object, and port class must not have found the client's record in it.
TEST_F(ChannelTest, HandleClosedWhileTheRemovalWaitsForADispatch) {
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  PFILE_OBJECT busy = Open();
  PFILE_OBJECT closing = Open();
  ASSERT_NE(busy, nullptr);
  ASSERT_NE(closing, nullptr);
  // A dispatch on `busy` that found its client and has not ended.
  ASSERT_EQ(Adapter().BeginClientDispatch(busy), Client(busy));
  {
    Removal removal(Adapter());
    EXPECT_TRUE(WaitFor([&] { return removal.Waiting(); }));
    // Port class answers the close, as for any handle of the removed device.
    open_.erase(std::find(open_.begin(), open_.end(), closing));
    WhileStepping([&] { return io::SendCleanup(closing); });
    io::SendClose(closing);
    EXPECT_FALSE(removal.Detached()) << "the removal still waits for the dispatch";
    Adapter().EndClientDispatch();
  }
  EXPECT_EQ(busy->FsContext2, nullptr) << "the handle still open holds no freed record";
  open_.erase(std::find(open_.begin(), open_.end(), busy));
  WhileStepping([&] { return io::SendCleanup(busy); });
  io::SendClose(busy);
}

// A cancellation that has taken a queued request's cancel routine owns the request: the removal, letting go
// of the clients, leaves it to the routine, which finds its client through the request. The removal must
// keep that client (and the adapter behind it) until the routine is done with it.
// (A WRITE on this duplex device is copied whole by the DPC its dispatch queues: it is queued for no
// deterministic while.)
enum class Queued { Read, TransferCountWait };

class RemovalWhileCancellingTest : public ChannelTest, public ::testing::WithParamInterface<Queued> {
 protected:
  Pending* Send(PFILE_OBJECT file) {
    if (GetParam() == Queued::Read) return Read(file, 256 * kClientFrameBytes);
    return WaitTransferCount(file, &counter_);
  }
  ULONG counter_ = 0;
};

TEST_P(RemovalWhileCancellingTest, KeepsTheClientUntilTheCancelRoutineIsDone) {
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  PFILE_OBJECT file = Open();
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(Control(file, IOCTL_BLK_START).status, STATUS_SUCCESS);
  Pending* request = Send(file);
  ASSERT_FALSE(request->done.load());
  platform::km::cancel_hold::Arm(file);
  std::thread canceller([file] { io::CancelFileRequests(file); });
  const bool held = WaitFor([] { return platform::km::cancel_hold::Holding(); });
  {
    Removal removal(Adapter());
    EXPECT_TRUE(held) << "the cancellation took the request's routine";
    EXPECT_TRUE(WaitFor([&] { return removal.Detached() || removal.Waiting(); }));
    EXPECT_FALSE(removal.Detached()) << "the removal waits for the cancel routine";
    platform::km::cancel_hold::Release();
    canceller.join();
  }
  ExpectCompleted(request, STATUS_CANCELLED);
  EXPECT_EQ(file->FsContext2, nullptr);
  EXPECT_EQ(ClientContextBlocks(), 0u);
  open_.erase(std::find(open_.begin(), open_.end(), file));
  WhileStepping([&] { return io::SendCleanup(file); });
  io::SendClose(file);
  // The removal leaves the engine to the device's going, on a clock that runs; here it stops on this one.
  EXPECT_EQ(WhileStepping([&] { return StopStreamEngine(&Adapter()); }), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Requests, RemovalWhileCancellingTest,
                         ::testing::Values(Queued::Read, Queued::TransferCountWait),
                         [](const ::testing::TestParamInfo<Queued>& info) {
                           return info.param == Queued::Read ? "Read" : "TransferCountWait";
                         });

}  // namespace
}  // namespace channel_test
