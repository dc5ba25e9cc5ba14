/*
 * Runs the isochronous driver with its own WaveRT miniport under an audio-engine client on a
 * manual clock, building on the adapter fixture. A test first starts a device model
 * (StartLoopback, StartTaggedCapture or a direct Start), and only then is the clock switched to
 * manual. Next it opens the engine and its streams. Calls that wait on driver threads go through
 * WhileStepping so that time keeps moving while they block. Stream and Starve move time one
 * millisecond per step. Finish undoes the setup in reverse: it closes the engine, unplugs the
 * device, then releases the manual clock, and TearDown always calls it.
 */
#include "tests/iso/wavert_client/iso_client_fixture.h"

#include "drivers/iso/driver_entry.h"
#include "drivers/iso/wavert_miniport.h"

using namespace drivers::iso;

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
  // The device is stopped before the manual clock is released, so unplugging still runs on manual
  // time.
  Stop();
  manual_.reset();
}

NTSTATUS IsoClientTest::StartLoopback(const ModelOptions& options) {
  const NTSTATUS status = Start(iso_adapter_test::Streamed(MakeModel(options)));
  // The manual clock is taken after Start returns, so plug-in runs on the free clock; manual_ is
  // set even when Start fails.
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
  // Run waits for the driver to reach RUN, which needs the clock to move, hence WhileStepping.
  ASSERT_EQ(WhileStepping([&] { return engine_->Run(); }), STATUS_SUCCESS);
}

std::shared_ptr<sim::streaming::IsoStreamDevice> IsoClientTest::StartTaggedCapture() {
  sim::streaming::StreamOptions tagged;
  tagged.capture = sim::streaming::CaptureSource::kTagged;
  auto device = std::make_shared<sim::streaming::IsoStreamDevice>(MakeModel({}), tagged);
  EXPECT_EQ(Start(device), STATUS_SUCCESS);
  manual_ = std::make_unique<platform::km::clock::ScopedManual>();
  return device;
}

void IsoClientTest::Starve(ULONG ms) {
  for (ULONG i = 0; i < ms; ++i) {
    platform::km::clock::Advance(platform::km::clock::kTicksPerMillisecond);
    Settle();
  }
}

void IsoClientTest::Stream(ULONG ms) {
  for (ULONG i = 0; i < ms; ++i) {
    platform::km::clock::Advance(platform::km::clock::kTicksPerMillisecond);
    Settle();
    // After each millisecond the engine gets its pass if one is due; this pass is all that
    // separates Stream from Starve.
    engine_->PassWhenDue();
  }
}

NTSTATUS IsoClientTest::WhileStepping(const std::function<NTSTATUS()>& call) {
  // Stays STATUS_UNSUCCESSFUL if RunStepping never invokes the callback.
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  RunStepping([&] { status = call(); });
  return status;
}

sim::streaming::TagCheckReport IsoClientTest::CheckLoopback() { return sim::hosts::CheckEngineLoopback(*engine_); }

CUSBWaveRTMiniport* IsoClientTest::Miniport() {
  KLOCK_QUEUE_HANDLE lock;
  // The lock is held only to read the current binding; the pointer is returned after it is
  // released.
  IUSBWaveRTMiniport* bound = Adapter()->AcquireWaveMiniport(&lock);
  Adapter()->ReleaseWaveMiniport(&lock);
  return static_cast<CUSBWaveRTMiniport*>(bound);
}

}  // namespace iso_client_test
