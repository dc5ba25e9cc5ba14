// What happens to Windows audio around the device: a power cycle with the pins running reopens the
// directions in the pins' format and the loopback carries on intact; a surprise removal with the pins
// running lets the engine close without a hang, and the driver unloads clean.
#include "platform/km/pnp.h"
#include "platform/km/power.h"
#include "tests/bulk/wavert_client/client_fixture.h"

namespace client_test {
namespace {

TEST_F(ClientTest, PowerCycleWithPinsRunningKeepsTheLoopback) {
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  // The engine is not told of the power change: its positions stand still while the device is down, and
  // the engine reads a clock that moved on by three quarters of a buffer as laps gone by. The change takes
  // tens of milliseconds of machine time, so the buffer is long enough that it never looks like a lap.
  EngineStreamOptions streamOptions;
  streamOptions.bufferMs = 500;
  ASSERT_NO_FATAL_FAILURE(OpenAndRun(true, true, streamOptions));
  Stream(100);
  const sim::hosts::WaveShape shape = sim::hosts::ShapeOf(Engine().Stream(false)->Format());
  EXPECT_EQ(WhileStepping([&] { return platform::km::power::ChangeDevicePowerState(pdo_, PowerDeviceD3); }),
            STATUS_SUCCESS);
  EXPECT_EQ(WhileStepping([&] { return platform::km::power::ChangeDevicePowerState(pdo_, PowerDeviceD0); }),
            STATUS_SUCCESS);
  Stream(600);
  // Both directions were opened again in the pins' format.
  for (UCHAR endpoint : {kRenderEndpoint, kCaptureEndpoint}) {
    const auto format = Device().Format(endpoint);
    EXPECT_TRUE(format.Streaming()) << int(endpoint);
    EXPECT_EQ(format.channels, shape.channels) << int(endpoint);
  }
  // The data after the power cycle is still the data played: a gap while the device was down, no wrong
  // frame.
  sim::streaming::TagCheckOptions options;
  options.tags = {shape.channels, shape.bits / 8};
  options.channels = shape.channels;
  options.bytes = shape.bits / 8;
  options.slackFrames = 48000 / 10;
  const auto check = sim::streaming::CheckTaggedFrames(Engine().Stream(true)->Capture()->Recorded(), options);
  EXPECT_TRUE(check.Intact()) << check.Text();
  EXPECT_GT(check.inOrder, 48000u * 300 / 1000) << check.Text();
}

TEST_F(ClientTest, SurpriseRemovalWithPinsRunningClosesWithoutAHang) {
  ASSERT_EQ(StartStereo(48000), STATUS_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(OpenAndRun(true, true));
  Stream(50);
  // The device is pulled while the pins run; the driver stops what streams at once.
  EXPECT_EQ(WhileStepping([&] { return platform::km::pnp::DeviceSurpriseRemoved(pdo_); }), STATUS_SUCCESS);
  Stream(20);
  // The engine closes its pins the documented way, and nothing waits forever.
  WhileStepping([&] { return Engine().Close(); });
  EXPECT_FALSE(Engine().Stream(false)->Pin().IsOpen());
  EXPECT_FALSE(Engine().Stream(true)->Pin().IsOpen());
  engine_.reset();
  // The removal that follows finds nothing open; the driver unloads and leaves nothing behind.
  Unplug();
  EXPECT_FALSE(platform::km::pnp::IsDriverLoaded(u"orvane_audio_blk"));
  const auto unload = platform::km::pnp::LastUnload();
  EXPECT_EQ(unload.leakedPoolBlocks, 0u);
  EXPECT_EQ(unload.leakedIrps, 0u);
}

}  // namespace
}  // namespace client_test
