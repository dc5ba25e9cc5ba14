// The engine against the streaming device model: Windows render audio goes through the ring, the device
// plays it, the device loops it back, and the capture path hands it to Windows capture, byte for byte.
// Faults of the device (stall, unplug, a clock that never becomes valid) and of the machine (no pool, no
// thread) show what the engine does about them.
#include <gtest/gtest.h>

#include <algorithm>

#include "drivers/bulk/asio_client_context.h"
#include "sim/devices/streaming/tag_checker.h"
#include "sim/devices/streaming/stream_models.h"
#include "tests/bulk/engine/engine_fixture.h"

using namespace drivers::bulk;

namespace engine_test {
namespace {

using sim::streaming::TagFault;

struct LoopbackCase {
  const char* name;
  std::shared_ptr<UacDevice> (*make)(UsbSpeed);
  UsbSpeed speed;
  sim::streaming::FrameChannelsRule frameChannels;
  StreamFormat format;
  ULONG seconds100;  // hundredths of a second of audio checked
  LONGLONG step;     // of the manual clock
};

class Loopback : public EngineTest, public ::testing::WithParamInterface<LoopbackCase> {};

// On the manual clock every thread, DPC and the device keep up with time exactly, so the margins are the
// driver's defaults and the device clock runs 100 ppm fast, as a real one might.
TEST_P(Loopback, WindowsRenderComesBackAsWindowsCaptureIntact) {
  const LoopbackCase& c = GetParam();
  StreamOptions options;
  options.ppm = 100;
  options.frameChannels = c.frameChannels;
  ASSERT_EQ(Start(c.make(c.speed), options, c.format.rate), STATUS_SUCCESS);
  const size_t want = static_cast<size_t>(c.format.rate) * c.seconds100 / 100;
  sim::streaming::TagCheckReport check;
  {
    platform::km::clock::ScopedManual manual;
    RunWhileStepping([&] { StartWindowsStreams(c.format, c.format.rate / 10); });
    for (int step = 0; step < 20'000 && check.inOrder < want && check.fault == TagFault::kNone; ++step) {
      Step(c.step);
      if (step % 64 == 0) check = Miniport().CheckCaptured();
    }
    check = Miniport().CheckCaptured();
    // The device runs both directions at the rate Windows asked for, not at one it powered up with.
    EXPECT_EQ(Device().Format(models::kRenderEndpoint).rate, c.format.rate);
    EXPECT_EQ(Device().Format(models::kCaptureEndpoint).rate, c.format.rate);
    // The device never had to play without data nor drop a captured frame.
    EXPECT_EQ(Device().Stats(models::kRenderEndpoint).lostFrames, 0u);
    EXPECT_EQ(Device().Stats(models::kCaptureEndpoint).lostFrames, 0u);
    // The stop too: on real time a loaded machine would hand the device more than its DPCs keep up with.
    RunWhileStepping([&] { StopWindowsStreams(); }, c.step);
  }
  EXPECT_EQ(check.fault, TagFault::kNone) << check.Text();
  EXPECT_EQ(check.gapCount, 0u) << check.Text();
  EXPECT_GE(check.inOrder, want) << "captured " << Miniport().Captured().size() << " bytes";
  EXPECT_TRUE(ThreadsGone());
}

INSTANTIATE_TEST_SUITE_P(
    Formats, Loopback,
    ::testing::Values(
        // Past a lap of the ring and several render transfers: 65,536 frames, 32,768 to a transfer.
        LoopbackCase{"s32_192k_ring_laps",
                     &models::MakeUac2StereoDevice,
                     UsbSpeed::High,
                     nullptr,
                     {2, 32, 192000},
                     45,
                     5'000},
        // 3-byte frames: 85 to a packet, then 2 bytes of padding.
        LoopbackCase{"s24in3_48k_padded",
                     &models::MakeUac2StereoDevice,
                     UsbSpeed::High,
                     nullptr,
                     {2, 24, 48000},
                     25,
                     5'000},
        LoopbackCase{"s16_44k1_full_speed",
                     &models::MakeUac2StereoDevice,
                     UsbSpeed::Full,
                     nullptr,
                     {2, 16, 44100},
                     25,
                     5'000},
        // Class 1.0: no clock entity; the rate reaches the device through the render endpoint's own
        // control (it powers up at 32 kHz). Capture has no control and is only probed, so Windows opens
        // it at the rate the device clock already runs at.
        LoopbackCase{"class1_full_speed_44k1",
                     &models::MakeUac1StereoDevice,
                     UsbSpeed::Full,
                     nullptr,
                     {2, 16, 44100},
                     25,
                     5'000},
        LoopbackCase{"model_a_32ch_768k",
                     &sim::streaming::MakeModelA768Device,
                     UsbSpeed::Super,
                     &sim::streaming::ModelAFrameChannels,
                     {32, 32, 768000},
                     3,
                     1'000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTest, KeepsEightCaptureAndThreeRenderTransfersInFlight) {
  ASSERT_EQ(Start(models::MakeUac2StereoDevice(), {}, 48000), STATUS_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(StartWindowsStreams({2, 16, 48000}));
  LONG most[2] = {0, 0};
  ULONG held[2] = {0, 0};
  ASSERT_TRUE(WaitFor([&] {
    most[kCapture] = std::max(most[kCapture], InFlight(kCapture));
    most[kRender] = std::max(most[kRender], InFlight(kRender));
    held[kCapture] = std::max(held[kCapture], Device().Stats(models::kCaptureEndpoint).held);
    held[kRender] = std::max(held[kRender], Device().Stats(models::kRenderEndpoint).held);
    return held[kCapture] == 8 && held[kRender] == 3 &&
           Device().Stats(models::kCaptureEndpoint).transfers > 20;
  }));
  EXPECT_EQ(most[kCapture], 8);
  EXPECT_EQ(most[kRender], 3);
  EXPECT_EQ(held[kCapture], 8u);
  EXPECT_EQ(held[kRender], 3u);
  StopWindowsStreams();
  EXPECT_EQ(InFlight(kCapture), 0);
  EXPECT_EQ(InFlight(kRender), 0);
}

// A stalled transfer fails with a stall; the direction's loop aborts, resets the pipe (which clears the
// device's halt) and streams on. A capture reset takes the render pipe down too.
struct StallCase {
  const char* name;
  UCHAR endpoint;
  unsigned skip;
};

class Stall : public EngineTest, public ::testing::WithParamInterface<StallCase> {};

TEST_P(Stall, ResetsThePipeAndStreamingResumes) {
  const StallCase& c = GetParam();
  const bool capture = c.endpoint == models::kCaptureEndpoint;
  ASSERT_EQ(Start(models::MakeUac2StereoDevice(), {}, 192000), STATUS_SUCCESS);
  // Render's first transfer stalls; capture stalls once render has transfers the reset can take down.
  if (!capture) Device().StallTransfer(c.endpoint, c.skip);
  ASSERT_NO_FATAL_FAILURE(StartWindowsStreams({2, 32, 192000}));
  if (capture) {
    ASSERT_TRUE(WaitFor([&] { return Device().Stats(models::kRenderEndpoint).held == 3; }));
    Device().StallTransfer(c.endpoint, c.skip);
  }
  const LONG64 volatile& resets =
      capture ? Engine().statistics.captureResets : Engine().statistics.renderResets;
  ASSERT_TRUE(WaitFor([&] { return Read(resets) == 1; }));
  const ULONGLONG after = Device().Stats(c.endpoint).transfers;
  ASSERT_TRUE(WaitFor([&] { return Device().Stats(c.endpoint).transfers >= after + 2; }));
  EXPECT_EQ(Read(resets), 1);
  EXPECT_EQ(Device().Stats(c.endpoint).stalls, 1u);
  EXPECT_FALSE(Device().Inner().EndpointHalted(c.endpoint)) << "the reset cleared the device's halt";
  if (capture) {
    EXPECT_GE(Device().Stats(models::kRenderEndpoint).aborted, 1u)
        << "a capture reset aborts the render pipe too";
  } else {
    EXPECT_EQ(Miniport().renderClockResets.load(), 1u) << "Windows hears that the render clock restarts";
  }
  StopWindowsStreams();
  EXPECT_TRUE(ThreadsGone());
}

INSTANTIATE_TEST_SUITE_P(Endpoints, Stall,
                         ::testing::Values(StallCase{"capture", models::kCaptureEndpoint, 2},
                                           StallCase{"render", models::kRenderEndpoint, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A capture transfer that comes back short delivers exactly the frames it carried: the Windows capture
// stream stays one unbroken run of the device's tagged frames, with nothing stale in between.
TEST_F(EngineTest, ShortCaptureTransfersDeliverOnlyWhatArrived) {
  StreamOptions options = UseWideMargins();
  options.capture = CaptureSource::kTagged;
  ASSERT_EQ(Start(models::MakeUac2StereoDevice(), options, 48000), STATUS_SUCCESS);
  for (auto [packets, skip] : {std::pair{0u, 4u}, std::pair{1u, 6u}, std::pair{5u, 9u}, std::pair{0u, 12u}})
    Device().ShortTransfer(models::kCaptureEndpoint, packets, skip);
  const StreamFormat format{2, 24, 48000};
  {
    // On the manual clock the capture side never falls behind, so a gap can only be the driver's.
    platform::km::clock::ScopedManual manual;
    ASSERT_NO_FATAL_FAILURE(RunWhileStepping([&] { StartWindowsStreams(format); }));
    for (int step = 0; step < 20'000 && Device().Stats(models::kCaptureEndpoint).transfers <= 40; ++step)
      Step(5'000);
  }
  ASSERT_GT(Device().Stats(models::kCaptureEndpoint).transfers, 40u);
  StopWindowsStreams();

  const sim::streaming::EndpointStats stats = Device().Stats(models::kCaptureEndpoint);
  EXPECT_EQ(stats.shortTransfers, 4u);
  EXPECT_EQ(stats.zeroLength, 2u);
  const sim::streaming::TagCheckReport check = Miniport().CheckCaptured();
  ASSERT_GT(check.frames, 8u * 85u);
  EXPECT_TRUE(check.Intact()) << check.Text();
  EXPECT_EQ(check.leadingSilence, 0u);
  EXPECT_EQ(check.gapCount, 0u) << check.Text();
  EXPECT_EQ(check.inOrder, check.frames) << check.Text();
}

// The private channel's clients count every capture transfer that completed, zero-length ones too.
TEST_F(EngineTest, EveryCompletedCaptureTransferTicksEachClientCounter) {
  ASSERT_EQ(Start(models::MakeUac2StereoDevice(), {}, 48000), STATUS_SUCCESS);
  Device().ShortTransfer(models::kCaptureEndpoint, 0, 2);
  AsioClientContext clients[2];
  ULONG counters[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    InitializeAsioClientContext(&clients[i]);
    clients[i].counter = &counters[i];
    Adapter().RegisterClient(&clients[i]);
  }
  AsioClientContext unmapped;
  InitializeAsioClientContext(&unmapped);
  Adapter().RegisterClient(&unmapped);

  ASSERT_NO_FATAL_FAILURE(StartWindowsStreams({2, 16, 48000}));
  ASSERT_TRUE(WaitFor([&] { return Device().Stats(models::kCaptureEndpoint).transfers > 10; }));
  StopWindowsStreams();
  for (AsioClientContext& client : clients) Adapter().UnregisterClient(&client);
  Adapter().UnregisterClient(&unmapped);

  const ULONGLONG completed = static_cast<ULONGLONG>(Read(Engine().statistics.captureTransfers));
  EXPECT_EQ(Device().Stats(models::kCaptureEndpoint).zeroLength, 1u);
  EXPECT_GT(completed, 10u);
  EXPECT_EQ(counters[0], completed);
  EXPECT_EQ(counters[1], completed);
}

}  // namespace
}  // namespace engine_test
