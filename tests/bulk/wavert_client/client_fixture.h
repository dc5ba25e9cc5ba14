// The driver started on a streaming device model with its own WaveRT miniport, and the audio engine's
// client of its wave filter, on the manual clock: pins step to RUN while time moves, and streaming moves
// the clock a millisecond at a time with an engine pass whenever one is due.
#pragma once

#include <memory>
#include <vector>

#include "sim/hosts/audio_engine.h"
#include "tests/bulk/engine/engine_fixture.h"

namespace client_test {

using engine_test::kCapture;
using engine_test::kRender;
using sim::uac::models::kCaptureEndpoint;
using sim::uac::models::kRenderEndpoint;
using sim::hosts::AudioEngine;
using sim::hosts::EngineStreamOptions;
namespace models = sim::uac::models;

class ClientTest : public engine_test::EngineTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The stereo class 2.0 model at `rate`, with margins no hiccup of a loaded test machine eats up (or,
  // `wideMargins` false, the margin tables and device FIFOs as installed), on a bus of `speed`; the clock is
  // manual from then on.
  NTSTATUS StartStereo(ULONG rate = 48000, bool wideMargins = true,
                       engine_test::UsbSpeed speed = engine_test::UsbSpeed::High);
  // A new engine with the device's wave filter open.
  AudioEngine& OpenEngine();
  AudioEngine& Engine() { return *engine_; }
  // Opens the streams asked for and steps them to RUN while time moves.
  void OpenAndRun(bool render, bool capture, const EngineStreamOptions& options = {});
  // Moves the clock `ms` milliseconds, one at a time, with the passes that fall due.
  void Stream(ULONG ms);
  // Runs `call` (which may wait for the driver's threads) while the clock moves.
  NTSTATUS WhileStepping(const std::function<NTSTATUS()>& call);
  // The recorded capture checked against the played render tags.
  sim::streaming::TagCheckReport CheckLoopback();

  // Moves the clock `ms` milliseconds; true when the device neither got a new transfer in that time nor
  // holds one: nothing streams on the wire.
  bool WireStaysQuiet(ULONG ms);
  // A client's written stream, numbered so the device's recording tells each frame apart: frame k of WRITE
  // n (from 1) carries n in channel 0 and k + 1 in channel 1, in the top 16 bits of 32-bit client slots.
  static std::vector<UCHAR> NumberedWrite(ULONG n, ULONG frames);
  // How many numbered frames the device played back to back from the first WRITE's first frame on, after
  // leading silence. A frame out of place (repeated, skipped, from another WRITE, or data after a
  // silence that is not the end) fails the test and ends the count.
  static size_t PlayedInOrder(const sim::streaming::PlayedFrames& played, ULONG framesPerWrite);

  std::unique_ptr<AudioEngine> engine_;
  std::unique_ptr<platform::km::clock::ScopedManual> manual_;
};

}  // namespace client_test
