// The bulk driver's private channel through the Win32 file calls: the channel path found through SetupAPI
// as the device lists find it, duplex streaming by the channel client's process, clients that misbehave,
// and a client killed with everything pending.
#include "sim/hosts/channel_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/bulk/wavert_client/client_fixture.h"

namespace {

using sim::hosts::ChannelCall;
using sim::hosts::ChannelClient;
using sim::hosts::ChannelClientOptions;

using sim::hosts::ListChannels;

class ChannelClientTest : public client_test::ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    ASSERT_EQ(StartStereo(48000, WideMargins()), STATUS_SUCCESS);
    auto listed = ListChannels();
    ASSERT_EQ(listed.size(), 1u);
    path_ = listed[0].path;
  }
  void TearDown() override {
    clients_.clear();
    EXPECT_EQ(platform::win32::OutstandingFileRequests(), 0u);
    ClientTest::TearDown();
  }
  // A client answering every completed half with the next numbered WRITE; the device records what it
  // plays from here on.
  ChannelClient& NewClient(ChannelClientOptions options = {}) {
    clients_.push_back(std::make_unique<ChannelClient>(
        path_, [this](const std::function<void()>& call) { RunWhileStepping(call); }, options));
    ChannelClient& client = *clients_.back();
    numberedWrites_ = 0;
    client.fillOutput = [this, frames = options.bufferFrames](std::uint64_t half,
                                                              std::vector<std::uint8_t>* data) {
      const std::vector<UCHAR> numbered = NumberedWrite(static_cast<ULONG>(half + 1), frames);
      std::copy(numbered.begin(), numbered.end(), data->begin());
      numberedWrites_ = half + 1;
    };
    Device().RecordPlayed(sim::uac::models::kRenderEndpoint, 200'000);
    return client;
  }
  // Lets the device play what the client wrote, with no WRITE more, and counts the numbered frames it
  // played in order (a frame out of place fails the test).
  size_t PlayOutWhatWasWritten(ULONG bufferFrames) {
    for (int i = 0; i < kPlayOutMs; ++i) Step(platform::km::clock::kTicksPerMillisecond);
    return PlayedInOrder(Device().TakePlayed(sim::uac::models::kRenderEndpoint), bufferFrames);
  }
  // Longer than the margin and a WRITE's frames take to play.
  static constexpr int kPlayOutMs = 60;
  // Opens, reserves, sets the buffer size and starts; false on the first refusal.
  bool Prepare(ChannelClient& client) {
    for (ChannelCall c : {client.Open(), client.Reserve(), client.SetBufferFrames(), client.Start()})
      if (!c.ok) return false;
    return true;
  }
  // Moves the clock a millisecond at a time with the client served after each.
  void StreamClient(ChannelClient& client, ULONG ms) {
    for (ULONG i = 0; i < ms; ++i) {
      Step(platform::km::clock::kTicksPerMillisecond);
      client.Pump();
    }
  }
  // False: the margin tables and device FIFOs as installed, as ./run streams with.
  virtual bool WideMargins() const { return true; }
  bool DeviceIdle() {
    return Adapter().asioStreaming == 0 && ThreadsGone() &&
           Adapter().captureUsers + Adapter().renderUsers == 0;
  }

  std::u16string path_;
  std::vector<std::unique_ptr<ChannelClient>> clients_;
  std::uint64_t numberedWrites_ = 0;  // by the newest client
};

// The margins as installed leave a client no room for a half it hears a transfer late.
class InstalledMarginsTest : public ChannelClientTest {
 protected:
  bool WideMargins() const override { return false; }
};

// A capture transfer at 48 kHz brings more than one 256-frame half. Each READ whose data has come is
// served as it is issued, so the client's next WRITE reaches the ring within the installed margin and the
// device plays every frame the client wrote back to back, with no silence between them.
TEST_F(InstalledMarginsTest, EveryHalfWrittenPlaysInItsTime) {
  ChannelClient& client = NewClient();
  ASSERT_TRUE(Prepare(client));
  ASSERT_TRUE(client.BeginStreaming());
  StreamClient(client, 300);
  EXPECT_GT(numberedWrites_, 40u);
  EXPECT_EQ(PlayOutWhatWasWritten(256), numberedWrites_ * 256);
  EXPECT_TRUE(client.Stop().ok);
  client.Pump();
  client.Close();
}

TEST_F(ChannelClientTest, SetupApiListsTheDeviceWithItsServiceAndDescription) {
  auto listed = ListChannels();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].service, u"orvane_audio_blk");
  EXPECT_EQ(listed[0].description, u"Orvane USB Audio 2.0");  // as the hub reported it
  EXPECT_EQ(listed[0].path.substr(0, 4), u"\\\\?\\");
}

TEST_F(ChannelClientTest, DuplexThroughTheWin32Calls) {
  ChannelClient& client = NewClient();
  ASSERT_TRUE(Prepare(client));
  ASSERT_TRUE(client.BeginStreaming());
  StreamClient(client, 300);
  auto report = client.Report();
  EXPECT_GT(report.readsDone, 40u);  // 300 ms of 256-frame halves at 48 kHz is 56
  EXPECT_GT(report.writesDone, 40u);
  EXPECT_TRUE(report.readErrors.empty());
  EXPECT_TRUE(report.writeErrors.empty());
  EXPECT_FALSE(report.counterDone);
  // Every frame the client wrote was played, once and in order.
  EXPECT_EQ(PlayOutWhatWasWritten(256), numberedWrites_ * 256);
  EXPECT_GT(numberedWrites_, 40u);
  EXPECT_TRUE(client.Stop().ok);
  client.Pump();
  report = client.Report();
  // The stop completed the counter request and this handle's READs and WRITEs still queued (a READ may
  // also have filled while the stop waited for the engine).
  EXPECT_TRUE(report.counterDone);
  EXPECT_EQ(report.counterError, static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(report.counter,
            static_cast<ULONG>(EngineTest::Read(Adapter().engine.statistics.captureTransfers)));
  // ... which are the IN transfers the device completed.
  EXPECT_EQ(report.counter, Device().Stats(sim::uac::models::kCaptureEndpoint).transfers);
  EXPECT_GT(report.counter, 0u);
  for (DWORD e : report.readErrors) EXPECT_EQ(e, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(client.Outstanding(), 0u);
  client.Close();
  EXPECT_TRUE(DeviceIdle());
}

// Both READs filled before the stop and collected after it, the newer one in the first slot: the frames
// still come out in the order they were captured, as the driver's capture ring holds them.
TEST_F(ChannelClientTest, ReadsCollectedAfterTheStopKeepTheirOrder) {
  Device().SetCaptureSource(engine_test::CaptureSource::kTagged);
  ChannelClient& client = NewClient();
  ASSERT_TRUE(Prepare(client));
  ASSERT_TRUE(client.BeginStreaming());
  StreamClient(client, 100);
  // An odd number of halves served: the older READ still queued sits in the second slot.
  while (client.Report().readsDone % 2 == 0) StreamClient(client, 1);
  for (int i = 0; i < 30; ++i) Step(platform::km::clock::kTicksPerMillisecond);
  EXPECT_TRUE(client.Stop().ok);
  client.Pump();
  const auto captured = client.Report().captured;
  ASSERT_GT(captured.size(), 16u);
  const AsioCaptureRing& ring = Adapter().asioCaptureRing;
  ASSERT_NE(ring.data, nullptr);
  const ULONG frames = ring.size / kClientFrameBytes;
  auto slot0 = [&](ULONG frame) {
    std::int32_t sample;
    std::memcpy(&sample, ring.data + static_cast<size_t>(frame % frames) * kClientFrameBytes, sizeof sample);
    return sample;
  };
  // Where the client's first frame sits in the ring: the first place its first 16 frames match.
  std::optional<ULONG> start;
  for (ULONG f = 0; f < frames && !start; ++f) {
    bool match = true;
    for (ULONG i = 0; i < 16 && match; ++i) match = slot0(f + i) == captured[i];
    if (match) start = f;
  }
  ASSERT_TRUE(start.has_value());
  for (size_t i = 0; i < captured.size(); ++i)
    ASSERT_EQ(captured[i], slot0(*start + static_cast<ULONG>(i))) << "frame " << i << " of " << captured.size();
  client.Close();
}

TEST_F(ChannelClientTest, MisbehavingClientsLeaveTheDeviceUsable) {
  struct Case {
    const char* what;
    ChannelClientOptions options;
  };
  ChannelClientOptions startTwice, releaseTwice, noStop, oddWrites;
  startTwice.startTwice = true;
  releaseTwice.releaseTwice = true;
  noStop.closeWithoutStop = true;
  oddWrites.writeExtraBytes = 2;
  const Case cases[] = {{"start twice", startTwice},
                        {"release twice", releaseTwice},
                        {"close without a stop", noStop},
                        {"writes not whole frames", oddWrites}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChannelClient& client = NewClient(c.options);
    ASSERT_TRUE(Prepare(client));  // a second start on a streaming handle succeeds
    ASSERT_TRUE(client.BeginStreaming());
    StreamClient(client, 50);
    auto report = client.Report();
    EXPECT_GT(report.readsDone, 0u);
    const size_t heard = PlayOutWhatWasWritten(c.options.bufferFrames);
    if (c.options.writeExtraBytes) {
      EXPECT_EQ(report.writesDone, 0u);
      ASSERT_FALSE(report.writeErrors.empty());
      for (DWORD e : report.writeErrors) EXPECT_EQ(e, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
      EXPECT_EQ(heard, 0u) << "a refused WRITE was played";
    } else {
      EXPECT_GT(report.writesDone, 0u);
      EXPECT_TRUE(report.writeErrors.empty());
      EXPECT_EQ(heard, numberedWrites_ * c.options.bufferFrames) << "written frames not played once in order";
      EXPECT_GT(numberedWrites_, 0u);
    }
    client.Close();
    EXPECT_TRUE(DeviceIdle());
    clients_.clear();
    EXPECT_EQ(platform::win32::OutstandingFileRequests(), 0u);
  }
  // Windows audio gets the device after all of them.
  ASSERT_NO_FATAL_FAILURE(OpenAndRun(true, true));
}

TEST_F(ChannelClientTest, AClientKilledWithEverythingPendingFreesTheDevice) {
  ChannelClient& client = NewClient();
  ASSERT_TRUE(Prepare(client));
  ASSERT_TRUE(client.BeginStreaming());
  StreamClient(client, 30);
  // READs of both halves, a WRITE or two and the counter request wait in the driver.
  EXPECT_GE(platform::win32::OutstandingFileRequests(), 3u);
  client.Kill();
  EXPECT_EQ(platform::win32::OutstandingFileRequests(), 0u);
  EXPECT_EQ(client.Process().Handles().Count(), 0u);
  EXPECT_TRUE(DeviceIdle());
  EXPECT_TRUE(WireStaysQuiet(10)) << "the device still streams after the kill";
  // Its reservation went with it: a Windows pin opens next.
  ASSERT_NO_FATAL_FAILURE(OpenAndRun(true, true));
}

TEST_F(ChannelClientTest, WindowsAudioKeepsTheChannelBusy) {
  ASSERT_NO_FATAL_FAILURE(OpenAndRun(true, false));
  ChannelClient& client = NewClient();
  ASSERT_TRUE(client.Open().ok);
  ChannelCall reserve = client.Reserve();
  EXPECT_FALSE(reserve.ok);
  EXPECT_EQ(reserve.error, static_cast<DWORD>(ERROR_BUSY));
  ChannelCall start = client.Start();
  EXPECT_FALSE(start.ok);
  EXPECT_EQ(start.error, static_cast<DWORD>(ERROR_BUSY));
  client.Close();
}

}  // namespace
