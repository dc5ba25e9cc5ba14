// The device pulled under each handle state: queued requests come back cancelled, then every private
// request and every new open is refused as the device goes; and a client process killed with requests
// queued leaves the device free for the next.
#include "platform/km/pnp.h"
#include "tests/iso/channel/iso_channel_fixture.h"

namespace iso_channel_test {
namespace {

namespace pnp = platform::km::pnp;

struct RemovalRow {
  const char* name;
  ULONG state;
  PrepareRecord record;
  bool render;  // a render-only stream: its WRITE is what waits
};

class SurpriseRemovalTest : public IsoChannelTest, public ::testing::WithParamInterface<RemovalRow> {};

TEST_P(SurpriseRemovalTest, QueuedRequestsAreCancelledAndEverythingLaterRefused) {
  const RemovalRow& row = GetParam();
  StartDevice({.capture = !row.render});
  PFILE_OBJECT file = Open();
  ASSERT_NE(file, nullptr);
  if (row.render) {
    ASSERT_EQ(ControlU32(file, IOCTL_SET_SAMPLE_RATE, 48000).status, STATUS_SUCCESS);
  }
  if (row.state >= 2) {
    ASSERT_EQ(Status(file, IOCTL_ISO_ACQUIRE), STATUS_SUCCESS);
  }
  if (row.state >= 3) {
    ASSERT_EQ(Prepare(file, row.record), STATUS_SUCCESS);
  }
  if (row.state >= 4) {
    ASSERT_EQ(Status(file, IOCTL_ISO_START), STATUS_SUCCESS);
  }
  Request* waiting = nullptr;
  if (row.state == 4) {
    // Far more than the ring holds: it waits for the device to play.
    waiting = row.render ? Write(file, std::vector<UCHAR>(9600 * kFrameBytes, 1)) : Read(file, 9600 * kFrameBytes);
    ASSERT_FALSE(waiting->done);
  }
  NTSTATUS removed = STATUS_PENDING;
  RunStepping([&] { removed = pnp::DeviceSurpriseRemoved(pdo_); });
  ASSERT_EQ(removed, STATUS_SUCCESS);
  if (waiting != nullptr) {
    ExpectCompletedWith(waiting, STATUS_CANCELLED);
    EXPECT_EQ(waiting->completion.information, 0u);
  }
  EXPECT_EQ(Adapter()->StartCount(0), 0u);
  EXPECT_EQ(Adapter()->StartCount(1), 0u);
  for (ULONG code : {IOCTL_ISO_NOOP, IOCTL_ISO_ACQUIRE, IOCTL_ISO_STOP, IOCTL_ISO_RELEASE, IOCTL_ISO_GET_RATE_RANGE,
                     IOCTL_SET_SAMPLE_RATE, 0x222014u})
    EXPECT_EQ(Status(file, code), STATUS_DELETE_PENDING) << std::hex << code;
  ExpectCompletedWith(Read(file, 64), STATUS_DELETE_PENDING);
  ExpectCompletedWith(Write(file, std::vector<UCHAR>(64, 1)), STATUS_DELETE_PENDING);
  NTSTATUS opened = STATUS_SUCCESS;
  EXPECT_EQ(Open(&opened), nullptr);
  EXPECT_EQ(opened, STATUS_DELETE_PENDING);
}

INSTANTIATE_TEST_SUITE_P(
    States, SurpriseRemovalTest,
    ::testing::Values(RemovalRow{"Opened", 1, Duplex(), false}, RemovalRow{"Acquired", 2, Duplex(), false},
                      RemovalRow{"Prepared", 3, Duplex(), false}, RemovalRow{"RunningDuplex", 4, Duplex(), false},
                      RemovalRow{"RunningRenderOnly", 4, RenderOnly(), true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IsoChannelTest, AClientKilledWithReadsQueuedFreesTheDeviceForTheNext) {
  StartDevice();
  PFILE_OBJECT killed = Open();
  ASSERT_NE(killed, nullptr);
  Run(killed, Duplex());
  std::vector<Request*> reads;
  for (int i = 0; i < 3; ++i) reads.push_back(Read(killed, kBufferFrames * kFrameBytes * 4));
  Kill(killed);
  for (Request* r : reads) ExpectCompletedWith(r, STATUS_CANCELLED);
  EXPECT_EQ(Adapter()->asioOwner, 0);

  PFILE_OBJECT next = Open();
  ASSERT_NE(next, nullptr);
  Run(next, Duplex());
  Request* read = Read(next, kBufferFrames * kFrameBytes);
  ASSERT_TRUE(RunUntil([&] { return read->done.load(); }, 100));
  ExpectCompletedWith(read, STATUS_SUCCESS);
}

}  // namespace
}  // namespace iso_channel_test
