#include "tests/bulk/wavert_client/client_fixture.h"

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
  manual_.reset();
}

NTSTATUS ClientTest::StartStereo(ULONG rate) {
  const NTSTATUS status = Start(models::MakeUac2StereoDevice(), UseWideMargins(), rate);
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

sim::streaming::TagCheckReport ClientTest::CheckLoopback() {
  const sim::hosts::EngineStream* render = engine_->Stream(false);
  const sim::hosts::EngineStream* capture = engine_->Stream(true);
  if (render == nullptr || capture == nullptr) return {};
  const sim::hosts::WaveShape played = sim::hosts::ShapeOf(render->Format());
  const sim::hosts::WaveShape recorded = sim::hosts::ShapeOf(capture->Format());
  sim::streaming::TagCheckOptions options;
  options.tags = {played.channels, played.bits / 8};
  options.channels = recorded.channels;
  options.bytes = recorded.bits / 8;
  return sim::streaming::CheckTaggedFrames(capture->Capture()->Recorded(), options);
}

}  // namespace client_test
