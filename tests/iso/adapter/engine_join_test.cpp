// The adapter with its engine on the machine, on the manual clock: a Windows stream's render frames
// (tagged by the machine's stream double as the engine's render source queues them) go out through the
// engine's transfers, the device model loops them back, and the capture the engine delivers to the double checks intact. A
// removal while streaming then ends every engine thread before port class sees it; the fixture checks
// the unload (no pool block, request or thread left).
#include "platform/km/clock.h"
#include "platform/km/pnp.h"
#include "sim/machine/iso_stream_double.h"
#include "tests/iso/adapter/iso_adapter_fixture.h"

namespace iso_adapter_test {
namespace {

namespace iso_double = sim::machine::iso_double;
namespace pnp = platform::km::pnp;

constexpr ULONG kRate = 48000;
constexpr ULONG kFrameBytes = 2 * 3;
constexpr iso_double::StreamFormat kFormat{2, 3, 4800};
// Half a second of looped-back audio.
constexpr size_t kWantedBytes = kRate / 2 * kFrameBytes;

// An engine counter, which the DPCs move as this thread reads.
LONG64 Read(const LONG64 volatile& value) {
  return InterlockedCompareExchange64(const_cast<LONG64 volatile*>(&value), 0, 0);
}

struct JoinCase {
  const char* name;
  double ppm;
};

class EngineJoinTest : public IsoAdapterTest, public ::testing::WithParamInterface<JoinCase> {};

TEST_P(EngineJoinTest, WindowsRenderLoopsBackIntactThenRemovalStopsTheEngine) {
  sim::streaming::StreamOptions options;
  options.ppm = GetParam().ppm;
  ASSERT_EQ(Start(Streamed(MakeModel({}), options)), STATUS_SUCCESS);
  CUSBAudioAdapter* a = Adapter();
  ASSERT_EQ(a->AcquireStreams(1, 1, 0), STATUS_SUCCESS);
  ASSERT_EQ(a->OpenStream(0, WAVE_FORMAT_PCM, 2, 24, kRate), STATUS_SUCCESS);
  ASSERT_EQ(a->OpenStream(1, WAVE_FORMAT_PCM, 2, 24, kRate), STATUS_SUCCESS);
  ASSERT_TRUE(iso_double::Run(0, kFormat));
  ASSERT_TRUE(iso_double::Run(1, kFormat));
  platform::km::clock::ScopedManual manual;
  NTSTATUS started = STATUS_PENDING;
  RunStepping([&] { started = a->StartStream(0); });
  ASSERT_EQ(started, STATUS_SUCCESS);
  RunStepping([&] { started = a->StartStream(1); });
  ASSERT_EQ(started, STATUS_SUCCESS);
  EXPECT_EQ(a->engine.Timing(), RenderTiming::CaptureClocked);
  ASSERT_EQ(a->StartRenderSource(0, kFormat.bufferFrames * kFrameBytes), STATUS_SUCCESS);

  for (int ms = 0; ms < 2000 && iso_double::Captured().size() < kWantedBytes; ++ms) {
    Advance(1);
  }
  ASSERT_GE(iso_double::Captured().size(), kWantedBytes);
  sim::streaming::TagCheckOptions check;
  check.channels = 2;
  check.bytes = 3;
  const auto report = iso_double::CheckCaptured(check);
  EXPECT_TRUE(report.Intact()) << report.Text();
  EXPECT_EQ(report.gapCount, 0u) << report.Text();
  EXPECT_GT(iso_double::AdvancedBytes(0), 0u);
  const IsoEngineCounters& c = a->engine.Counters();
  EXPECT_GT(Read(c.renderTransfers), 0);
  EXPECT_GT(Read(c.captureTransfers), 0);
  EXPECT_EQ(Read(c.renderFailures), 0);
  EXPECT_EQ(Read(c.captureFailures), 0);

  // Pulled while streaming: the removal hook stops both directions before port class hears of it.
  NTSTATUS removed = STATUS_PENDING;
  RunStepping([&] { removed = pnp::DeviceSurpriseRemoved(pdo_); });
  ASSERT_EQ(removed, STATUS_SUCCESS);
  EXPECT_EQ(a->StartCount(0), 0u);
  EXPECT_EQ(a->StartCount(1), 0u);
  EXPECT_EQ(a->engine.capture.thread, nullptr);
  EXPECT_EQ(a->engine.render.thread, nullptr);
  EXPECT_EQ(a->StartStream(0), STATUS_DELETE_PENDING);
}

INSTANTIATE_TEST_SUITE_P(Table, EngineJoinTest,
                         ::testing::Values(JoinCase{"DeviceOnTime", 0.0}, JoinCase{"DeviceFast100ppm", 100.0},
                                           JoinCase{"DeviceSlow100ppm", -100.0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace iso_adapter_test
