/*
 * Helpers behind ClientTest: StartStereo starts the stereo model and then makes the clock manual,
 * OpenAndRun opens the engine's pins and steps them to RUN while time moves, and Stream advances
 * time a millisecond at a time with due engine passes. NumberedWrite and PlayedInOrder form a
 * pair: one writes frames tagged with their WRITE and frame number, and the other reads those tags
 * back from the device's recording. TearDown closes the engine first, then the base fixture, and
 * drops the manual clock last.
 */
#include "tests/bulk/wavert_client/client_fixture.h"

#include <cstring>

#include "include/bulk_channel.h"
#include "platform/km/clock.h"
#include "sim/devices/streaming/tag_checker.h"

namespace client_test {

void ClientTest::SetUp() {
  EngineTest::SetUp();
  bindRecordingMiniport_ = false;
}

void ClientTest::TearDown() {
  // Whatever a test left open is closed as the engine closes it, before the device goes.
  if (engine_ && device_)
    WhileStepping([&] { return engine_->Close(); });
  else if (engine_)
    engine_->Close();
  engine_.reset();
  EngineTest::TearDown();
  // The manual clock outlives the base teardown, so time stays under the test's control until
  // everything is gone.
  manual_.reset();
}

NTSTATUS ClientTest::StartStereo(ULONG rate, bool wideMargins, engine_test::UsbSpeed speed) {
  const NTSTATUS status = Start(models::MakeUac2StereoDevice(speed),
                                wideMargins ? UseWideMargins() : engine_test::StreamOptions{}, rate);
  // From here time moves only when the test moves it.
  manual_ = std::make_unique<platform::km::clock::ScopedManual>();
  return status;
}

AudioEngine& ClientTest::OpenEngine() {
  engine_ = std::make_unique<AudioEngine>();
  EXPECT_EQ(engine_->OpenFilter(pdo_), STATUS_SUCCESS);
  return *engine_;
}

void ClientTest::OpenAndRun(bool render, bool capture, const EngineStreamOptions& options) {
  if (!engine_) OpenEngine();
  if (render) {
    // A failed ASSERT returns from this void helper and leaves any stream already open for
    // TearDown to close.
    ASSERT_EQ(engine_->OpenStream(false, options), STATUS_SUCCESS);
  }
  if (capture) {
    ASSERT_EQ(engine_->OpenStream(true, options), STATUS_SUCCESS);
  }
  ASSERT_EQ(WhileStepping([&] { return engine_->Run(); }), STATUS_SUCCESS);
}

void ClientTest::Stream(ULONG ms) {
  for (ULONG i = 0; i < ms; ++i) {
    Step(platform::km::clock::kTicksPerMillisecond);
    engine_->PassWhenDue();
  }
}

NTSTATUS ClientTest::WhileStepping(const std::function<NTSTATUS()>& call) {
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  RunWhileStepping([&] { status = call(); });
  return status;
}

bool ClientTest::WireStaysQuiet(ULONG ms) {
  auto submitted = [&] {
    return Device().Stats(kRenderEndpoint).submitted + Device().Stats(kCaptureEndpoint).submitted;
  };
  const ULONGLONG before = submitted();
  for (ULONG i = 0; i < ms; ++i) Step(platform::km::clock::kTicksPerMillisecond);
  // Quiet means no new submissions on either endpoint and no transfer held by either.
  return submitted() == before && Device().Stats(kRenderEndpoint).held == 0 &&
         Device().Stats(kCaptureEndpoint).held == 0;
}

std::vector<UCHAR> ClientTest::NumberedWrite(ULONG n, ULONG frames) {
  std::vector<UCHAR> data(static_cast<size_t>(frames) * kClientFrameBytes);
  for (ULONG f = 0; f < frames; ++f) {
    // The numbers sit in the top 16 bits: WRITE 3, frame 0 gives 0x30000 in channel 0 and 0x10000
    // in channel 1.
    const LONG samples[2] = {static_cast<LONG>(n << 16), static_cast<LONG>((f + 1) << 16)};
    std::memcpy(data.data() + static_cast<size_t>(f) * kClientFrameBytes, samples, sizeof samples);
  }
  return data;
}

size_t ClientTest::PlayedInOrder(const sim::streaming::PlayedFrames& played, ULONG framesPerWrite) {
  const ULONG bytesPerSample = played.bytesPerFrame / 2;
  if (bytesPerSample < 2 || framesPerWrite == 0) {
    ADD_FAILURE() << "not a stereo recording of at least 16 bits";
    return 0;
  }
  // The top 16 bits of a channel's sample (little-endian).
  auto top = [&](size_t frame, ULONG channel) {
    // These are the last two bytes of the channel's sample; with 3-byte samples, channel 1 reads
    // bytes 4 and 5.
    const UCHAR* p = played.bytes.data() + frame * played.bytesPerFrame + (channel + 1) * bytesPerSample - 2;
    return static_cast<ULONG>(p[0] | p[1] << 8);
  };
  size_t first = 0;
  while (first < played.Frames() && top(first, 0) == 0 && top(first, 1) == 0) ++first;
  size_t heard = 0;
  for (size_t f = first; f < played.Frames(); ++f) {
    const ULONG write = top(f, 0), frame = top(f, 1);
    // The heard-th frame must be frame heard % framesPerWrite + 1 of WRITE heard / framesPerWrite
    // + 1; with 4 frames per write and heard 5, that is WRITE 2, frame 2.
    if (write == heard / framesPerWrite + 1 && frame == heard % framesPerWrite + 1) {
      ++heard;
      continue;
    }
    // The stream ended: nothing but silence may follow.
    for (size_t g = f; g < played.Frames(); ++g)
      if (top(g, 0) != 0 || top(g, 1) != 0) {
        ADD_FAILURE() << "played frame " << g << " holds frame " << top(g, 1) - 1 << " of WRITE " << top(g, 0)
                      << " after " << heard << " frames in order";
        return heard;
      }
    break;
  }
  return heard;
}

sim::streaming::TagCheckReport ClientTest::CheckLoopback() { return sim::hosts::CheckEngineLoopback(*engine_); }

}  // namespace client_test
