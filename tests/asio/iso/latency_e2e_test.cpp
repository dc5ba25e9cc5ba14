// What a host plans on against what it hears: the latencies the isochronous ASIO driver reports, summed,
// against the round trip of the host's own pattern through the kernel driver and the model's loopback, on
// the manual clock, per buffer size and rate (at 96 kHz the driver's sizes go in steps of 128 frames, at
// 768 kHz of 1024).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/asio/iso/kernel_fixture.h"

namespace testing_iso {
namespace {

struct LatencyRow {
  ASIOlong frames;
  ULONG rate;
  // Capture on a clock source of its own: render is paced by the rate pattern, not by capture.
  bool patternPaced = false;
  // The maker's device whose pattern-paced render packets each start with a byte count.
  bool packetHeaders = false;
};
void PrintTo(const LatencyRow& r, std::ostream* os) {
  *os << r.frames << " frames at " << r.rate << " Hz" << (r.patternPaced ? ", render paced by the pattern" : "")
      << (r.packetHeaders ? ", packets with headers" : "");
}

class ReportedLatency : public KernelAsioTest, public ::testing::WithParamInterface<LatencyRow> {};

TEST_P(ReportedLatency, RoundTripIsTheReportedSumWithinABuffer) {
  const LatencyRow& row = GetParam();
  // A host that plans on the latencies hands each output over as soon as it is filled.
  Host().onSwitch = [this](int) { driver_->outputReady(); };
  // The engine's DPCs in one order, so that the start lines up the same way every run.
  dpcOrder_ = DpcOrder::CaptureFirst;
  iso_channel_test::ModelOptions model;
  model.separateCaptureClock = row.patternPaced;
  model.renderFeedback = !row.patternPaced;
  model.rates = {44100, 48000, 96000, 768000};
  model.packetHeaders = row.packetHeaders;
  StartStreaming({0, 1}, {0, 1}, row.frames, model, row.rate);
  ASSERT_FALSE(HasFatalFailure());
  // 200 ms of host buffers and more: the round trip comes well within it.
  const int switches = static_cast<int>(row.rate / 5 / row.frames) + 8;
  ASSERT_TRUE(StreamUntil([&] { return Host().switches.load() >= switches; }));
  const HeardInput heard = CheckInput(0, 2, 0);
  ASSERT_GE(heard.firstFrame, 0) << heard;
  const auto measured = static_cast<std::int64_t>(heard.leadingSilence) - heard.firstFrame;
  ASIOlong in = 0, out = 0;
  ASSERT_EQ(CallError([&] { return driver_->getLatencies(&in, &out); }), ASE_OK);
  EXPECT_EQ(in, row.frames);
  RecordProperty("reported", static_cast<int>(in + out));
  RecordProperty("measured", static_cast<int>(measured));
  EXPECT_LE(std::llabs(measured - (in + out)), row.frames)
      << "reported " << in << " + " << out << ", measured " << measured << "; " << heard;
}

INSTANTIATE_TEST_SUITE_P(Rows, ReportedLatency,
                         ::testing::Values(LatencyRow{64, 48000}, LatencyRow{256, 48000}, LatencyRow{512, 48000},
                                           LatencyRow{1024, 48000}, LatencyRow{128, 96000}, LatencyRow{256, 96000},
                                           LatencyRow{512, 96000}, LatencyRow{1024, 96000},
                                           LatencyRow{1024, 768000}, LatencyRow{2048, 768000},
                                           LatencyRow{64, 48000, true}, LatencyRow{256, 48000, true},
                                           LatencyRow{512, 48000, true}, LatencyRow{1024, 48000, true},
                                           LatencyRow{64, 48000, true, true}, LatencyRow{256, 48000, true, true},
                                           LatencyRow{512, 48000, true, true},
                                           LatencyRow{1024, 48000, true, true}, LatencyRow{256, 44100, true, true}),
                         [](const auto& info) {
                           return std::to_string(info.param.frames) + "FramesAt" + std::to_string(info.param.rate) +
                                  (info.param.packetHeaders  ? "WithPacketHeaders"
                                   : info.param.patternPaced ? "PacedByThePattern"
                                                             : "");
                         });

// The packet-header device with capture on its own clock, off the host's by `ppm`, while render follows the
// host's rate pattern: the host must go on hearing its output however far the two clocks drift apart,
// losing no more than their difference; with one clock the output's place is never touched, whichever of
// the engine's completions runs first.
struct DriftRow {
  const char* name;
  double ppm;
  DpcOrder order;
  // Far off, the drift of minutes at a crystal's 100 ppm comes within seconds; near, it takes longer to use
  // up the slack (about 30 s with capture slow at 100 ppm).
  int halfSeconds;
};
void PrintTo(const DriftRow& r, std::ostream* os) { *os << r.name; }

class TwoClockDrift : public KernelAsioTest, public ::testing::WithParamInterface<DriftRow> {};

TEST_P(TwoClockDrift, OutputKeepsComingBack) {
  const DriftRow& row = GetParam();
  Host().onSwitch = [this](int) { driver_->outputReady(); };
  dpcOrder_ = row.order;
  iso_channel_test::ModelOptions model;
  model.separateCaptureClock = true;
  model.renderFeedback = false;
  model.packetHeaders = true;
  StartStreaming({0, 1}, {0, 1}, 256, model, 48000);
  ASSERT_FALSE(HasFatalFailure());
  Device().SetPpm(row.ppm);
  Stream(1000);
  std::uint64_t heard = CheckInput(0, 2, 0).inOrder;
  for (int window = 0; window < row.halfSeconds; ++window) {
    Stream(500);
    const HeardInput now = CheckInput(0, 2, 0);
    EXPECT_GE(now.inOrder - heard, 24000u * 9 / 10) << "half a second from " << 1.0 + window / 2.0 << " s; " << now;
    heard = now.inOrder;
  }
  const ULONG corrections = Adapter()->engine.asioSource.Corrections();
  if (row.ppm == 0) {
    EXPECT_EQ(corrections, 0u);
  } else if (row.ppm > 1000 || row.ppm < -1000) {
    EXPECT_GT(corrections, 0u);
  }
  EXPECT_EQ(Resets(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Clocks, TwoClockDrift,
                         ::testing::Values(DriftRow{"CaptureSlowFar", -10000, DpcOrder::CaptureFirst, 24},
                                           DriftRow{"CaptureFastFar", 10000, DpcOrder::CaptureFirst, 24},
                                           DriftRow{"CaptureSlowFarRenderFirst", -10000, DpcOrder::RenderFirst, 24},
                                           DriftRow{"CaptureSlowNear", -100, DpcOrder::CaptureFirst, 70},
                                           DriftRow{"CaptureFastNear", 100, DpcOrder::CaptureFirst, 70},
                                           DriftRow{"OneClock", 0, DpcOrder::CaptureFirst, 24},
                                           DriftRow{"OneClockRenderFirst", 0, DpcOrder::RenderFirst, 24},
                                           DriftRow{"OneClockMachineOrder", 0, DpcOrder::Machine, 24}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace testing_iso
