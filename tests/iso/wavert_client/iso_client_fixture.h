// The isochronous driver started with its own WaveRT miniport on a streaming device model (loopback
// capture), and the audio engine's client of its wave filter, on the manual clock: pins step to RUN while
// time moves, and streaming moves the clock a millisecond at a time, the engine's threads settled, with an
// engine pass whenever one is due.
#pragma once

#include <functional>
#include <memory>

#include "platform/km/clock.h"
#include "sim/devices/streaming/tag_checker.h"
#include "sim/hosts/audio_engine.h"
#include "tests/iso/adapter/iso_adapter_fixture.h"

namespace drivers::iso {
class CUSBWaveRTMiniport;
}  // namespace drivers::iso

namespace iso_client_test {

using drivers::iso::CUSBWaveRTMiniport;
using iso_adapter_test::MakeModel;
using iso_adapter_test::ModelOptions;
using sim::hosts::AudioEngine;
using sim::hosts::EngineStreamOptions;

class IsoClientTest : public iso_adapter_test::IsoAdapterTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The model plugged with loopback capture; the clock is manual from then on.
  NTSTATUS StartLoopback(const ModelOptions& options = {});
  // A new engine with the device's wave filter open.
  AudioEngine& OpenEngine();
  AudioEngine& Engine() { return *engine_; }
  // Opens the streams asked for and steps them to RUN while time moves.
  void OpenAndRun(bool render, bool capture, const EngineStreamOptions& options = {});
  // The model plugged with capture tagged by the device's own time (what is heard is the capture side
  // alone); the clock is manual from then on.
  std::shared_ptr<sim::streaming::IsoStreamDevice> StartTaggedCapture();
  // Moves the clock `ms` milliseconds, one at a time, with the passes that fall due.
  void Stream(ULONG ms);
  // The same with no engine pass: the engine starved while the driver runs on.
  void Starve(ULONG ms);
  // Runs `call` (which may wait for the driver's threads) while the clock moves.
  NTSTATUS WhileStepping(const std::function<NTSTATUS()>& call);
  // The recorded capture checked against the played render tags.
  sim::streaming::TagCheckReport CheckLoopback();
  // The wave miniport the adapter has bound (the newest).
  CUSBWaveRTMiniport* Miniport();
  // Closes the engine and unplugs; the clock runs on its own again.
  void Finish();

  std::unique_ptr<AudioEngine> engine_;
  std::unique_ptr<platform::km::clock::ScopedManual> manual_;
};

}  // namespace iso_client_test
