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

sim::streaming::TagCheckReport ClientTest::CheckLoopback() { return sim::hosts::CheckEngineLoopback(*engine_); }

}  // namespace client_test
