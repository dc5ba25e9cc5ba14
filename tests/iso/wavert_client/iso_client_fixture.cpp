#include "tests/iso/wavert_client/iso_client_fixture.h"

#include "drivers/iso/driver_entry.h"
#include "drivers/iso/wavert_miniport.h"

namespace iso_client_test {

void IsoClientTest::SetUp() {
  IsoAdapterTest::SetUp();
  // The driver's own miniport, as the package ships it.
  gCreateWaveMiniport = CreateWaveRTMiniport;
}

void IsoClientTest::TearDown() {
  Finish();
  IsoAdapterTest::TearDown();
}

void IsoClientTest::Finish() {
  // Whatever a test left open is closed as the engine closes it, before the device goes.
  if (engine_ && Adapter() != nullptr)
    WhileStepping([&] { return engine_->Close(); });
  else if (engine_)
    engine_->Close();
  engine_.reset();
  Stop();
  manual_.reset();
}

NTSTATUS IsoClientTest::StartLoopback(const ModelOptions& options) {
  const NTSTATUS status = Start(iso_adapter_test::Streamed(MakeModel(options)));
  manual_ = std::make_unique<platform::km::clock::ScopedManual>();
  return status;
}

AudioEngine& IsoClientTest::OpenEngine() {
  engine_ = std::make_unique<AudioEngine>();
  EXPECT_EQ(engine_->OpenFilter(pdo_), STATUS_SUCCESS);
  return *engine_;
}

void IsoClientTest::OpenAndRun(bool render, bool capture, const EngineStreamOptions& options) {
  if (!engine_) OpenEngine();
  if (render) {
    ASSERT_EQ(engine_->OpenStream(false, options), STATUS_SUCCESS);
  }
  if (capture) {
    ASSERT_EQ(engine_->OpenStream(true, options), STATUS_SUCCESS);
  }
  ASSERT_EQ(WhileStepping([&] { return engine_->Run(); }), STATUS_SUCCESS);
}

void IsoClientTest::Stream(ULONG ms) {
  for (ULONG i = 0; i < ms; ++i) {
    platform::km::clock::Advance(platform::km::clock::kTicksPerMillisecond);
    iso_adapter_test::SettleEngine(Adapter());
    engine_->PassWhenDue();
  }
}

NTSTATUS IsoClientTest::WhileStepping(const std::function<NTSTATUS()>& call) {
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  iso_adapter_test::RunStepping(Adapter(), [&] { status = call(); });
  return status;
}

sim::streaming::TagCheckReport IsoClientTest::CheckLoopback() {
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

CUSBWaveRTMiniport* IsoClientTest::Miniport() {
  KLOCK_QUEUE_HANDLE lock;
  IUSBWaveRTMiniport* bound = Adapter()->AcquireWaveMiniport(&lock);
  Adapter()->ReleaseWaveMiniport(&lock);
  return static_cast<CUSBWaveRTMiniport*>(bound);
}

}  // namespace iso_client_test
