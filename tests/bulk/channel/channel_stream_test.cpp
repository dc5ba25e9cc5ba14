// Streaming through the private channel on the manual clock: READs and WRITEs in duplex with the render
// data placed one margin ahead of the capture the client received, arbitration with Windows pins, and
// what stop, cleanup, removal and power-down leave behind.
#include <cstring>

#include "tests/bulk/channel/channel_fixture.h"

namespace channel_test {
namespace {

constexpr ULONG kFrames = 256;
constexpr ULONG kBufferBytes = kFrames * kClientFrameBytes;

class StreamTest : public ChannelTest {
 protected:
  // A handle with 256-frame buffers, streaming.
  PFILE_OBJECT StartClient() {
    PFILE_OBJECT file = Open();
    EXPECT_NE(file, nullptr);
    if (file == nullptr) return nullptr;
    EXPECT_EQ(ControlU32(file, IOCTL_BLK_SET_BUFFER_FRAMES, kFrames).status, STATUS_SUCCESS);
    EXPECT_EQ(Control(file, IOCTL_BLK_START).status, STATUS_SUCCESS);
    return file;
  }
};

TEST_F(StreamTest, DuplexPlacesRenderOneMarginAheadOfCapture) {
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  PFILE_OBJECT file = Open();
  ASSERT_NE(file, nullptr);
  ULONG counter = 0;
  Pending* wait = WaitTransferCount(file, &counter);
  ASSERT_EQ(ControlU32(file, IOCTL_BLK_SET_BUFFER_FRAMES, kFrames).status, STATUS_SUCCESS);
  ASSERT_EQ(Control(file, IOCTL_BLK_START).status, STATUS_SUCCESS);
  // A second start on the streaming handle succeeds without starting again.
  EXPECT_EQ(Control(file, IOCTL_BLK_START).status, STATUS_SUCCESS);
  EXPECT_EQ(Adapter().captureStreams, 1);
  EXPECT_EQ(Adapter().renderStreams, 1);
  ULONG margin = 0;
  ASSERT_EQ(Control(file, IOCTL_BLK_GET_MARGIN, nullptr, 0, &margin, 4).status, STATUS_SUCCESS);
  EXPECT_EQ(margin, 256u);

  Pending* read = Read(file, kBufferBytes);
  ASSERT_TRUE(RunUntil([&] { return read->done; }));
  ASSERT_EQ(read->completion.status, STATUS_SUCCESS);
  EXPECT_EQ(read->completion.information, kBufferBytes);
  const LONG64 captured = Client(file)->captureFramePosition;
  EXPECT_GT(captured, 0);
  // The device's samples sit upper-justified in its channels' slots; every other slot is 0.
  const ULONG bits = Adapter().captureActual.bitsPerSample;
  ASSERT_GT(bits, 0u);
  const ULONG channels = Adapter().captureActual.channels;
  for (ULONG f = 0; f < kFrames; ++f) {
    for (ULONG slot = 0; slot < kClientFrameSlots; ++slot) {
      LONG sample = 0;
      std::memcpy(&sample, read->data.data() + f * kClientFrameBytes + slot * 4, 4);
      if (slot >= channels) {
        ASSERT_EQ(sample, 0) << "frame " << f << " slot " << slot;
      } else if (bits < 32) {
        ASSERT_EQ(sample & ((1 << (32 - bits)) - 1), 0) << "frame " << f << " slot " << slot;
      }
    }
  }

  std::vector<UCHAR> data(kBufferBytes);
  for (ULONG f = 0; f < kFrames; ++f)
    for (ULONG c = 0; c < 2; ++c) {
      const LONG sample = static_cast<LONG>((0x1000 + f * 2 + c) << 16);
      std::memcpy(data.data() + f * kClientFrameBytes + c * 4, &sample, 4);
    }
  Pending* write = Write(file, data);
  ASSERT_TRUE(RunUntil([&] { return write->done; }));
  ASSERT_EQ(write->completion.status, STATUS_SUCCESS);
  EXPECT_EQ(write->completion.information, kBufferBytes);
  // The first frame of the first WRITE went to render frame (capture frame of the READ) + margin.
  EXPECT_EQ(Client(file)->renderFramePosition, static_cast<ULONGLONG>(captured) + margin + kFrames);

  // A READ longer than what the ring holds stays queued with what it got so far.
  Pending* partial = Read(file, 100 * kClientFrameBytes);
  Run(1);
  if (!partial->done) {
    EXPECT_EQ(partial->completion.information, 0u);
  }

  Pending* longRead = Read(file, 48000 * kClientFrameBytes);
  Run(20);
  EXPECT_FALSE(longRead->done);
  EXPECT_EQ(Control(file, IOCTL_BLK_STOP).status, STATUS_SUCCESS);
  ASSERT_TRUE(longRead->done);
  EXPECT_EQ(longRead->completion.status, STATUS_CANCELLED);
  ASSERT_TRUE(wait->done);
  EXPECT_EQ(wait->completion.status, STATUS_SUCCESS);
  // The counter counted every capture transfer from the start to the stop.
  EXPECT_EQ(counter, static_cast<ULONG>(EngineTest::Read(Adapter().engine.statistics.captureTransfers)));
  EXPECT_GT(counter, 0u);
  Run(10);
  EXPECT_EQ(counter, static_cast<ULONG>(EngineTest::Read(Adapter().engine.statistics.captureTransfers)));
  // After the stop READ and WRITE are refused.
  Pending* late = Read(file, kBufferBytes);
  ASSERT_TRUE(late->done);
  EXPECT_EQ(late->completion.status, STATUS_UNSUCCESSFUL);
}

TEST_F(StreamTest, RefusedRequestShapes) {
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  PFILE_OBJECT file = StartClient();
  ASSERT_NE(file, nullptr);
  const struct {
    const char* name;
    bool read;
    ULONG bytes;
  } cases[] = {
      {"write of a partial frame", false, kClientFrameBytes + 1},
      {"write of half a frame", false, 64},
      {"read longer than the capture ring", true, kAsioCaptureRingBytes + kClientFrameBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pending* p = c.read ? Read(file, c.bytes) : Write(file, std::vector<UCHAR>(c.bytes));
    ASSERT_TRUE(p->done);
    EXPECT_EQ(p->completion.status, STATUS_INVALID_PARAMETER);
  }
  EXPECT_EQ(Control(file, IOCTL_BLK_STOP).status, STATUS_SUCCESS);
}

TEST_F(StreamTest, WindowsAudioAndAsioKeepEachOtherOut) {
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  PFILE_OBJECT file = Open();
  ASSERT_NE(file, nullptr);
  ASSERT_NO_FATAL_FAILURE(OpenAndRun(true, true));
  Stream(20);
  // Pins hold both directions: reservations and starts are busy.
  const ReserveRecord capture{1, 0, 0, 0};
  const ReserveRecord exclusive{1, 1, 1, 0};
  EXPECT_EQ(Control(file, IOCTL_BLK_RESERVE_STREAMS, &capture, sizeof capture).status, STATUS_DEVICE_BUSY);
  EXPECT_EQ(Control(file, IOCTL_BLK_RESERVE_STREAMS, &exclusive, sizeof exclusive).status, STATUS_DEVICE_BUSY);
  EXPECT_EQ(Control(file, IOCTL_BLK_START).status, STATUS_DEVICE_BUSY);
  EXPECT_EQ(Client(file)->streaming, 0);
  EXPECT_EQ(Adapter().asioStreaming, 0);
  EXPECT_EQ(WhileStepping([&] { return Engine().Close(); }), STATUS_SUCCESS);
  engine_.reset();

  // The other way round: a reservation refuses the pin, and its release lets the pin open.
  EXPECT_EQ(Control(file, IOCTL_BLK_RESERVE_STREAMS, &exclusive, sizeof exclusive).status, STATUS_SUCCESS);
  client_test::AudioEngine& engine = OpenEngine();
  EXPECT_EQ(engine.OpenStream(false, {}), static_cast<NTSTATUS>(0x80000011));
  EXPECT_EQ(Control(file, IOCTL_BLK_RELEASE_STREAMS).status, STATUS_SUCCESS);
  EXPECT_EQ(Control(file, IOCTL_BLK_RELEASE_STREAMS).status, STATUS_SUCCESS);
  EXPECT_EQ(engine.OpenStream(false, {}), STATUS_SUCCESS);
}

TEST_F(StreamTest, CleanupWithRequestsPendingCompletesThemAndFreesTheDevice) {
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  PFILE_OBJECT file = Open();
  ASSERT_NE(file, nullptr);
  const ReserveRecord both{1, 1, 0, 0};
  ASSERT_EQ(Control(file, IOCTL_BLK_RESERVE_STREAMS, &both, sizeof both).status, STATUS_SUCCESS);
  ASSERT_EQ(ControlU32(file, IOCTL_BLK_SET_BUFFER_FRAMES, kFrames).status, STATUS_SUCCESS);
  ASSERT_EQ(Control(file, IOCTL_BLK_START).status, STATUS_SUCCESS);
  ULONG counter = 0;
  Pending* wait = WaitTransferCount(file, &counter);
  Pending* reads[] = {Read(file, 48000 * kClientFrameBytes), Read(file, kBufferBytes)};
  Run(5);
  // The handle goes without a stop.
  Close(file);
  for (Pending* r : reads) {
    ASSERT_TRUE(r->done);
    EXPECT_EQ(r->completion.status, STATUS_CANCELLED);
  }
  ASSERT_TRUE(wait->done);
  EXPECT_EQ(Adapter().asioStreaming, 0);
  EXPECT_TRUE(ThreadsGone());
  EXPECT_EQ(Adapter().captureUsers + Adapter().renderUsers, 0u);
  // A Windows pin opens next.
  ASSERT_NO_FATAL_FAILURE(OpenAndRun(true, false));
}

TEST_F(StreamTest, RemovalMidStreamFailsTheReadAndLaterControls) {
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  PFILE_OBJECT file = StartClient();
  ASSERT_NE(file, nullptr);
  Pending* read = Read(file, 48000 * kClientFrameBytes);
  Run(5);
  RunWhileStepping([&] { Adapter().SurpriseRemoval(); });
  ASSERT_TRUE(read->done);
  EXPECT_FALSE(NT_SUCCESS(read->completion.status));
  EXPECT_EQ(Control(file, IOCTL_BLK_STOP).status, STATUS_DELETE_PENDING);
  EXPECT_EQ(Control(file, IOCTL_BLK_START).status, STATUS_DELETE_PENDING);
  Pending* late = Read(file, kBufferBytes);
  ASSERT_TRUE(late->done);
  EXPECT_EQ(late->completion.status, STATUS_UNSUCCESSFUL);
}

TEST_F(StreamTest, PowerDownQueryCompletesTheCounterAndRefusesUntilD0) {
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  PFILE_OBJECT file = StartClient();
  ASSERT_NE(file, nullptr);
  ULONG counter = 0;
  Pending* wait = WaitTransferCount(file, &counter);
  Pending* read = Read(file, 48000 * kClientFrameBytes);
  Run(5);
  POWER_STATE d3;
  d3.DeviceState = PowerDeviceD3;
  EXPECT_EQ(Adapter().QueryPowerChangeState(d3), STATUS_SUCCESS);
  ASSERT_TRUE(wait->done);
  EXPECT_EQ(wait->completion.status, STATUS_SUCCESS);
  ASSERT_TRUE(read->done);
  EXPECT_EQ(read->completion.status, STATUS_CANCELLED);
  Pending* refusedRead = Read(file, kBufferBytes);
  Pending* refusedWrite = Write(file, std::vector<UCHAR>(kBufferBytes));
  ASSERT_TRUE(refusedRead->done && refusedWrite->done);
  EXPECT_EQ(refusedRead->completion.status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(refusedWrite->completion.status, STATUS_UNSUCCESSFUL);
  // Back in D0 the handle reads again.
  Adapter().ResumeAsioClients();
  WriteFlag<UCHAR>(Adapter().powerDownPending, 0);
  Pending* again = Read(file, kBufferBytes);
  EXPECT_FALSE(again->done && again->completion.status == STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Control(file, IOCTL_BLK_STOP).status, STATUS_SUCCESS);
  ASSERT_TRUE(again->done);
}

}  // namespace
}  // namespace channel_test
